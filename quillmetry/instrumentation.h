// instrumentation.h
//
// RuntimeInstrumentation: owns the client's hooks into its host and reports what they caught
// into the enhanced queue. install_hooks puts in, each keeping the one installed before it:
//   - the main-program hook (base::set_uncaught_exception_hook): an exception that ends the main
//     program (base::run_main, or a companion's own fatal-error path) becomes an `exception`
//     event with its chain, the last 50 breadcrumbs, the snapshot and the repository context;
//   - the thread hook (base::set_thread_exception_hook): an exception that ends a spawn_thread
//     thread becomes a `thread_exception` event;
//   - the recording of throws (stack_trace.h), which gives both their frames.
// Each hook then calls the previous one exactly once (or the default: the traceback line on
// standard error), so what the program visibly does never changes. Nothing is reported while
// capture is suppressed on the thread (the sender's own errors) or after remove_hooks; a hook
// still installed by someone else then only forwards.
// Thread safety: install_hooks/remove_hooks from the main thread; the hooks run on the failing
// thread; get_stats from any thread. Failure: the hooks swallow their own errors.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/json.h"
#include "base/time.h"
#include "quillmetry/breadcrumbs.h"
#include "quillmetry/enhanced_queue.h"
#include "quillmetry/exception_report.h"
#include "quillmetry/integrations.h"

namespace quillmetry {

class RuntimeInstrumentation final : public std::enable_shared_from_this<RuntimeInstrumentation> {
 public:
  RuntimeInstrumentation(std::shared_ptr<EnhancedEventQueue> queue, base::json::Value config,
                         std::shared_ptr<BreadcrumbTracker> breadcrumbs = nullptr,
                         const base::Clock* clock = nullptr);

  void install_hooks();
  void remove_hooks();
  bool active() const { return active_.load(); }

  // The two reports, as the hooks make them (also for tests).
  void report_main_exception(const std::exception_ptr& error) noexcept;
  void report_thread_exception(const std::string& thread_name, const std::exception_ptr& error) noexcept;

  // active, event_count, config.
  base::json::Value get_stats() const;

 private:
  std::shared_ptr<EnhancedEventQueue> queue_;
  base::json::Value config_;
  std::shared_ptr<BreadcrumbTracker> breadcrumbs_;
  const base::Clock* clock_;
  EnhancedContextCapture snapshot_;
  const IntegrationRegistry* registry_;  // the process's registry, taken when built
  std::atomic<bool> active_{false};
  std::atomic<std::uint64_t> event_count_{0};
};

}  // namespace quillmetry
