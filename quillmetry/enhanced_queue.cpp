/*
 * Carries each pushed event through an optional scrubbing stage and an optional deduplication
 * stage before the base queue, and merges ready aggregates into what pop returns. The queue holds
 * the base queue and both stages through shared_ptr, so callers such as tests can inspect them
 * directly.
 */
#include "quillmetry/enhanced_queue.h"

#include "quillmetry/bounds.h"

namespace quillmetry {

EnhancedEventQueue::EnhancedEventQueue(std::shared_ptr<EventQueue> base,
                                       std::shared_ptr<DeduplicationStage> deduplicator,
                                       std::shared_ptr<ScrubbingStage> scrubber)
    : base_(std::move(base)),
      deduplicator_(std::move(deduplicator)),
      scrubber_(std::move(scrubber)) {}

// The bounded copy lets the stages change the event without touching the caller's value. Scrubbing
// runs before deduplication, so both the pattern and the stored sample see only redacted text. Any
// exception turns into false.
bool EnhancedEventQueue::push(const Value& event) noexcept {
  if (capture_suppressed()) return false;
  try {
    Value copy = bounded_value(event, ENHANCED_MAX_LENGTH, ENHANCED_NODE_BUDGET);
    if (scrubber_) scrubber_->scrub_event(copy);
    if (deduplicator_) {
      std::optional<Value> kept = deduplicator_->process_event(std::move(copy));
      // An absorbed repeat still counts as success, even though nothing was queued.
      if (!kept) return true;
      return base_->push(*kept);
    }
    return base_->push(copy);
  } catch (...) {
    return false;
  }
}

// Queued events come first, and aggregates only fill the room left. For example, with max_items 5
// and 3 queued events, at most 2 aggregates are added.
std::vector<Value> EnhancedEventQueue::pop_batch(std::size_t max_items) {
  std::vector<Value> out = base_->pop_batch(max_items);
  if (out.size() < max_items && deduplicator_) {
    for (auto& aggregate : deduplicator_->flush_ready(max_items - out.size())) {
      out.push_back(std::move(aggregate));
    }
  }
  return out;
}

std::optional<Value> EnhancedEventQueue::pop() {
  std::vector<Value> one = pop_batch(1);
  if (one.empty()) return std::nullopt;
  return std::move(one.front());
}

// Each stage's statistics are nested under its own key inside the base queue's object.
base::json::Value EnhancedEventQueue::get_stats() const {
  base::json::Value stats = base_->get_stats();
  if (deduplicator_) stats["deduplicator"] = deduplicator_->get_stats();
  if (scrubber_) stats["pii_scrubber"] = scrubber_->get_stats();
  return stats;
}

}  // namespace quillmetry
