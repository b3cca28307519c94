/*
 * Builds each tracked call into a `custom` event map and offers it to the shared queue, and can
 * also record it in the breadcrumb tracker. Every public operation ends in offer_event.
 * track_metric wraps value, unit and tags and names the event "metric:{name}". increment_counter
 * and track_timing add their own prefix and then go through track_metric. The feature and action
 * helpers build a data map from their arguments and the metadata. Atomic counters of events,
 * metrics and breadcrumbs feed get_stats. Timer takes a steady-clock start time and reports the
 * elapsed milliseconds through track_timing from its destructor.
 */
#include "quillmetry/custom_events.h"

#include <unistd.h>

#include <string>

#include "base/thread.h"
#include "quillmetry/context.h"

namespace quillmetry {
namespace {

// A null or empty C string becomes "unknown", so the func and file fields are never empty; a
// CallSite with file nullptr gives "unknown".
std::string text_or_unknown(const char* s) {
  return (s != nullptr && *s != '\0') ? std::string(s) : "unknown";
}

// Keeps what follows the last '/': "src/a/b.cpp" gives "b.cpp". A path with no '/' is returned
// whole, and a trailing '/' gives "".
std::string basename_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keys are set in the order value, unit, tags. tags is added only when is_empty_value says it
// holds something, so the default Value() leaves the key out.
Value metric_data(const Value& value, std::string_view unit, const Value& tags) {
  Value data{Map{}};
  data.set("value", value);
  data.set("unit", std::string(unit));
  if (!is_empty_value(tags)) data.set("tags", tags);
  return data;
}

// `first` and then the metadata's text keys.
void append_metadata(Value& data, const Value& metadata) {
  // Metadata that is not a map adds nothing, and entries whose key is not a string are skipped.
  if (!metadata.is<Map>()) return;
  for (const auto& [key, value] : metadata.as<Map>().entries) {
    if (key.is<std::string>()) data.set(key.as<std::string>(), value);
  }
}

}  // namespace

// A null clock falls back to base::system_clock(), so clock_ is never null. queue_ and
// breadcrumbs_ may be null and are checked at each use.
CustomEventTracker::CustomEventTracker(std::shared_ptr<EventQueue> queue,
                                       std::shared_ptr<BreadcrumbTracker> breadcrumbs,
                                       const base::Clock* clock)
    : queue_(std::move(queue)),
      breadcrumbs_(std::move(breadcrumbs)),
      clock_(clock != nullptr ? clock : &base::system_clock()) {}

PushOutcome CustomEventTracker::offer_event(std::string_view event_name, const Value& data,
                                            std::string_view level, bool add_breadcrumb,
                                            CallSite site) noexcept {
  // Any exception from building or offering the event becomes kFailed, so nothing escapes this
  // noexcept function, where it would call std::terminate.
  try {
    const std::string file_path = text_or_unknown(site.file);
    Value event{Map{}};
    event.set("ts", base::to_seconds(clock_->now_utc()));
    event.set("pid", static_cast<long long>(::getpid()));
    event.set("thread", base::current_thread_name());
    event.set("event", "custom");
    event.set("func", text_or_unknown(site.function));
    // "file" holds only the basename, while "file_path" keeps the full path; "unknown" is kept in
    // both.
    event.set("file", file_path == "unknown" ? file_path : basename_of(file_path));
    event.set("file_path", file_path);
    event.set("line", site.line);
    event.set("custom_event_name", std::string(event_name));
    event.set("custom_level", std::string(level));
    // Null data and an empty map both become {}. Any other value, map or not, is stored as given.
    event.set("custom_data", (data.is_null() || (data.is<Map>() && data.as<Map>().entries.empty()))
                                 ? Value(Map{})
                                 : data);
    Context::add_to_event(event);
    // Without a queue the event is still built and counted, but the result is kFailed.
    const PushOutcome outcome = queue_ ? queue_->offer(event) : PushOutcome::kFailed;
    // Incremented whatever the outcome, so get_stats also counts events the queue refused.
    custom_events_.fetch_add(1);
    if (add_breadcrumb && breadcrumbs_) {
      // The breadcrumb gets the caller's original data, not the normalised custom_data.
      breadcrumbs_->add_breadcrumb(event_name, "custom", level, data);
      breadcrumb_count_.fetch_add(1);
    }
    return outcome;
  } catch (...) {
    return PushOutcome::kFailed;
  }
}

bool CustomEventTracker::track_metric(std::string_view metric_name, const Value& value,
                                      std::string_view unit, const Value& tags) noexcept {
  try {
    // Counted before the event is built, so failed pushes are counted too. Because the default
    // CallSite is evaluated here, every metric event reports func "track_metric", at level "info"
    // and with no breadcrumb.
    metrics_.fetch_add(1);
    return track_event("metric:" + std::string(metric_name), metric_data(value, unit, tags), "info",
                       false);
  } catch (...) {
    return false;
  }
}

bool CustomEventTracker::increment_counter(std::string_view counter_name, const Value& value,
                                           const Value& tags) noexcept {
  try {
    // After track_metric adds its prefix, the event name is "metric:counter:{name}"; the unit is
    // always "count".
    return track_metric("counter:" + std::string(counter_name), value, "count", tags);
  } catch (...) {
    return false;
  }
}

bool CustomEventTracker::track_timing(std::string_view operation_name, double duration_ms,
                                      const Value& tags) noexcept {
  try {
    // The name becomes "metric:timing:{operation}" and the value is a double in milliseconds, for
    // example 12.5.
    return track_metric("timing:" + std::string(operation_name), Value(duration_ms), "ms", tags);
  } catch (...) {
    return false;
  }
}

void CustomEventTracker::add_breadcrumb(std::string_view message, std::string_view category,
                                        std::string_view level, const Value& data) noexcept {
  if (!breadcrumbs_) return;
  try {
    breadcrumbs_->add_breadcrumb(message, category, level, data);
    breadcrumb_count_.fetch_add(1);
  } catch (...) {
  }
}

bool CustomEventTracker::mark_feature_usage(std::string_view feature_name,
                                            const Value& metadata) noexcept {
  try {
    Value data{Map{}};
    data.set("feature", std::string(feature_name));
    append_metadata(data, metadata);
    // Uses track_event's defaults: level "info" and a "custom" breadcrumb named "feature_usage".
    return track_event("feature_usage", data);
  } catch (...) {
    return false;
  }
}

bool CustomEventTracker::mark_user_action(std::string_view action, std::string_view target,
                                          const Value& metadata) noexcept {
  try {
    Value data{Map{}};
    data.set("action", std::string(action));
    if (!target.empty()) data.set("target", std::string(target));
    append_metadata(data, metadata);
    // track_event already adds a counted "user_action" breadcrumb. The second, "user" breadcrumb
    // added below is not counted in breadcrumb_count_, so one call adds two breadcrumbs but counts
    // one.
    const bool queued = track_event("user_action", data);
    if (breadcrumbs_) {
      // For example, "click" and "save" give "click on save"; an empty target gives just "click".
      const std::string message =
          target.empty() ? std::string(action) : std::string(action) + " on " + std::string(target);
      breadcrumbs_->add_breadcrumb(message, "user", "info", metadata);
    }
    return queued;
  } catch (...) {
    return false;
  }
}

base::json::Value CustomEventTracker::get_stats() const {
  // Each counter is loaded on its own, so the three values may come from slightly different
  // moments.
  return base::json::Value{{"custom_events", custom_events_.load()},
                           {"metrics", metrics_.load()},
                           {"breadcrumbs", breadcrumb_count_.load()}};
}

Timer::Timer(std::shared_ptr<CustomEventTracker> tracker, std::string operation_name, Value tags)
    : tracker_(std::move(tracker)),
      operation_name_(std::move(operation_name)),
      tags_(std::move(tags)),
      start_(std::chrono::steady_clock::now()) {}

Timer::~Timer() {
  // The steady clock makes the elapsed time immune to wall-clock changes. track_timing is
  // noexcept, so this destructor cannot throw, even while the stack unwinds.
  if (!tracker_) return;  // moved from
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - start_;
  tracker_->track_timing(operation_name_, elapsed.count(), tags_);
}

}  // namespace quillmetry
