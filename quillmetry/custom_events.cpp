#include "quillmetry/custom_events.h"

#include <unistd.h>

#include <string>

#include "base/thread.h"

namespace quillmetry {
namespace {

std::string text_or_unknown(const char* s) {
  return (s != nullptr && *s != '\0') ? std::string(s) : "unknown";
}

std::string basename_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool empty_data(const Value& data) {
  return data.is_null() || (data.is<Map>() && data.as<Map>().entries.empty());
}

}  // namespace

CustomEventTracker::CustomEventTracker(std::shared_ptr<EventQueue> queue, const base::Clock* clock)
    : queue_(std::move(queue)), clock_(clock != nullptr ? clock : &base::system_clock()) {}

bool CustomEventTracker::track_event(std::string_view event_name, const Value& data,
                                     std::string_view level, CallSite site) noexcept {
  try {
    const std::string file_path = text_or_unknown(site.file);
    Value event{Map{}};
    event.set("ts", base::to_seconds(clock_->now_utc()));
    event.set("pid", static_cast<long long>(::getpid()));
    event.set("thread", base::current_thread_name());
    event.set("event", "custom");
    event.set("func", text_or_unknown(site.function));
    event.set("file", file_path == "unknown" ? file_path : basename_of(file_path));
    event.set("file_path", file_path);
    event.set("line", site.line);
    event.set("custom_event_name", std::string(event_name));
    event.set("custom_level", std::string(level));
    event.set("custom_data", empty_data(data) ? Value(Map{}) : data);
    custom_events_.fetch_add(1);
    return queue_ && queue_->push(event);
  } catch (...) {
    return false;
  }
}

base::json::Value CustomEventTracker::get_stats() const {
  return base::json::Value{{"custom_events", custom_events_.load()}};
}

}  // namespace quillmetry
