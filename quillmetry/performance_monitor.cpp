/*
 * Measures what the client costs its process and steps a backoff level from 0 to 3 as that cost
 * grows. A background thread runs a pass each second: a processor and a resident-memory reading go
 * into bounded rings, while callers add latency samples. At most every five seconds a level check
 * compares the ring means with the baselines and limits, then stores the level in an atomic that
 * sampling reads without a lock. All monitor state lives in a shared Core, and the thread holds
 * its own reference to it. start_monitoring takes the baselines before it spawns the thread, and
 * stop_monitoring signals the thread and waits on the same condition variable.
 */
#include "quillmetry/performance_monitor.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <numeric>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "base/time.h"

namespace quillmetry {
namespace {

using Json = base::json::Value;

// Sampling rate for each backoff level, indexed by the level; check_level only ever stores 0 to 3,
// so the index stays in range.
constexpr std::array<double, 4> kLevelRates = {1.0, 0.5, 0.1, 0.0};
// Sixty one-second readings cover the last minute; the latency ring keeps the newest 1000 calls
// whatever their timing.
constexpr std::size_t kResourceSamples = 60;
constexpr std::size_t kLatencySamples = 1000;
// Seconds: a check at most every 5, a pass every 1, a 0.1 gap between the baseline's two processor
// readings, and at most 2 of waiting in stop_monitoring.
constexpr double kCheckIntervalSeconds = 5.0;
constexpr double kPassSeconds = 1.0;
constexpr double kBaselineSeconds = 0.1;
constexpr double kStopWaitSeconds = 2.0;

// Allocated and never deleted, so the logger stays usable through static destruction, including
// from a thread that stop_monitoring detached.
base::log::Logger& performance_monitor_logger() {
  static base::log::Logger* log = new base::log::Logger(base::log::get("quillmetry.performance"));
  return *log;
}

// Gives the fallback when config is not an object (the default null), the key is absent, or its
// value is not a number; e.g. "7" as a string keeps 5.0.
double number_or(const Json& config, const char* key, double fallback) {
  if (!config.is_object()) return fallback;
  const auto it = config.find(key);
  return it != config.end() && it->is_number() ? it->get<double>() : fallback;
}

// An empty ring gives 0, so stats and checks before any reading show no overhead instead of
// dividing by zero.
double mean(const std::deque<double>& ring) {
  if (ring.empty()) return 0.0;
  return std::accumulate(ring.begin(), ring.end(), 0.0) / static_cast<double>(ring.size());
}

// Drops from the front until at most limit values remain, keeping the newest; e.g. the 61st
// resource reading evicts the first.
void push_bounded(std::deque<double>& ring, double value, std::size_t limit) {
  ring.push_back(value);
  while (ring.size() > limit) ring.pop_front();
}

}  // namespace

// Any value outside 0 to 2, including 3 and negatives, reads as disabled.
std::string_view backoff_level_name(int level) {
  switch (level) {
    case 0:
      return "normal";
    case 1:
      return "reduced";
    case 2:
      return "minimal";
    default:
      return "disabled";
  }
}

// State shared by the monitor object and its thread: the limits are fixed after construction, the
// readings and rings sit under mu, and the thread lifecycle flags sit under thread_mu.
struct PerformanceMonitor::Core {
  double max_cpu_percent = 5.0;
  double max_memory_mb = 50.0;
  double max_latency_ms = 1.0;
  double max_queue_size = 10000;

  std::shared_ptr<ProcessMetrics> metrics;
  const base::Clock* clock = nullptr;
  base::Sleeper* sleeper = nullptr;

  // Read without a lock by should_sample and get_sampling_rate; only check_level writes it.
  std::atomic<int> level{0};

  mutable std::mutex mu;
  std::optional<double> baseline_cpu;     // guarded by mu
  std::optional<double> baseline_memory;  // guarded by mu
  std::deque<double> cpu_samples;         // guarded by mu
  std::deque<double> memory_samples;      // guarded by mu
  std::deque<double> latency_samples;     // guarded by mu
  // Set at construction, so the first check comes five seconds after the monitor is built, not
  // five seconds after the first pass.
  double last_check = 0.0;                // guarded by mu (steady seconds)
  std::optional<double> previous_cpu;     // guarded by mu: processor seconds at the last reading
  double previous_cpu_time = 0.0;         // guarded by mu: steady seconds of that reading

