/*
 * Tests the monitor without its thread by calling measure_baselines and run_monitor_pass on a
 * ManualClock that also serves as the sleeper. FakeMetrics supplies the processor seconds and
 * resident bytes, and the tests check levels, logged warnings, sampling and stats against traced
 * numbers. One test runs the real thread to check start, prompt stop and restart. The rest cover
 * the circuit breaker's states on a manual clock, the call-through guard, the overhead percent,
 * the benchmark against a fake HTTP service, and ProcProcessMetrics on this process and on a
 * fabricated /proc tree.
 */
#include "quillmetry/performance_monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillmetry/testing_log.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sanitizer.h"
#include "tests/support/scoped_env.h"

namespace quillmetry {
namespace {

namespace fs = std::filesystem;
using Json = base::json::Value;
using corvane_test::ManualClock;
using corvane_test::ScopedEnv;

// One MiB in bytes, so rss values turn into the whole-MiB figures the monitor reports.
constexpr std::uint64_t kMiB = 1048576;

// Tests set cpu (cumulative processor seconds) and rss (resident bytes) directly; the two methods
// the monitor calls read them under mu.
class FakeMetrics final : public ProcessMetrics {
 public:
  std::optional<std::uint64_t> resident_bytes() override {
    std::lock_guard<std::mutex> lock(mu);
    return rss;
  }
  std::optional<std::uint64_t> virtual_bytes() override { return rss * 2; }
  std::optional<double> cpu_seconds() override {
    std::lock_guard<std::mutex> lock(mu);
    return cpu;
  }
  std::optional<CpuTimes> cpu_times() override { return CpuTimes{cpu, 0.0}; }
  std::optional<int> thread_count() override { return 1; }
  std::optional<int> open_descriptors() override { return 3; }

  std::mutex mu;
  double cpu = 0.0;
  // 100 MiB, the figure the fixture's baseline records.
  std::uint64_t rss = 100 * kMiB;
};

// A monitor on the manual clock, its baselines taken at 0 % and 100 MiB.
class MonitorFixture : public ::testing::Test {
 protected:
  // With the clock as sleeper, the baseline's wait moves the clock by 0.1 s; with cpu at 0 and rss
  // at 100 MiB the baselines are 0 % and 100 MiB.
  MonitorFixture() { monitor_.measure_baselines(); }

  // One second of the monitor loop during which the process used `cpu_percent` of a processor
  // and held `memory_mib`; returns the level after the pass.
  int pass(double cpu_percent, double memory_mib = 100) {
    // Adding cpu_percent / 100 processor seconds over one clock second makes cpu_reading return
    // exactly cpu_percent; e.g. 30 adds 0.3 s.
    clock_.advance_seconds(1.0);
    metrics_->cpu += cpu_percent / 100.0;
    metrics_->rss = static_cast<std::uint64_t>(memory_mib * kMiB);
    monitor_.run_monitor_pass();
    return monitor_.backoff_level();
  }

  // Moves the clock on to the next microsecond that is a multiple of `divisor`.
  void align(base::UnixMicros divisor) {
    while (clock_.now_utc() % divisor != 0) clock_.advance_seconds(0.000001);
  }

