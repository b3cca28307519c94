// bench_support.h
//
// What the benchmarks share: a console reporter that also keeps each benchmark's real time per
// iteration, so a program can print the ratios its goals are stated in after the table.
// With --benchmark_repetitions the median stands for the benchmark. And the main function that
// runs them and prints that summary. bench_dir() is the program's own temporary directory, made
// once (mkdtemp) on first use; each program removes it at its end.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_bench {

inline std::filesystem::path bench_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

class TimeKeepingReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const double seconds =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (run.run_type == Run::RT_Iteration) {
        seconds_.try_emplace(run.run_name.str(), seconds);
      } else if (run.aggregate_name == "median") {
        seconds_[run.run_name.str()] = seconds;
      }
    }
  }

  // Seconds per iteration of the first benchmark whose name starts with `prefix` (names carry
  // their options, as in "BM_RawInsert/min_time:2.000/real_time"); 0 when none ran.
  double seconds(std::string_view prefix) const {
    for (const auto& [name, t] : seconds_) {
      if (name.starts_with(prefix)) return t;
    }
    return 0.0;
  }

 private:
  std::map<std::string, double> seconds_;
};

// Runs the benchmarks the command line selects, then `summary(reporter)` with their times.
// Returns the program's status: 1 when the command line holds an option nobody knows.
template <class Summary>
int run_and_summarise(int argc, char** argv, Summary summary) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TimeKeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  summary(static_cast<const TimeKeepingReporter&>(reporter));
  benchmark::Shutdown();
  return 0;
}

}  // namespace corvane_bench