  std::mutex lifecycle_mu;  // held through start_monitoring and stop_monitoring
  std::mutex thread_mu;
  std::condition_variable thread_cv;
  bool stop_requested = false;  // guarded by thread_mu
  bool running = false;         // guarded by thread_mu
  // True while no thread runs; the loop sets it back when it ends, and stop_monitoring waits for
  // that.
  bool finished = true;         // guarded by thread_mu
  std::thread thread;           // guarded by thread_mu

  // Percent of one processor since the previous reading; the first reading gives 0.
  double cpu_reading() {
    // The metric read happens before mu is taken, so a slow read does not hold the lock that
    // record_function_latency also needs.
    const std::optional<double> cpu = metrics->cpu_seconds();
    const double now = clock->steady_seconds();
    std::lock_guard<std::mutex> lock(mu);
    // A failed reading returns 0 and leaves the previous reading in place, so the next good
    // reading measures across the gap.
    if (!cpu) return 0.0;
    double percent = 0.0;
    // With no previous reading or no elapsed time the result is 0; e.g. 10.0 processor seconds at
    // 100 s and 10.3 at 101 s give 0.3 / 1 * 100 = 30 %.
    if (previous_cpu && now > previous_cpu_time) {
      percent = (*cpu - *previous_cpu) / (now - previous_cpu_time) * 100.0;
    }
    previous_cpu = cpu;
    previous_cpu_time = now;
    return percent;
  }

  std::optional<double> memory_reading() const {
    const auto bytes = metrics->resident_bytes();
    if (!bytes) return std::nullopt;
    // Resident size in MiB; this function takes no lock because it touches no guarded field.
    return to_mib(*bytes);
  }

  void run_pass() {
    // Taken before mu is locked because cpu_reading locks mu itself; the processor ring always
    // gets a value (0 on failure), while a missing memory reading leaves the memory ring
    // unchanged.
    const double cpu = cpu_reading();
    const std::optional<double> memory = memory_reading();
    {
      std::lock_guard<std::mutex> lock(mu);
      push_bounded(cpu_samples, cpu, kResourceSamples);
      if (memory) push_bounded(memory_samples, *memory, kResourceSamples);
    }
    // Called on every pass, but it acts only once five seconds have passed since the last check.
    check_level();
  }

  // Takes the first limit exceeded, checking processor first, then memory, then latency, and jumps
  // straight to that level; with a 5 % limit, overheads of 30, 10 and 6 give 3, 2 and 1. Only when
  // nothing exceeds its limit does the level fall, one step per check.
  void check_level() {
    double cpu_overhead = 0.0;
    double memory_overhead = 0.0;
    double latency = 0.0;
    {
      std::lock_guard<std::mutex> lock(mu);
      const double now = clock->steady_seconds();
      // last_check moves only when a check really runs, so the passes in between return here
      // cheaply.
      if (now - last_check < kCheckIntervalSeconds) return;
      last_check = now;
      // Without a baseline (before measure_baselines, or after a failed memory read) that overhead
      // counts as 0.
      cpu_overhead = baseline_cpu ? mean(cpu_samples) - *baseline_cpu : 0.0;
      memory_overhead = baseline_memory ? mean(memory_samples) - *baseline_memory : 0.0;
      latency = mean(latency_samples);
    }
    const int old_level = level.load();
    int new_level = 0;
    if (cpu_overhead > max_cpu_percent * 5) {
      new_level = 3;
    } else if (cpu_overhead > max_cpu_percent * 1.5) {
      new_level = 2;
    } else if (cpu_overhead > max_cpu_percent) {
      new_level = 1;
    } else if (memory_overhead > max_memory_mb * 2) {
      new_level = 2;
    } else if (memory_overhead > max_memory_mb) {
      new_level = 1;
    } else if (latency > max_latency_ms * 2) {
      new_level = 2;
    } else if (latency > max_latency_ms) {
      new_level = 1;
    } else {
      // Falling one step per check means recovery from 3 takes four checks, at least twenty
      // seconds.
      new_level = old_level > 0 ? old_level - 1 : 0;
    }
    // An unchanged level is neither stored nor logged.
    if (new_level == old_level) return;
    level.store(new_level);
    char figures[160];
    // snprintf truncates to the 160-byte buffer if the figures are unusually long.
    std::snprintf(figures, sizeof(figures), " (CPU: %.1f%%, Memory: %.1fMB, Latency: %.2fms)",
                  cpu_overhead, memory_overhead, latency);
    performance_monitor_logger().warning(
        "Performance backoff changed: " + std::string(backoff_level_name(old_level)) + " -> " +
        std::string(backoff_level_name(new_level)) + figures);
  }

