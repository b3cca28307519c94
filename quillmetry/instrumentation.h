// instrumentation.h
//
// RuntimeInstrumentation: owns the client's hooks into its host and reports what they caught
// into the enhanced queue. setup_hooks puts in, each keeping the one installed before it:
//   - the main-program hook (base::set_uncaught_exception_hook): an exception that ends the main
//     program (base::run_main, or a companion's own fatal-error path) becomes an `exception`
//     event with its chain, the last 50 breadcrumbs, the snapshot and the repository context;
//   - the thread hook (base::set_thread_exception_hook): an exception that ends a spawn_thread
//     thread becomes a `thread_exception` event;
//   - the recording of throws (stack_trace.h), which gives both their frames;
//   - when the `instrumentation` settings turn capture_caught_exceptions on, the tracing of
//     raised exceptions, caught ones included, through the throw hook's raise notification
//     (slot "quillmetry"). Inside the throw entry the notification only flags the throw in the
//     throwing thread's fixed table (nothing allocates, locks or throws there); the traced
//     `exception` event (tracing.h) is built when a handler of the program catches it, on that
//     thread. Only exceptions whose raising frame is the program's own code are traced, through
//     the strategic sampler (or the fallback `sample_rate` when strategic sampling is off). An
//     exception traced and queued less than 1.0 s before the main program ends with the same
//     type and message is not reported a second time by the main-program hook.
// Each hook then calls the previous one exactly once (or the default: the traceback line on
// standard error), so what the program visibly does never changes. Nothing is reported while
// capture is suppressed on the thread (the sender's own errors) or after cleanup_hooks; a hook
// still installed by someone else then only forwards.
// Thread safety: setup_hooks/cleanup_hooks from the main thread; the hooks run on the failing
// (or catching) thread; get_stats from any thread. Failure: the hooks swallow their own errors
// (the tracing path prints "Quillmetry exception processing failed: {e}" when `debug` is on).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/regex.h"
#include "base/time.h"
#include "quillmetry/breadcrumbs.h"
#include "quillmetry/enhanced_queue.h"
#include "quillmetry/exception_report.h"
#include "quillmetry/integrations.h"
#include "quillmetry/process_metrics.h"
#include "quillmetry/sampler.h"
#include "quillmetry/stack_trace.h"

namespace quillmetry {

class RuntimeInstrumentation final : public std::enable_shared_from_this<RuntimeInstrumentation> {
 public:
  // `config` is the `instrumentation` section; `api_client` feeds the sampler's remote settings
  // when they are enabled (none in the client as built).
  RuntimeInstrumentation(std::shared_ptr<EnhancedEventQueue> queue, base::json::Value config,
                         std::shared_ptr<BreadcrumbTracker> breadcrumbs = nullptr,
                         const base::Clock* clock = nullptr,
                         std::shared_ptr<ConfigServiceClient> api_client = nullptr);
  ~RuntimeInstrumentation();

  void setup_hooks();
  void cleanup_hooks();
  bool active() const { return active_.load(); }
  // True while the raise notification is this instance's.
  bool tracing() const { return tracing_.load(); }

  // The reports, as the hooks make them (also for tests).
  void report_main_exception(const std::exception_ptr& error) noexcept;
  void report_thread_exception(const std::string& thread_name,
                               const std::exception_ptr& error) noexcept;
  // The tracing of one caught exception, on the thread that caught it.
  void trace_caught_exception(const std::exception_ptr& error) noexcept;

  // active, event_count (the fallback sampling counter), sample_rate, config,
  // strategic_sampling_enabled, with strategic sampling strategic_sampling, and with
  // capture_performance (on unless set false) performance: total_function_calls,
  // unique_functions, hot_functions and slow_functions. Only a per-call trace counts calls, and
  // the client traces throws alone, so the counts are 0 and the two mappings empty.
  base::json::Value get_stats() const;
  // Hands new settings to the strategic sampler, when there is one.
  void update_remote_config(const base::json::Value& config);
  // Marks nothing: custom events are reported by the custom-event tracker.
  void mark_custom_event() {}

 private:
  std::shared_ptr<EnhancedEventQueue> queue_;
  base::json::Value config_;
  std::shared_ptr<BreadcrumbTracker> breadcrumbs_;
  const base::Clock* clock_;
  EnhancedContextCapture snapshot_;
  const IntegrationRegistry* registry_;  // the process's registry, taken when built
  std::atomic<bool> active_{false};

  // Tracing settings and state.
  struct LastTraced {
    std::string type;
    std::string message;
    double at = 0;  // steady seconds
  };
  bool recently_traced(const std::exception_ptr& error) const;
  bool ignored(const StackFrame& raising) const;
  bool sampled(const StackFrame& raising);
  base::json::Value memory_figures();
  double now_steady() const;

  bool capture_caught_exceptions_ = false;
  double sample_rate_ = 1.0;
  bool capture_memory_ = false;
  bool capture_performance_ = true;
  bool capture_source_lines_ = false;
  bool debug_ = false;
  std::vector<std::string> ignore_functions_;
  std::vector<base::Regex> ignore_patterns_;
  TracingSampling sampling_;
  ProcProcessMetrics metrics_;
  std::atomic<bool> tracing_{false};
  std::atomic<std::uint64_t> event_count_{0};  // the fallback sampling counter
  std::atomic<long long> last_rss_{-1};
  mutable std::mutex last_mu_;
  std::optional<LastTraced> last_traced_;  // guarded by last_mu_
};

}  // namespace quillmetry
