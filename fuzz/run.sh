#!/usr/bin/env bash
# Builds the receiver's fuzz target with clang and runs it on the seed corpus for a bounded time.
#   fuzz/run.sh [seconds]   (default 60)
# New inputs go to build/fuzz/corpus, never into the seed corpus; a crash leaves its input in
# build/fuzz/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
cxx="$(command -v clang++-14 || command -v clang++)"
cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx"
cmake --build build/fuzz
mkdir -p build/fuzz/corpus
build/fuzz/http_request_fuzz build/fuzz/corpus fuzz/corpus/http_request \
  -dict=fuzz/http_request.dict -max_len=20000 -max_total_time="$seconds" \
  -artifact_prefix=build/fuzz/ -print_final_stats=1
