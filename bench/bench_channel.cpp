// The desktop application's handling of the monitor's lines against the JSON parsing they need.
//
// 100,000 lines of the mix a monitor writes in a working day (application switches, rule
// countdowns, status, rules, limits, moments), each handled whole by handle_companion_message
// (parse, checks, defaults, AppState under its lock, texts for the log) with the tray refresh and
// notifications left out, against nlohmann's parse of the same lines alone. Goal: handling costs
// at most twice the bare parse (ratio <= 2).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "shell/framework/logging.h"
#include "shell/src/companion_channel.h"

namespace {

constexpr int kLines = 100000;

const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = [] {
    const std::vector<std::string> mix = {
        R"({"type": "app_switch", "data": {"from": "Safari", "to": "Editor", "url": ""}})",
        R"({"type": "app_switch", "data": {"from": "Editor", "to": "Safari", "url": "https://mail.example.com/inbox"}})",
        R"({"type": "rule_timer", "data": {"rule": "Social", "remaining_minutes": 12.5, "limit_minutes": 30, "active": true}})",
        R"({"type": "rule_timer", "data": {"rule": "", "remaining_minutes": 0, "limit_minutes": 0, "active": false}})",
        R"({"type": "status", "data": {"is_monitoring": true, "current_app": "", "unsynced_count": 0}})",
        R"({"type": "rules_status", "data": {"rules": [{"name": "Social", "limit_minutes": 30, "used_minutes": 17.5, "remaining_minutes": 12.5, "exceeded": false}, {"name": "Video", "limit_minutes": 60, "used_minutes": 61.0, "remaining_minutes": 0.0, "exceeded": true}]}})",
        R"({"type": "limit_warning", "data": {"rule": "Social", "usage_minutes": 25.6, "limit_minutes": 30, "remaining_minutes": 4.4}})",
        R"({"type": "limit_exceeded", "data": {"rule": "Video", "usage_minutes": 61.5, "limit_minutes": 60}})",
        R"({"type": "moment", "data": {"id": "m-1", "moment_type": "nudge", "title": "Break", "message": "Stand up and stretch", "priority": 1}})",
        R"({"type": "app_switch", "data": {"from": "Terminal", "to": "Editor", "url": ""}})",
    };
    std::vector<std::string> out;
    out.reserve(kLines);
    for (int i = 0; i < kLines; ++i) out.push_back(mix[static_cast<std::size_t>(i) % mix.size()]);
    return out;
  }();
  return all;
}

class QuietEffects final : public corvane_lib::ChannelEffects {
 public:
  fw::PoisonMutex<corvane_lib::AppState>& state() override { return state_; }
  void notify(const std::string&, const std::string&) override { ++notes_; }
  void refresh_tray() override { ++refreshes_; }
  long notes_ = 0;
  long refreshes_ = 0;

 private:
  fw::PoisonMutex<corvane_lib::AppState> state_;
};

void BM_HandleMonitorLines(benchmark::State& state) {
  QuietEffects effects;
  for (auto _ : state) {
    for (const std::string& line : lines()) corvane_lib::handle_companion_message(effects, line);
  }
  benchmark::DoNotOptimize(effects.notes_);
  state.counters["lines"] = benchmark::Counter(static_cast<double>(state.iterations()) * kLines,
                                               benchmark::Counter::kIsRate);
}

void BM_ParseMonitorLinesAlone(benchmark::State& state) {
  std::size_t objects = 0;
  for (auto _ : state) {
    for (const std::string& line : lines()) {
      const nlohmann::json value = nlohmann::json::parse(line);
      objects += value.is_object() ? 1 : 0;
    }
  }
  benchmark::DoNotOptimize(objects);
  state.counters["lines"] = benchmark::Counter(static_cast<double>(state.iterations()) * kLines,
                                               benchmark::Counter::kIsRate);
}

BENCHMARK(BM_HandleMonitorLines)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseMonitorLinesAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_summary(const corvane_bench::TimeKeepingReporter& times) {
  const double handled = times.seconds("BM_HandleMonitorLines");
  const double parsed = times.seconds("BM_ParseMonitorLinesAlone");
  if (handled <= 0 || parsed <= 0) return;
  std::printf("100,000 lines handled: %.1f ms; parsed alone: %.1f ms\n", handled * 1e3,
              parsed * 1e3);
  std::printf("handling / parse alone: %.2f (goal <= 2)\n", handled / parsed);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The application's own logging: errors only unless CORVANE_LOG asks for more.
  fw::init_logging();
  corvane_bench::TimeKeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  benchmark::Shutdown();
  return 0;
}
