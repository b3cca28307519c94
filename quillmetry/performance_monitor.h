// performance_monitor.h
//
// PerformanceMonitor watches what the client costs its host process and steps down through four
// levels of activity when the cost grows: 0 "normal", 1 "reduced", 2 "minimal", 3 "disabled"
// (sampling rates 1.0, 0.5, 0.1, 0.0). A monitor thread takes one processor reading (percent of
// one processor since the previous reading) and one resident-memory reading (MiB) each second
// into rings of 60; callers add latency samples (ring of 1000). At most once every 5 seconds the
// level is checked against the baselines taken at start: escalation jumps straight to the level
// the figures call for, recovery goes one level per check. Level changes are logged as warnings
// on "quillmetry.performance".
//
// CircuitBreaker: closed -> open after `failure_threshold` failures in a row; open answers
// is_open true for `timeout` seconds after the last failure, then turns half-open (one more
// failure opens it again, a success closes it).
//
// benchmark_instrumentation_overhead times a small function without and with the client started,
// and the client's resident-memory growth over one second. with_performance_guard wraps a
// callable and calls it unchanged (no process-wide monitor exists, so no call is skipped).
//
// Time, waits and process figures are injected. Thread safety: every member of both classes is
// safe from any thread (the rings and the breaker under mutexes, the level atomic). The monitor
// thread owns its state through a shared_ptr, so a thread left behind by stop_monitoring never
// touches freed memory; the injected clock and sleeper must outlive it. Failure: errors of a
// monitor pass are swallowed; the benchmark lets the client's start errors through.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/time.h"
#include "quillmetry/process_metrics.h"
#include "quillmetry/quillmetry.h"

namespace quillmetry {

struct PerformanceDeps {
  std::shared_ptr<ProcessMetrics> metrics;  // null: /proc of this process
  const base::Clock* clock = nullptr;       // null: the system clock
  base::Sleeper* sleeper = nullptr;         // the baseline's 0.1-second wait; null: a real one
};

// "normal", "reduced", "minimal", "disabled".
std::string_view backoff_level_name(int level);

class PerformanceMonitor final {
 public:
  // Settings keys: max_cpu_percent (5.0), max_memory_mb (50), max_latency_ms (1.0),
  // max_queue_size (10000, kept only).
  explicit PerformanceMonitor(const base::json::Value& config = nullptr, PerformanceDeps deps = {});
  ~PerformanceMonitor();
  PerformanceMonitor(const PerformanceMonitor&) = delete;
  PerformanceMonitor& operator=(const PerformanceMonitor&) = delete;

  // Measures the baselines and starts the monitor thread; nothing when it already runs.
  void start_monitoring();
  // Signals the thread and waits at most 2 seconds for it.
  void stop_monitoring();

  bool should_sample() const;
  double get_sampling_rate() const;
  void record_function_latency(double milliseconds);
  // backoff_level, sampling_rate, cpu_overhead, memory_overhead_mb, avg_latency_ms, thresholds.
  base::json::Value get_stats() const;
  bool is_healthy() const { return backoff_level() == 0; }
  int backoff_level() const;

  // --- The steps of the monitor thread, for tests that drive them without it.
  void measure_baselines();
  // One pass of the loop after its one-second wait: readings into the rings, then the check.
  void run_monitor_pass();
  // The level check (returns at once when the last one was less than 5 seconds ago).
  void check_backoff_level();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

class CircuitBreaker final {
 public:
  explicit CircuitBreaker(int failure_threshold = 5, double timeout = 60.0,
                          const base::Clock* clock = nullptr);

  void record_success();
  void record_failure();
  bool is_open();

  // "closed", "open", "half-open".
  std::string state() const;
  int failure_count() const;

 private:
  enum class State { kClosed, kOpen, kHalfOpen };

  const int failure_threshold_;
  const double timeout_;
  const base::Clock* const clock_;

  mutable std::mutex mu_;
  int failure_count_ = 0;                    // guarded by mu_
  std::optional<double> last_failure_time_;  // guarded by mu_ (steady seconds)
  State state_ = State::kClosed;             // guarded by mu_
};

// baseline_ms, instrumented_ms, overhead_ms (per call), overhead_percent (0 when the baseline
// measured 0), memory_overhead_mb. `options` is what the client is started with (none: the
// configuration the loader finds). Throws what the client's start throws.
base::json::Value benchmark_instrumentation_overhead(const StartOptions& options = {},
                                                     ProcessMetrics* metrics = nullptr);

// The difference relative to the baseline, in percent; 0 when the baseline is 0.
double overhead_percent(double baseline_ms, double instrumented_ms);

// A callable that calls `fn` with the same arguments and returns its result.
template <typename Fn>
class PerformanceGuarded final {
 public:
  explicit PerformanceGuarded(Fn fn) : fn_(std::move(fn)) {}
  template <typename... Args>
  decltype(auto) operator()(Args&&... args) {
    return fn_(std::forward<Args>(args)...);
  }

 private:
  Fn fn_;
};

template <typename Fn>
PerformanceGuarded<Fn> with_performance_guard(Fn fn) {
  return PerformanceGuarded<Fn>(std::move(fn));
}

}  // namespace quillmetry