  // Keeps only the monitor's warnings and strips the 32-character prefix "WARNING
  // quillmetry.performance: ", so the messages compare directly.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      if (line.rfind("WARNING quillmetry.performance: ", 0) == 0) out.push_back(line.substr(32));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the log, clock and metrics outlive monitor_, which
  // points at them.
  testing::RecordedLog log_;
  ManualClock clock_;
  std::shared_ptr<FakeMetrics> metrics_ = std::make_shared<FakeMetrics>();
  // The clock serves as both clock and sleeper; the null config keeps the default limits of 5 %,
  // 50 MiB and 1 ms.
  PerformanceMonitor monitor_{nullptr, PerformanceDeps{metrics_, &clock_, &clock_}};
};

TEST_F(MonitorFixture, ProcessorOverheadEscalatesAtOnceAndRecoversOneLevelPerCheck) {
  // Checks fall at 5.1 s, 10.1 s, ... after construction (the baseline took 0.1 s); the ring
  // mean of the processor readings decides.
  std::vector<int> levels;
  // Five passes at 30 %: the check at 5.1 s sees a mean of 30, above 5 * 5 = 25, and jumps to 3.
  for (int i = 0; i < 5; ++i) levels.push_back(pass(30));
  // Zero passes dilute the ring: later checks see 150/10 = 15, then 10, then 7.5 (not above 7.5,
  // so level 1), then 6, then 5 (not above 5, so one step down to 0).
  for (int i = 0; i < 25; ++i) levels.push_back(pass(0));
  const std::vector<int> expected = {0, 0, 0, 0, 3,   // 30 % -> straight to disabled
                                     3, 3, 3, 3, 2,   // mean 15 %: minimal
                                     2, 2, 2, 2, 2,   // mean 10 %: stays minimal
                                     2, 2, 2, 2, 1,   // mean 7.5 %: reduced
                                     1, 1, 1, 1, 1,   // mean 6 %: stays reduced
                                     1, 1, 1, 1, 0};  // mean 5 %: within limits, one lower
  EXPECT_EQ(levels, expected);
  // Only the four changes are logged; the memory figure is 0 because rss never leaves the 100 MiB
  // baseline.
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "Performance backoff changed: normal -> disabled (CPU: 30.0%, "
                            "Memory: 0.0MB, Latency: 0.00ms)",
                            "Performance backoff changed: disabled -> minimal (CPU: 15.0%, "
                            "Memory: 0.0MB, Latency: 0.00ms)",
                            "Performance backoff changed: minimal -> reduced (CPU: 7.5%, "
                            "Memory: 0.0MB, Latency: 0.00ms)",
                            "Performance backoff changed: reduced -> normal (CPU: 5.0%, "
                            "Memory: 0.0MB, Latency: 0.00ms)",
                        }));
}

TEST_F(MonitorFixture, WithinLimitsTheLevelFallsOneStepPerCheck) {
  // A mean latency of 2.5 ms is above twice the 1 ms limit, so the first check sets level 2.
  monitor_.record_function_latency(2.5);
  for (int i = 0; i < 5; ++i) pass(0);
  ASSERT_EQ(monitor_.backoff_level(), 2);
  // 1000 zeros push the 2.5 out of the ring, leaving a mean of 0.
  for (int i = 0; i < 1000; ++i) monitor_.record_function_latency(0.0);  // the ring forgets
  std::vector<int> levels;
  // The checks at 10.1 s and 15.1 s find nothing over a limit, and each steps down once.
  for (int i = 0; i < 10; ++i) levels.push_back(pass(0));
  EXPECT_EQ(levels, (std::vector<int>{2, 2, 2, 2, 1, 1, 1, 1, 1, 0}));
}

TEST_F(MonitorFixture, MemoryAndLatencyLevels) {
  struct Case {
    double memory_mib;
    std::vector<double> latencies;
    int level;
  };
  // Each case builds its own monitor with baselines of 0 % and 100 MiB; five passes reach the
  // first check at 5.1 s, where memory overhead is the mean rss minus 100 and latency is the plain
  // mean, e.g. (2.5 + 2.0) / 2 = 2.25.
  const std::vector<Case> cases = {
      {160, {}, 1},          // 60 MiB over the baseline with low processor use
      {201, {}, 2},          // above twice the limit
      {150, {}, 0},          // exactly the limit is within it
      {100, {1.5}, 1},       // mean latency above 1 ms
      {100, {2.5, 2.0}, 2},  // above 2 ms
      {100, {1.0}, 0},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    auto metrics = std::make_shared<FakeMetrics>();
    PerformanceMonitor monitor(nullptr, PerformanceDeps{metrics, &clock, &clock});
    monitor.measure_baselines();
    for (double ms : c.latencies) monitor.record_function_latency(ms);
    metrics->rss = static_cast<std::uint64_t>(c.memory_mib * kMiB);
    for (int i = 0; i < 5; ++i) {
      clock.advance_seconds(1.0);
      monitor.run_monitor_pass();
    }
    EXPECT_EQ(monitor.backoff_level(), c.level) << c.memory_mib << " MiB";
  }
}

