#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each on its seed corpus, the given total time
# shared between them.
#   fuzz/run.sh [seconds]   (default 90: the receiver's request parser two thirds, the links one;
#                            0 builds the targets and runs nothing)
# New inputs go to build/fuzz/corpus*, never into the seed corpora; a crash leaves its input in
# build/fuzz/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-90}"
request_seconds=$(( seconds * 2 / 3 ))
link_seconds=$(( seconds - request_seconds ))
cxx="$(command -v clang++-14 || command -v clang++)"
cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx"
cmake --build build/fuzz
# 0 seconds: build only (scripts/test builds the targets beside the tests, fuzzes after).
[ "$seconds" -gt 0 ] || exit 0
mkdir -p build/fuzz/corpus build/fuzz/corpus_deep_link
build/fuzz/http_request_fuzz build/fuzz/corpus fuzz/corpus/http_request \
  -dict=fuzz/http_request.dict -max_len=20000 -max_total_time="$request_seconds" \
  -artifact_prefix=build/fuzz/ -print_final_stats=1
build/fuzz/deep_link_fuzz build/fuzz/corpus_deep_link fuzz/corpus/deep_link \
  -dict=fuzz/deep_link.dict -max_len=4096 -max_total_time="$link_seconds" \
  -artifact_prefix=build/fuzz/deep_link- -print_final_stats=1
