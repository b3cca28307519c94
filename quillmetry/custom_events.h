// custom_events.h
//
// CustomEventTracker: turns named events into `custom` events that go straight into the base
// queue, neither scrubbed nor de-duplicated (the desktop application's crash records travel this
// way). Each event names the function, file and line that called track_event.
// Thread safety: any thread may track; the counter is atomic. Failure: track_event never throws
// (a refused push is silent).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/json.h"
#include "base/time.h"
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
                              const base::Clock* clock = nullptr);

  // Pushes {ts, pid, thread, event "custom", func, file, file_path, line, custom_event_name,
  // custom_level, custom_data} ({} when data is null or empty). True when queued.
  bool track_event(std::string_view event_name, const Value& data = Value(),
                   std::string_view level = "info", CallSite site = CallSite::current()) noexcept;

  // custom_events: events tracked, counted also when the queue refused them.
  base::json::Value get_stats() const;

 private:
  std::shared_ptr<EventQueue> queue_;
  const base::Clock* clock_;
  std::atomic<std::uint64_t> custom_events_{0};
};

}  // namespace quillmetry