  // The first reading only sets the previous processor figure; the second, taken after the 0.1 s
  // wait, becomes the baseline percent. Each call replaces both baselines, and every
  // start_monitoring calls this.
  void measure_baselines() {
    cpu_reading();
    sleeper->sleep_for(kBaselineSeconds);
    const double cpu = cpu_reading();
    const std::optional<double> memory = memory_reading();
    std::lock_guard<std::mutex> lock(mu);
    baseline_cpu = cpu;
    baseline_memory = memory;
  }

  // The monitor thread's body; `self` keeps the state alive for as long as the thread runs.
  static void loop(const std::shared_ptr<Core>& self) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(self->thread_mu);
        // Waits up to one second and wakes early on a stop request; thread_mu is released before
        // the pass, so stop_monitoring can set the flag without waiting for a pass's readings.
        self->thread_cv.wait_for(lock, std::chrono::duration<double>(kPassSeconds),
                                 [&] { return self->stop_requested; });
        if (self->stop_requested) break;
      }
      try {
        self->run_pass();
      } catch (const std::exception&) {
        // A failed pass changes nothing; the next one tries again.
      }
    }
    // Setting finished under thread_mu and notifying ends stop_monitoring's timed wait.
    std::lock_guard<std::mutex> lock(self->thread_mu);
    self->finished = true;
    self->thread_cv.notify_all();
  }
};

// Missing or non-numeric settings keep their defaults; a null dependency falls back to /proc
// metrics, the system clock or base::uninterruptible_sleeper.
PerformanceMonitor::PerformanceMonitor(const Json& config, PerformanceDeps deps)
    : core_(std::make_shared<Core>()) {
  core_->max_cpu_percent = number_or(config, "max_cpu_percent", 5.0);
  core_->max_memory_mb = number_or(config, "max_memory_mb", 50.0);
  core_->max_latency_ms = number_or(config, "max_latency_ms", 1.0);
  core_->max_queue_size = number_or(config, "max_queue_size", 10000);
  core_->metrics = deps.metrics ? deps.metrics : std::make_shared<ProcProcessMetrics>();
  core_->clock = deps.clock != nullptr ? deps.clock : &base::system_clock();
  core_->sleeper = deps.sleeper != nullptr ? deps.sleeper : &base::uninterruptible_sleeper();
  core_->last_check = core_->clock->steady_seconds();
}

// Stops the thread (joined or detached) before this object gives up its reference to core_.
PerformanceMonitor::~PerformanceMonitor() { stop_monitoring(); }

// lifecycle_mu is held for the whole start, so no stop can run between the running check and the
// spawn; thread_mu is released during the baseline's 0.1 s wait.
void PerformanceMonitor::start_monitoring() {
  std::lock_guard<std::mutex> lifecycle(core_->lifecycle_mu);
  {
    std::lock_guard<std::mutex> lock(core_->thread_mu);
    if (core_->running) return;
  }
  measure_baselines();
  std::lock_guard<std::mutex> lock(core_->thread_mu);
  core_->running = true;
  core_->stop_requested = false;
  core_->finished = false;
  // The lambda copies core_, giving the thread its own reference that keeps Core alive after a
  // detach.
  core_->thread =
      base::spawn_thread("quillmetry-performance", [core = core_] { Core::loop(core); });
}