TEST_F(MonitorFixture, SamplingFollowsTheLevel) {
  EXPECT_TRUE(monitor_.is_healthy());
  // Level 0 samples every call.
  EXPECT_EQ(monitor_.get_sampling_rate(), 1.0);

  // A mean of 1.5 ms is above 1 ms but not 2 ms, which gives level 1 and a rate of 0.5.
  monitor_.record_function_latency(1.5);
  for (int i = 0; i < 5; ++i) pass(0);
  ASSERT_EQ(monitor_.backoff_level(), 1);
  EXPECT_FALSE(monitor_.is_healthy());
  EXPECT_EQ(monitor_.get_sampling_rate(), 0.5);
  // At level 1 an even microsecond samples and the odd one after it does not.
  align(2);
  EXPECT_TRUE(monitor_.should_sample());
  clock_.advance_seconds(0.000001);
  EXPECT_FALSE(monitor_.should_sample());

  // The processor ring now holds five 0s and five 20s, mean 10, above 7.5, so level 2; the
  // processor branch decides before the still-raised latency.
  for (int i = 0; i < 5; ++i) pass(20);
  ASSERT_EQ(monitor_.backoff_level(), 2);
  EXPECT_EQ(monitor_.get_sampling_rate(), 0.1);
  align(10);
  EXPECT_TRUE(monitor_.should_sample());
  // Two microseconds past a multiple of 10 is not divisible by 10.
  clock_.advance_seconds(0.000002);
  EXPECT_FALSE(monitor_.should_sample());

  // Fifteen readings summing to 600 give a mean of 40, above 25, so level 3, where no microsecond
  // samples.
  for (int i = 0; i < 5; ++i) pass(100);
  ASSERT_EQ(monitor_.backoff_level(), 3);
  EXPECT_EQ(monitor_.get_sampling_rate(), 0.0);
  for (int i = 0; i < 20; ++i) {
    clock_.advance_seconds(0.000001);
    EXPECT_FALSE(monitor_.should_sample());
  }
}

TEST(PerformanceMonitorStats, ZeroWithoutSamplesAndMeansWithThem) {
  ManualClock clock;
  auto metrics = std::make_shared<FakeMetrics>();
  // max_memory_mb is not in the config and keeps its default of 50.
  PerformanceMonitor monitor(Json{{"max_cpu_percent", 10}, {"max_latency_ms", 2.5}},
                             PerformanceDeps{metrics, &clock, &clock});
  // Before any baseline or pass every ring is empty, so every mean is 0.
  EXPECT_EQ(monitor.get_stats(), Json::parse(R"({"backoff_level": 0, "sampling_rate": 1.0,
      "cpu_overhead": 0.0, "memory_overhead_mb": 0.0, "avg_latency_ms": 0.0,
      "thresholds": {"max_cpu_percent": 10.0, "max_memory_mb": 50.0, "max_latency_ms": 2.5}})"));

  monitor.measure_baselines();
  monitor.record_function_latency(0.5);
  monitor.record_function_latency(1.5);
  clock.advance_seconds(1.0);
  // 0.04 processor seconds over one clock second reads as 4 %, and the stats report that ring mean
  // itself.
  metrics->cpu += 0.04;
  metrics->rss = 120 * kMiB;
  monitor.run_monitor_pass();
  const Json stats = monitor.get_stats();
  EXPECT_NEAR(stats["cpu_overhead"].get<double>(), 4.0, 1e-9);
  // The mean rss in MiB, 120, reported without subtracting a baseline.
  EXPECT_EQ(stats["memory_overhead_mb"], 120.0);
  // (0.5 + 1.5) / 2 = 1.0.
  EXPECT_EQ(stats["avg_latency_ms"], 1.0);
}

