// enhanced_queue.h
//
// EnhancedEventQueue: the road of exception reports into the base queue and of every event out
// of it to the sender. A push makes the bounded copy (8192 characters, 8192 nodes), lets the
// optional scrubbing stage redact it and the optional de-duplication stage absorb repeats, and
// queues what is left; a pop takes from the base queue and, when that runs short, adds the
// de-duplication stage's ready aggregates. Without stages it is a bounding pass-through.
// Thread safety: as the base queue; the stages lock themselves. Failure: push never throws.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/json.h"
#include "quillmetry/event_queue.h"
#include "quillmetry/value.h"

namespace quillmetry {

inline constexpr std::size_t ENHANCED_MAX_LENGTH = 8192;
inline constexpr long ENHANCED_NODE_BUDGET = 8192;

// Redacts sensitive values of an event in place.
class ScrubbingStage {
 public:
  virtual ~ScrubbingStage() = default;
  virtual void scrub_event(Value& event) = 0;
  virtual base::json::Value get_stats() const = 0;
};

// Folds repeated reports into aggregates.
class DeduplicationStage {
 public:
  virtual ~DeduplicationStage() = default;
  // The event to queue (possibly an aggregate), or nullopt when it was absorbed.
  virtual std::optional<Value> process_event(Value event) = 0;
  // Aggregates whose window has passed, at most max_items.
  virtual std::vector<Value> flush_ready(std::size_t max_items) = 0;
  virtual base::json::Value get_stats() const = 0;
};

class EnhancedEventQueue final {
 public:
  EnhancedEventQueue(std::shared_ptr<EventQueue> base,
                     std::shared_ptr<DeduplicationStage> deduplicator = nullptr,
                     std::shared_ptr<ScrubbingStage> scrubber = nullptr);

  // True when queued or absorbed; false when capture is suppressed or the base queue refused it.
  bool push(const Value& event) noexcept;
  std::vector<Value> pop_batch(std::size_t max_items);
  // One event, as the sender takes them.
  std::optional<Value> pop();
  // The base queue's wait for a pushed event (see EventQueue::wait_for_event). Aggregates that
  // become ready wake nobody: a reader waits with a deadline and pops again.
  bool wait_for_event(double seconds, const std::function<bool()>& give_up) {
    return base_->wait_for_event(seconds, give_up);
  }
  void wake_waiters() { base_->wake_waiters(); }
  // The base queue's statistics, plus `deduplicator` and `pii_scrubber` when those exist.
  base::json::Value get_stats() const;

  const std::shared_ptr<EventQueue>& base_queue() const { return base_; }

 private:
  std::shared_ptr<EventQueue> base_;
  std::shared_ptr<DeduplicationStage> deduplicator_;
  std::shared_ptr<ScrubbingStage> scrubber_;
};

}  // namespace quillmetry