void PerformanceMonitor::stop_monitoring() {
  std::lock_guard<std::mutex> lifecycle(core_->lifecycle_mu);
  std::unique_lock<std::mutex> lock(core_->thread_mu);
  // When not running this returns at once, so a repeated stop, or the destructor after a stop,
  // does nothing.
  if (!core_->running) return;
  core_->stop_requested = true;
  core_->thread_cv.notify_all();
  // Waiting releases thread_mu, so the loop can see stop_requested and set finished; the wait
  // returns false after 2 s without that.
  const bool ended = core_->thread_cv.wait_for(
      lock, std::chrono::duration<double>(kStopWaitSeconds), [&] { return core_->finished; });
  if (core_->thread.joinable()) {
    // A thread still running after the wait is detached instead of joined, so stop returns within
    // a bounded time; running is cleared either way.
    if (ended) {
      core_->thread.join();
    } else {
      core_->thread.detach();  // it holds its own reference to the state
    }
  }
  core_->running = false;
}

int PerformanceMonitor::backoff_level() const { return core_->level.load(); }

double PerformanceMonitor::get_sampling_rate() const {
  // E.g. level 2 gives a rate of 0.1.
  return kLevelRates[static_cast<std::size_t>(backoff_level())];
}

// Levels 1 and 2 keep a call when the current UTC microsecond is divisible by 2 or 10, about half
// or a tenth of calls; calls within the same microsecond all get the same answer.
bool PerformanceMonitor::should_sample() const {
  const int level = backoff_level();
  if (level == 0) return true;
  if (level == 3) return false;
  // The Unix time in whole microseconds stands for the time hash.
  const base::UnixMicros hash = core_->clock->now_utc();
  return level == 1 ? hash % 2 == 0 : hash % 10 == 0;
}

void PerformanceMonitor::record_function_latency(double milliseconds) {
  std::lock_guard<std::mutex> lock(core_->mu);
  push_bounded(core_->latency_samples, milliseconds, kLatencySamples);
}

// Reports the plain ring means: the memory figure is the mean resident size in MiB, not the
// difference from the baseline that check_level uses.
Json PerformanceMonitor::get_stats() const {
  Json stats = Json::object();
  stats["backoff_level"] = backoff_level();
  stats["sampling_rate"] = get_sampling_rate();
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    stats["cpu_overhead"] = mean(core_->cpu_samples);
    stats["memory_overhead_mb"] = mean(core_->memory_samples);
    stats["avg_latency_ms"] = mean(core_->latency_samples);
  }
  stats["thresholds"] = Json{{"max_cpu_percent", core_->max_cpu_percent},
                             {"max_memory_mb", core_->max_memory_mb},
                             {"max_latency_ms", core_->max_latency_ms}};
  return stats;
}

// These forwarders let tests drive the thread's steps on a manual clock.
void PerformanceMonitor::measure_baselines() { core_->measure_baselines(); }
void PerformanceMonitor::run_monitor_pass() { core_->run_pass(); }
void PerformanceMonitor::check_backoff_level() { core_->check_level(); }

CircuitBreaker::CircuitBreaker(int failure_threshold, double timeout, const base::Clock* clock)
    : failure_threshold_(failure_threshold),
      timeout_(timeout),
      clock_(clock != nullptr ? clock : &base::system_clock()) {}

// Any success clears the count; only half-open closes, and an open breaker stays open until
// is_open moves it on.
void CircuitBreaker::record_success() {
  std::lock_guard<std::mutex> lock(mu_);
  failure_count_ = 0;
  if (state_ == State::kHalfOpen) state_ = State::kClosed;
}

// Each failure refreshes last_failure_time, so failures while open push the reopening back;
// half-open keeps the count, so one failure there reaches the threshold again.
void CircuitBreaker::record_failure() {
  std::lock_guard<std::mutex> lock(mu_);
  ++failure_count_;
  last_failure_time_ = clock_->steady_seconds();
  if (failure_count_ >= failure_threshold_) state_ = State::kOpen;
}

