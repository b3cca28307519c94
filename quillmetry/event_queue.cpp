/*
 * Holds pending events as encoded strings in a deque, with counters, behind a re-entrant mutex.
 * offer encodes first, counts, evicts or refuses when full, and then wakes waiters. pop decodes on
 * the way out. Waiting uses its own mutex and an atomic copy of the count, so wait_for_event never
 * touches the main lock.
 */
#include "quillmetry/event_queue.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "quillmetry/bounds.h"
#include "quillmetry/config.h"
#include "quillmetry/encoding.h"

namespace quillmetry {
namespace {

// Falls back when the section is not an object, when the key is missing, or when config_integer
// returns no value.
long long integer_or(const base::json::Value& section, const char* key, long long fallback) {
  if (!section.is_object()) return fallback;
  const auto it = section.find(key);
  if (it == section.end()) return fallback;
  return config_integer(*it).value_or(fallback);
}

}  // namespace

const char* push_outcome_text(PushOutcome outcome) noexcept {
  switch (outcome) {
    case PushOutcome::kQueued:
      return "queued";
    case PushOutcome::kSuppressed:
      return "capture is suppressed on this thread";
    case PushOutcome::kOversized:
      return "the event is over the per-event size limit";
    case PushOutcome::kNoRoom:
      return "the queue is full";
    case PushOutcome::kFailed:
      return "the event could not be encoded";
  }
  return "unknown";
}

// Only reads the values; construction is what refuses ones that are not positive. drop_strategy is
// taken only when it is a string.
QueueLimits QueueLimits::from_config(const base::json::Value& section) {
  QueueLimits limits;
  limits.maxsize = integer_or(section, "maxsize", limits.maxsize);
  limits.max_bytes = integer_or(section, "max_bytes", limits.max_bytes);
  limits.max_event_bytes = integer_or(section, "max_event_bytes", limits.max_event_bytes);
  if (section.is_object()) {
    const auto it = section.find("drop_strategy");
    if (it != section.end() && it->is_string()) limits.drop_strategy = it->get<std::string>();
  }
  return limits;
}

// The per-event limit is the smaller of the two byte limits, floored at 0. For example,
// max_event_bytes 262144 and max_bytes 100000 give 100000. Because of this, one event can always
// fit in an empty queue.
EventQueue::EventQueue(QueueLimits limits)
    : limits_(std::move(limits)),
      per_event_limit_(static_cast<std::size_t>(
          std::max<long long>(0, std::min(limits_.max_event_bytes, limits_.max_bytes)))) {
  if (limits_.maxsize <= 0 || limits_.max_bytes <= 0 || limits_.max_event_bytes <= 0) {
    throw std::invalid_argument("Queue limits must be positive");
  }
}

// Encoding runs before the lock is taken, so a slow or oversized event never blocks other threads.
// Both dropped outcomes count toward total_pushed as well.
PushOutcome EventQueue::offer(const Value& event) noexcept {
  if (capture_suppressed()) return PushOutcome::kSuppressed;
  try {
    std::string encoded;
    try {
      encoded = encode_event(event, per_event_limit_);
    } catch (const OversizedEvent&) {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      ++total_pushed_;
      ++dropped_count_;
      return PushOutcome::kOversized;
    }
    std::unique_lock<std::recursive_mutex> lock(mu_);
    ++total_pushed_;
    const auto max_count = static_cast<std::size_t>(limits_.maxsize);
    const auto max_bytes = static_cast<std::size_t>(limits_.max_bytes);
    // Each eviction counts once as dropped. For example, with maxsize 2 and two events queued
    // under "oldest", one old event goes and the new one is queued. Under any other strategy the
    // new event is refused and counted once. Because the per-event limit is at most max_bytes, an
    // empty queue always ends the loop.
    while (events_.size() >= max_count || queued_bytes_ + encoded.size() > max_bytes) {
      ++dropped_count_;
      if (limits_.drop_strategy != "oldest" || events_.empty()) return PushOutcome::kNoRoom;
      queued_bytes_ -= events_.front().size();
      events_.pop_front();
      count_.store(events_.size());
    }
    queued_bytes_ += encoded.size();
    events_.push_back(std::move(encoded));
    count_.store(events_.size());
    // mu_ is released before waking, so the wake, which takes wait_mu_, never happens with mu_
    // held on this path.
    lock.unlock();
  } catch (...) {
    // Out of memory while encoding: the host goes on, the event is lost.
    return PushOutcome::kFailed;
  }
  wake_waiters();
  return PushOutcome::kQueued;
}

// The predicate reads the atomic count instead of locking mu_. A `seconds` value of zero, a
// negative value or NaN fails `seconds > 0`, so the count is checked at once without waiting.
bool EventQueue::wait_for_event(double seconds, const std::function<bool()>& give_up) {
  const auto ready = [this] { return count_.load() > 0; };
  std::unique_lock<std::mutex> lock(wait_mu_);
  if (!(seconds > 0)) return ready();
  // The clock counts nanoseconds in 64 bits: a longer wait would overflow the conversion.
  constexpr double kMaxWaitSeconds = 86400.0;
  changed_.wait_for(lock, std::chrono::duration<double>(std::min(seconds, kMaxWaitSeconds)),
                    [&] { return ready() || give_up(); });
  return ready();
}

void EventQueue::wake_waiters() {
  // Taking the lock orders this after a waiter's check, so a wake-up is never lost between the
  // check and the wait.
  { std::lock_guard<std::mutex> lock(wait_mu_); }
  changed_.notify_all();
}

// The event is removed under the lock but decoded after the lock is released.
std::optional<Value> EventQueue::pop() {
  std::string encoded;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (events_.empty()) return std::nullopt;
    encoded = std::move(events_.front());
    events_.pop_front();
    count_.store(events_.size());
    queued_bytes_ -= encoded.size();
  }
  return decode_event(encoded);
}

// Unlike pop, this decodes while holding the lock, so the whole batch is taken in one step.
std::vector<Value> EventQueue::pop_batch(std::size_t max_size) {
  std::vector<Value> out;
  std::lock_guard<std::recursive_mutex> lock(mu_);
  while (out.size() < max_size && !events_.empty()) {
    std::string encoded = std::move(events_.front());
    events_.pop_front();
    count_.store(events_.size());
    queued_bytes_ -= encoded.size();
    out.push_back(decode_event(encoded));
  }
  return out;
}

std::size_t EventQueue::size() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return events_.size();
}

std::size_t EventQueue::clear() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const std::size_t n = events_.size();
  events_.clear();
  count_.store(0);
  queued_bytes_ = 0;
  return n;
}

// The denominator is at least 1, so a fresh queue reports 0 rather than dividing by zero. For
// example, 3 dropped out of 12 pushed gives 0.25.
base::json::Value EventQueue::get_stats() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  base::json::Value stats = base::json::Value::object();
  stats["current_size"] = events_.size();
  stats["max_size"] = limits_.maxsize;
  stats["queued_bytes"] = queued_bytes_;
  stats["max_bytes"] = limits_.max_bytes;
  stats["total_pushed"] = total_pushed_;
  stats["dropped_count"] = dropped_count_;
  stats["drop_rate"] = static_cast<double>(dropped_count_) /
                       static_cast<double>(std::max<std::uint64_t>(1, total_pushed_));
  return stats;
}

}  // namespace quillmetry
