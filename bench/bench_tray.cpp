// The desktop application's status item. Goals: the once-a-second title work (the AppState lock,
// the title, the status-item call) costs next to nothing against a bare lock and unlock, and
// build_tray_menu with 20 rules stays within 2x of reading its three files alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "bench/bench_support.h"
#include "shell/framework/headless.h"
#include "shell/src/app_context.h"
#include "shell/src/app_state.h"
#include "shell/src/companion_bridge.h"
#include "shell/src/embedded_assets.h"
#include "shell/src/menu.h"
#include "shell/src/tray.h"
#include "tests/support/temp_home.h"

namespace {

using namespace corvane_lib;

// Any exit or restart the built application asks for does nothing here, so the benchmark process
// keeps running through every benchmark.
class NoExit final : public fw::Terminator {
 public:
  void exit(int) override {}
  void restart(const fw::RestartPlan&) override {}
};

// Members are built before this body runs, so the temporary home exists before its files are
// written and `state` exists before `manage` hands it to the application.
struct Fixture {
  Fixture() {
    home.write_data_file("config.json", R"({"api_key": "k", "server_url": "https://a.example"})");
    home.write_data_file("capture_health.json",
                         R"({"browser_extension": "stale", "checked_at": 1700000000.0})");
    fw::Builder b;
    b.backend(std::make_unique<fw::HeadlessUi>(std::nullopt))
        .terminator(std::make_shared<NoExit>())
        .args({"corvane"});
    b.manage<SharedAppState>(state);
    app = b.build(generate_context(embedded_assets()));
    fw::StatusItemSpec spec;
    spec.id = kTrayId;
    spec.icon = tray_icon();
    // The status item is created once, before any benchmark, so the timer pass and the menu build
    // run against an existing item.
    spec.menu = app->handle().build_menu({});
    app->handle().create_status_item(std::move(spec));
    auto s = state->lock();
    s->rule_timer_active = true;
    s->active_rule_name = "YouTube";
    s->active_rule_remaining_minutes = 42.5;
    // Twenty rules; `i % 7 == 0` holds for i = 0, 7 and 14, so three of them carry the flag set.
    for (int i = 0; i < 20; ++i) {
      s->rules.push_back(
          RuleStatus{"Rule number " + std::to_string(i), 60, 12.5, 47.5, i % 7 == 0});
    }
  }
  corvane_test::TempHome home;
  SharedAppState state = std::make_shared<fw::PoisonMutex<AppState>>();
  std::unique_ptr<fw::App> app;
};

// Built on the first call and kept for the whole program, so every benchmark shares one
// application, one home and one AppState.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The baseline that print_summary divides the title and pass times by.
void BM_BareLockUnlock(benchmark::State& state) {
  fw::PoisonMutex<AppState>& mutex = *fixture().state;
  for (auto _ : state) {
    auto guard = mutex.lock();
    // Keeps the locked access from being optimised away, so the loop really measures a lock and an
    // unlock.
    benchmark::DoNotOptimize(&*guard);
  }
}

// Lock, title, unlock: the part of each pass that touches AppState.
void BM_TitleUnderLock(benchmark::State& state) {
  fw::PoisonMutex<AppState>& mutex = *fixture().state;
  for (auto _ : state) {
    std::string title;
    {
      auto guard = mutex.lock();
      title = tray_title(*guard);
    }
    benchmark::DoNotOptimize(title);
  }
}

// The whole pass as the timer runs it on a tick without file work (the status-item call runs
// inline here, as on the loop thread).
void BM_TimerTitlePass(benchmark::State& state) {
  Fixture& f = fixture();
  base::SystemClock clock;
  struct NoSleep final : base::Sleeper {
    void sleep_for(double) override {}
  } sleeper;
  // The sleeper returns at once, so a tick never waits.
  TrayTimer timer(f.app->handle(), f.state, clock, sleeper);
  std::uint64_t counter = 1;
  for (auto _ : state) {
    timer.tick(counter);
    // From 9 the counter goes to 9 % 9 + 1 = 1, so it runs 1 to 9 and repeats.
    counter = counter % 9 + 1;  // never a multiple of 10
  }
}

void BM_ReadThreeFiles(benchmark::State& state) {
  // Called for its side effect: the fixture's home and files must exist before they are read.
  fixture();
  const std::filesystem::path dir = *base::paths::home_dir() / ".corvane";
  for (auto _ : state) {
    auto health = base::read_file(dir / "capture_health.json");
    std::error_code ec;
    // The error_code overload reports a failure as false instead of throwing; `revoked` is never
    // written by the fixture.
    const bool revoked = std::filesystem::exists(dir / "revoked", ec);
    auto config = base::read_file(dir / "config.json");
    benchmark::DoNotOptimize(health);
    benchmark::DoNotOptimize(revoked);
    benchmark::DoNotOptimize(config);
  }
}

void BM_BuildTrayMenu20Rules(benchmark::State& state) {
  // The handle is fetched once, outside the timed loop.
  const fw::AppHandle h = fixture().app->handle();
  for (auto _ : state) {
    fw::Menu menu = build_tray_menu(h);
    benchmark::DoNotOptimize(menu);
  }
}

BENCHMARK(BM_BareLockUnlock);
BENCHMARK(BM_TitleUnderLock);
BENCHMARK(BM_TimerTitlePass);
BENCHMARK(BM_ReadThreeFiles);
BENCHMARK(BM_BuildTrayMenu20Rules);

// Each time is seconds per iteration, or the median when repetitions are asked for.
void print_summary(const corvane_bench::TimeKeepingReporter& times) {
  const double lock = times.seconds("BM_BareLockUnlock");
  const double title = times.seconds("BM_TitleUnderLock");
  const double pass = times.seconds("BM_TimerTitlePass");
  const double files = times.seconds("BM_ReadThreeFiles");
  const double menu = times.seconds("BM_BuildTrayMenu20Rules");
  // A benchmark left out by a filter reads as 0, and then no ratio is printed at all.
  if (lock <= 0 || title <= 0 || pass <= 0 || files <= 0 || menu <= 0) return;
  // Times are in seconds; multiplying by 1e9 or 1e6 prints them in nanoseconds or microseconds.
  std::printf("title under the lock / bare lock and unlock: %.2fx (%.0f ns against %.0f ns)\n",
              title / lock, title * 1e9, lock * 1e9);
  std::printf("whole title pass / bare lock and unlock:     %.2fx (%.0f ns; once a second)\n",
              pass / lock, pass * 1e9);
  std::printf(
      "build_tray_menu, 20 rules / its three file reads: %.2fx (%.1f us against %.1f us;"
      " goal <= 2x)\n",
      menu / files, menu * 1e6, files * 1e6);
}

}  // namespace

// Runs the same steps as run_and_summarise, with the log level set after the arguments are checked
// and before any benchmark runs.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The application logs errors only unless asked (CORVANE_LOG); so does the benchmark.
  base::log::configure_companion(base::log::Level::kError);
  corvane_bench::TimeKeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  benchmark::Shutdown();
  return 0;
}
