// event_queue.h
//
// EventQueue: the pending events, first in first out, stored already encoded so the memory
// bound is exact. Bounded by a count (maxsize) and by total bytes (max_bytes); one event may
// take at most min(max_event_bytes, max_bytes). When full, the "oldest" strategy drops the
// oldest events to make room; any other strategy refuses the new one. Every event dropped or
// refused counts once in dropped_count.
// Thread safety: every member is safe from any thread; a re-entrant lock guards the sequence,
// the byte total and the counters (a hook that fires inside the queue may push again). push
// encodes outside the lock. Failure: construction throws std::invalid_argument ("Queue limits
// must be positive"); nothing else throws.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "quillmetry/value.h"

namespace quillmetry {

// What became of one pushed event.
enum class PushOutcome {
  kQueued,
  kSuppressed,  // capture is suppressed on this thread; nothing is counted
  kOversized,   // it encodes to more than the per-event limit
  kNoRoom,      // the queue is full and its strategy refuses new events
  kFailed,      // encoding ran out of memory
};

// "queued", or why the event was dropped, as a log line gives it.
const char* push_outcome_text(PushOutcome outcome) noexcept;

struct QueueLimits {
  long long maxsize = 10000;
  std::string drop_strategy = "oldest";
  long long max_bytes = 8388608;
  long long max_event_bytes = 262144;

  // The limits of a configuration's `queue` section; keys that are absent or not numbers keep
  // their defaults.
  static QueueLimits from_config(const base::json::Value& section);
};

class EventQueue final {
 public:
  explicit EventQueue(QueueLimits limits = {});
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // True when queued; false when capture is suppressed on this thread (nothing is counted),
  // when the event is over the per-event limit, or when it was refused for room.
  bool push(const Value& event) noexcept { return offer(event) == PushOutcome::kQueued; }
  // As push, telling why an event was not queued.
  PushOutcome offer(const Value& event) noexcept;
  // The oldest event, decoded (the bounded copy of what was pushed), or nullopt when empty.
  std::optional<Value> pop();
  // Up to max_size oldest events, oldest first.
  std::vector<Value> pop_batch(std::size_t max_size = 100);

  std::size_t size() const;
  bool is_empty() const { return size() == 0; }
  // Removes every event and returns how many; the counters stay.
  std::size_t clear();

  // Blocks until the queue holds an event, `give_up()` returns true, or `seconds` have passed
  // (<= 0: no wait). True when an event is there. A reader waits here instead of polling: each
  // push wakes it, and wake_waiters() makes it ask `give_up` again at once (set the reader's
  // stop flag first, then wake).
  bool wait_for_event(double seconds, const std::function<bool()>& give_up);
  void wake_waiters();

  // current_size, max_size, queued_bytes, max_bytes, total_pushed, dropped_count, drop_rate.
  base::json::Value get_stats() const;

 private:
  const QueueLimits limits_;
  const std::size_t per_event_limit_;

  mutable std::recursive_mutex mu_;
  std::deque<std::string> events_;   // guarded by mu_
  std::size_t queued_bytes_ = 0;     // guarded by mu_
  std::uint64_t total_pushed_ = 0;   // guarded by mu_
  std::uint64_t dropped_count_ = 0;  // guarded by mu_

  // The number of events, mirrored outside mu_ so a waiter never takes mu_ under wait_mu_ (a
  // push re-entered from inside the queue may notify with mu_ held).
  std::atomic<std::size_t> count_{0};
  std::mutex wait_mu_;
  std::condition_variable changed_;
};

}  // namespace quillmetry
