// custom_events.h
//
// CustomEventTracker: turns named events, metrics, counters, timings, feature use and user
// actions into `custom` events that go straight into the base queue, neither scrubbed nor
// de-duplicated (the desktop application's crash records travel this way), and notes them as
// breadcrumbs. Each event names the function, file and line that called the tracker's
// operation (for metrics, counters and timings that is track_metric; for feature use and user
// actions mark_feature_usage and mark_user_action), and carries the current context when it is
// not empty.
//
// Timer: a scope that records the time it lived as a timing event when it ends, also when it
// ends by an exception (which goes on unchanged).
//
// Thread safety: any thread may track; the counters are atomic. Failure: no operation throws
// (a refused push is silent).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"
#include "quillmetry/breadcrumbs.h"
#include "quillmetry/event_queue.h"
#include "quillmetry/value.h"

namespace quillmetry {

// Where a call came from; current() as a default argument takes the caller's location.
struct CallSite {
  const char* function = nullptr;
  const char* file = nullptr;
  int line = 0;

  static CallSite current(const char* function = __builtin_FUNCTION(),
                          const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return CallSite{function, file, line};
  }
};

class CustomEventTracker final {
 public:
  explicit CustomEventTracker(std::shared_ptr<EventQueue> queue,
                              std::shared_ptr<BreadcrumbTracker> breadcrumbs = nullptr,
                              const base::Clock* clock = nullptr);

  // Pushes {ts, pid, thread, event "custom", func, file, file_path, line, custom_event_name,
  // custom_level, custom_data[, context]} ({} when data is null or empty), and with
  // `add_breadcrumb` a breadcrumb of category "custom". True when queued.
  bool track_event(std::string_view event_name, const Value& data = Value(),
                   std::string_view level = "info", bool add_breadcrumb = true,
                   CallSite site = CallSite::current()) noexcept {
    return offer_event(event_name, data, level, add_breadcrumb, site) == PushOutcome::kQueued;
  }
  // As track_event, telling what the queue did with the event (kFailed also when the event
  // could not be built, or there is no queue).
  PushOutcome offer_event(std::string_view event_name, const Value& data = Value(),
                          std::string_view level = "info", bool add_breadcrumb = true,
                          CallSite site = CallSite::current()) noexcept;
  // "metric:{name}" with {value, unit[, tags]}; no breadcrumb.
  bool track_metric(std::string_view metric_name, const Value& value,
                    std::string_view unit = "none", const Value& tags = Value()) noexcept;
  bool increment_counter(std::string_view counter_name, const Value& value = Value(1),
                         const Value& tags = Value()) noexcept;
  bool track_timing(std::string_view operation_name, double duration_ms,
                    const Value& tags = Value()) noexcept;
  // As the breadcrumb tracker's; nothing without one.
  void add_breadcrumb(std::string_view message, std::string_view category = "default",
                      std::string_view level = "info", const Value& data = Value()) noexcept;
  bool mark_feature_usage(std::string_view feature_name, const Value& metadata = Value()) noexcept;
  bool mark_user_action(std::string_view action, std::string_view target = {},
                        const Value& metadata = Value()) noexcept;

  // custom_events (counted also when the queue refused them), metrics, breadcrumbs.
  base::json::Value get_stats() const;

 private:
  std::shared_ptr<EventQueue> queue_;
  std::shared_ptr<BreadcrumbTracker> breadcrumbs_;
  const base::Clock* clock_;
  std::atomic<std::uint64_t> custom_events_{0};
  std::atomic<std::uint64_t> metrics_{0};
  std::atomic<std::uint64_t> breadcrumb_count_{0};
};

class Timer final {
 public:
  Timer(std::shared_ptr<CustomEventTracker> tracker, std::string operation_name,
        Value tags = Value());
  ~Timer();
  Timer(Timer&&) noexcept = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  Timer& operator=(Timer&&) = delete;

 private:
  std::shared_ptr<CustomEventTracker> tracker_;
  std::string operation_name_;
  Value tags_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quillmetry