TEST(PerformanceMonitorThread, StartsOnceAndStopsPromptly) {
  auto metrics = std::make_shared<FakeMetrics>();
  // Only the metrics are injected, so the real clock and sleeper drive the thread.
  PerformanceMonitor monitor(nullptr, PerformanceDeps{metrics});
  monitor.start_monitoring();
  monitor.start_monitoring();  // already running: nothing
  // A pass runs about once a second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls until a pass has pushed a memory reading; the deadline makes a thread that never runs
  // fail the test instead of hanging it.
  while (monitor.get_stats()["memory_overhead_mb"].get<double>() == 0.0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(monitor.get_stats()["memory_overhead_mb"].get<double>(), 0.0);
  const auto begin = std::chrono::steady_clock::now();
  monitor.stop_monitoring();
  // The 2 s stop wait plus half a second of slack bounds the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2500));
  // The second stop finds the monitor not running; the destructor stops the restarted thread.
  monitor.stop_monitoring();
  monitor.start_monitoring();  // and again after a stop
}

TEST(CircuitBreakerTest, StatesOnTheManualClock) {
  ManualClock clock;
  CircuitBreaker breaker(5, 60.0, &clock);
  struct Step {
    const char* action;  // "fail", "ok", "wait:<seconds>", "check"
    bool open;
    const char* state;
  };
  // The fifth failure opens the breaker; 60 s later it is still open because 60 is not above the
  // timeout; at 60.5 s it is half-open; the next failure brings the count to 6 and reopens; after
  // 61 s a success closes it and zeroes the count, and one new failure leaves it closed with a
  // count of 1.
  const std::vector<Step> steps = {
      {"fail", false, "closed"},        {"fail", false, "closed"}, {"fail", false, "closed"},
      {"fail", false, "closed"},        {"fail", true, "open"},    {"wait:60", true, "open"},
      {"wait:0.5", false, "half-open"}, {"fail", true, "open"},  // the count was not reset
      {"wait:61", false, "half-open"},  {"ok", false, "closed"},   {"fail", false, "closed"},
  };
  for (const auto& step : steps) {
    const std::string action = step.action;
    if (action == "fail") breaker.record_failure();
    if (action == "ok") breaker.record_success();
    // Parses the seconds after the 5-character "wait:" prefix.
    if (action.rfind("wait:", 0) == 0) clock.advance_seconds(std::stod(action.substr(5)));
    // is_open runs before state() at each step, since only is_open turns open into half-open.
    EXPECT_EQ(breaker.is_open(), step.open) << action;
    EXPECT_EQ(breaker.state(), step.state) << action;
  }
  EXPECT_EQ(breaker.failure_count(), 1);
}

TEST(PerformanceGuard, CallsThroughWithTheSameArgumentsAndResult) {
  int calls = 0;
  auto guarded = with_performance_guard([&](int a, const std::string& b) {
    ++calls;
    return b + std::to_string(a);
  });
  EXPECT_EQ(guarded(7, "x"), "x7");
  EXPECT_EQ(guarded(8, "y"), "y8");
  EXPECT_EQ(calls, 2);
}

TEST(Benchmark, OverheadPercentGuardsAZeroBaseline) {
  // A zero baseline gives 0 whatever the instrumented figure.
  EXPECT_EQ(overhead_percent(0.0, 0.0), 0.0);
  EXPECT_EQ(overhead_percent(0.0, 0.002), 0.0);
  // 0.002 to 0.003 ms is +50 % and 0.004 to 0.003 ms is -25 %.
  EXPECT_DOUBLE_EQ(overhead_percent(0.002, 0.003), 50.0);
  EXPECT_DOUBLE_EQ(overhead_percent(0.004, 0.003), -25.0);
}

class BenchmarkFixture : public ::testing::Test {
 protected:
  // A temporary directory holds an empty config file, and the fake service answers the session and
  // ingest paths with fixed successes.
  BenchmarkFixture() {
    std::string tmpl = (fs::temp_directory_path() / "qm-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    std::ofstream(dir_ / "quillmetry.yaml") << "";
    service_.answer("/auth/session", {200, R"({"session_token":"t","expires_in":3600})", {}, 0});
    service_.answer("/ingest", {200, "{}", {}, 0});
  }
  ~BenchmarkFixture() override {
    // Stops any client a failed test left running, then removes the directory.
    stop(1.0);
    fs::remove_all(dir_);
  }

  // Both variables stay unset for the fixture's life, so the host environment cannot turn off
  // startup or supply a key.
  ScopedEnv no_disable_{"QUILLMETRY_DISABLE_AUTO", std::nullopt};
  ScopedEnv no_key_{"QUILLMETRY_API_KEY", std::nullopt};
  testing::RecordedLog log_;
  fs::path dir_;
  corvane_test::FakeHttpService service_;
};

TEST_F(BenchmarkFixture, MeasuresWithTheClientStartedAndStopsIt) {
  StartOptions options;
  options.api_key = "qmk_live_benchmark";
  options.server_url = service_.origin();
  options.config_file = dir_ / "quillmetry.yaml";
  const Json result = benchmark_instrumentation_overhead(options);
  for (const char* key : {"baseline_ms", "instrumented_ms", "overhead_ms", "overhead_percent",
                          "memory_overhead_mb"}) {
    ASSERT_TRUE(result.contains(key)) << key;
    EXPECT_TRUE(std::isfinite(result[key].get<double>())) << key;
  }
  // The baseline timing must be positive, and the client must be stopped once the benchmark
  // returns.
  EXPECT_GT(result["baseline_ms"].get<double>(), 0.0);
  EXPECT_FALSE(is_active());
}

TEST_F(BenchmarkFixture, StartErrorsReachTheCallerAndLeaveNoClient) {
  StartOptions options;
  options.config_file = dir_ / "quillmetry.yaml";  // no key anywhere
  try {
    benchmark_instrumentation_overhead(options);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    // The client's start error reaches the caller with its message unchanged.
    EXPECT_STREQ(e.what(), "Environment variable QUILLMETRY_API_KEY not set");
  }
  // No client stays active after the failed start.
  EXPECT_FALSE(is_active());
}

TEST(ProcProcessMetricsTest, ReadsThisProcess) {
  ProcProcessMetrics metrics;
  // Reads this process's real /proc.
  ASSERT_TRUE(metrics.readable());
  const auto rss_before = metrics.resident_bytes();
  ASSERT_TRUE(rss_before.has_value());
  // 64 MiB is filled and written again at every 4096th byte, so its pages are resident; expecting
  // only 60 MiB leaves room for other changes.
  std::vector<char> block(64 * kMiB, 1);
  for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(i);
  const auto rss_after = metrics.resident_bytes();
  EXPECT_GE(*rss_after, *rss_before + 60 * kMiB);

  // Work until the processor clock moved on by 0.1 s (a loaded machine may give this thread
  // little of the wall time); a clock that does not move runs into the deadline.
  const double cpu_before = metrics.cpu_seconds().value();
  double cpu_now = cpu_before;
  volatile double x = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (cpu_now < cpu_before + 0.1 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 100000; ++i) x = x + 1;
    cpu_now = metrics.cpu_seconds().value();
  }
  EXPECT_GE(cpu_now, cpu_before + 0.1);
  ASSERT_TRUE(metrics.cpu_times().has_value());

  // ThreadSanitizer starts its helper thread along with the process's first thread: one thread
  // before the count leaves the count to the test's own thread.
  if (corvane_test::kThreadSanitizer) std::thread([] {}).join();
  // The extra thread sees one more thread while it runs, and opening /dev/null adds one
  // descriptor, which is closed after the check.
  const int threads = metrics.thread_count().value();
  const int fds = metrics.open_descriptors().value();
  std::thread extra([&] { EXPECT_EQ(metrics.thread_count().value(), threads + 1); });
  extra.join();
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(metrics.open_descriptors().value(), fds + 1);
  ::close(fd);
}

TEST(ProcProcessMetricsTest, ParsesAProcessNameWithSpacesAndParentheses) {
  // A fabricated root whose self entries have the layout of the kernel's files.
  std::string tmpl = (fs::temp_directory_path() / "qm-proc-XXXXXX").string();
  const fs::path proc = ::mkdtemp(tmpl.data());
  fs::create_directories(proc / "self" / "fd");
  // The process name contains spaces and parentheses; after it come the state and the other
  // fields, with 250 user ticks and 50 system ticks in the utime and stime positions.
  std::ofstream(proc / "self" / "stat")
      << "4242 (odd) name (x) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 3 0 1 2 3\n";
  // statm counts pages: 1000 in total, 256 resident.
  std::ofstream(proc / "self" / "statm") << "1000 256 10 1 0 100 0\n";
  std::ofstream(proc / "self" / "status") << "Name:\todd\nThreads:\t3\n";
  // One entry in fd gives one open descriptor.
  std::ofstream(proc / "self" / "fd" / "0") << "";
  ProcProcessMetrics metrics(proc);
  const auto times = metrics.cpu_times();
  ASSERT_TRUE(times.has_value());
  // Ticks turn into seconds through the clock-tick rate, and pages into bytes through the page
  // size.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  EXPECT_DOUBLE_EQ(times->user_seconds, 250 / ticks);
  EXPECT_DOUBLE_EQ(times->system_seconds, 50 / ticks);
  EXPECT_EQ(metrics.resident_bytes(), 256u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(metrics.virtual_bytes(), 1000u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(metrics.thread_count(), 3);
  EXPECT_EQ(metrics.open_descriptors(), 1);
  // Once the tree is removed the metrics report unreadable, and readings come back empty.
  fs::remove_all(proc);
  EXPECT_FALSE(ProcProcessMetrics(proc).readable());
  EXPECT_EQ(ProcProcessMetrics(proc).resident_bytes(), std::nullopt);
}

}  // namespace
}  // namespace quillmetry
