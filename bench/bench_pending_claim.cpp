// What claiming pending_moments.json at its size cap costs the monitor.
//
// The monitor's claim (PendingMoments::claim, then a walk over the moments it forwards and
// finish_claim) of a file of PENDING_MOMENTS_MAX_BYTES, in this process: its resident memory
// just before, its peak during the claim (VmHWM, reset through /proc/self/clear_refs first) and
// its resident memory once the claim is finished. Two files: 5,499,000 empty objects and the
// newest 1,000 moments (the most values the size allows), and 1,000 moments of 16 KB texts each
// (the most text). The bare limit, measured in the same run, is reading the file's text alone.
// Goal: the peak at most 100 MB, and afterwards within 40 MB of the memory before the claim.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "bench/bench_support.h"
#include "corvane/store/pending_moments.h"

namespace {

namespace fs = std::filesystem;
constexpr double kMiB = 1 << 20;

// A field of /proc/self/status (VmRSS, VmHWM) in bytes.
double status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0)
      return std::strtod(line.c_str() + prefix.size(), nullptr) * 1024;
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string many_empty_objects() {
  std::string text = "[";
  text.reserve(corvane::PENDING_MOMENTS_MAX_BYTES);
  std::string tail;
  for (int i = 0; i < 1000; ++i) {
    tail += R"(, {"id": "k)" + std::to_string(i) + R"(", "title": "Break", "message": "Stand up"})";
  }
  // Room for one more "{}, " and then the last "{}", the moments and the "]".
  while (text.size() + 4 + 2 + tail.size() + 1 <= corvane::PENDING_MOMENTS_MAX_BYTES)
    text += "{}, ";
  text += "{}" + tail + "]";
  return text;
}

std::string long_texts() {
  const std::string message(16 * 1024 - 80, 'm');
  std::string text = "[";
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) text += ", ";
    text += R"({"id": "k)" + std::to_string(i) + R"(", "title": "Break", "message": ")" + message +
            "\"}";
  }
  return text + "]";
}

struct Outcome {
  std::string name;
  double file = 0, before = 0, peak = 0, after = 0;
  std::size_t forwarded = 0;
};
std::vector<Outcome> g_outcomes;

void claim_file(benchmark::State& state, const std::string& name, const std::string& content,
                bool bare) {
  const fs::path dir = corvane_bench::bench_dir() / "claim";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(dir);
    corvane::PendingMoments pending(dir);
    base::write_file_atomic(pending.path(), content, base::kPrivateFileMode,
                            base::Flush::kWholeOnly);
    Outcome outcome{name, static_cast<double>(content.size())};
    outcome.before = status_bytes("VmRSS");
    reset_peak();
    state.ResumeTiming();
    if (bare) {
      const auto text = base::read_file(pending.path(), {corvane::PENDING_MOMENTS_MAX_BYTES});
      benchmark::DoNotOptimize(text->data());
    } else {
      auto claimed = pending.claim();
      for (const auto& moment : claimed->moments) {
        if (moment.is_object()) ++outcome.forwarded;
      }
      if (!claimed->moved_aside.empty()) state.SkipWithError("the file was set aside");
      pending.finish_claim();
    }
    state.PauseTiming();
    outcome.peak = status_bytes("VmHWM");
    outcome.after = status_bytes("VmRSS");
    g_outcomes.push_back(outcome);
    state.counters["VmHWM_MiB"] = outcome.peak / kMiB;
    state.ResumeTiming();
  }
}

void BM_ReadEmptyObjects(benchmark::State& s) {
  claim_file(s, "read the text alone: 5,499,000 {} (bare limit)", many_empty_objects(), true);
}
void BM_ClaimEmptyObjects(benchmark::State& s) {
  claim_file(s, "claim: 5,499,000 {} and 1,000 moments", many_empty_objects(), false);
}
void BM_ReadLongTexts(benchmark::State& s) {
  claim_file(s, "read the text alone: 1,000 moments of 16 KB (bare limit)", long_texts(), true);
}
void BM_ClaimLongTexts(benchmark::State& s) {
  claim_file(s, "claim: 1,000 moments of 16 KB", long_texts(), false);
}

BENCHMARK(BM_ReadEmptyObjects)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ClaimEmptyObjects)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReadLongTexts)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ClaimLongTexts)->Unit(benchmark::kMillisecond)->Iterations(1);

void print_summary(const corvane_bench::TimeKeepingReporter&) {
  std::printf(
      "\nClaim of pending_moments.json at its cap; goal: peak <= 100 MB, after - before <= 40 "
      "MB\n");
  for (const Outcome& o : g_outcomes) {
    std::printf("  %-58s file %5.1f MiB  before %6.1f  peak %6.1f  after %6.1f MiB", o.name.c_str(),
                o.file / kMiB, o.before / kMiB, o.peak / kMiB, o.after / kMiB);
    if (o.name.rfind("claim", 0) == 0) {
      std::printf(
          "  forwarded %zu  %s", o.forwarded,
          o.peak <= 100e6 && o.after - o.before <= 40e6 ? "within the goal" : "OVER THE GOAL");
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int status = corvane_bench::run_and_summarise(argc, argv, print_summary);
  std::error_code ec;
  fs::remove_all(corvane_bench::bench_dir(), ec);
  return status;
}