// Only is_open turns open into half-open, and only once strictly more than timeout seconds have
// passed since the last failure; with 60 s, it is still open at 60.0 s and half-open at 60.5 s.
bool CircuitBreaker::is_open() {
  std::lock_guard<std::mutex> lock(mu_);
  switch (state_) {
    case State::kClosed:
      return false;
    case State::kHalfOpen:
      return false;
    case State::kOpen:
      if (last_failure_time_ && clock_->steady_seconds() - *last_failure_time_ > timeout_) {
        state_ = State::kHalfOpen;
        return false;
      }
      return true;
  }
  return false;
}

std::string CircuitBreaker::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  switch (state_) {
    case State::kClosed:
      return "closed";
    case State::kOpen:
      return "open";
    case State::kHalfOpen:
      return "half-open";
  }
  return "closed";
}

int CircuitBreaker::failure_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_count_;
}

namespace {

// The small function the benchmark times: two numbers added, then 0 to 99. The empty asm keeps
// the compiler from folding the loop into a constant.
[[gnu::noinline]] long long overhead_test_function(long long a, long long b) {
  // Returns a + b + 4950; e.g. (3, 1) gives 4954.
  long long sum = a + b;
  for (long long i = 0; i < 100; ++i) {
    sum += i;
    asm volatile("" : "+r"(sum));
  }
  return sum;
}

constexpr int kBenchmarkCalls = 10000;

constexpr int kBenchmarkRuns = 5;

// Milliseconds per call of the test function: the best of a few runs of kBenchmarkCalls calls,
// so that a moment of contention (the sender thread starting, another process) does not read as
// the client's cost.
double time_test_function() {
  // The volatile sink keeps every call's result in use, so the calls cannot be dropped.
  volatile long long sink = 0;
  double best = 0.0;
  for (int run = 0; run < kBenchmarkRuns; ++run) {
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kBenchmarkCalls; ++i) sink = sink + overhead_test_function(i, 1);
    const auto end = std::chrono::steady_clock::now();
    const double ms =
        std::chrono::duration<double, std::milli>(end - begin).count() / kBenchmarkCalls;
    // The first run seeds best; later runs keep the smallest per-call time.
    if (run == 0 || ms < best) best = ms;
  }
  return best;
}

// Stops the client however the scope is left.
struct StopOnExit {
  ~StopOnExit() { stop(); }
};

}  // namespace

// E.g. 0.002 to 0.003 ms gives 50 and 0.004 to 0.003 gives -25; the negated comparison also
// returns 0 for a negative or NaN baseline.
double overhead_percent(double baseline_ms, double instrumented_ms) {
  // A baseline too short to measure gives no overhead figure rather than a division by zero.
  if (!(baseline_ms > 0.0)) return 0.0;
  return (instrumented_ms - baseline_ms) / baseline_ms * 100.0;
}

// Times the test function first without the client and then with it started, then starts the
// client again to measure resident growth over one second; each client is stopped when its block
// ends, even on an exception.
Json benchmark_instrumentation_overhead(const StartOptions& options, ProcessMetrics* metrics) {
  ProcProcessMetrics own_metrics;
  // own_metrics is used only when the caller passes no metrics.
  if (metrics == nullptr) metrics = &own_metrics;

  const double baseline_ms = time_test_function();
  double instrumented_ms = 0.0;
  {
    start(options);
    // Declared after start returns, so the stop runs only for a client that started.
    StopOnExit stop_client;
    instrumented_ms = time_test_function();
  }
  // A per-call difference, negative when the instrumented runs come out faster.
  const double overhead_ms = instrumented_ms - baseline_ms;

  // A failed first reading counts as 0; a failed second reading falls back to the first, which
  // gives 0 growth.
  const auto before = metrics->resident_bytes().value_or(0);
  std::uint64_t after = before;
  {
    start(options);
    StopOnExit stop_client;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    after = metrics->resident_bytes().value_or(before);
  }
  // Growth in MiB over the second client's one second, negative if resident memory shrank.
  const double memory_overhead_mb = to_mib(after) - to_mib(before);

  return Json{{"baseline_ms", baseline_ms},
              {"instrumented_ms", instrumented_ms},
              {"overhead_ms", overhead_ms},
              {"overhead_percent", overhead_percent(baseline_ms, instrumented_ms)},
              {"memory_overhead_mb", memory_overhead_mb}};
}

}  // namespace quillmetry
