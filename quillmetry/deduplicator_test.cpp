/*
 * Tests for how repeated exception reports are folded into aggregates, using a manual clock so the
 * time windows can be stepped through without real waiting. Events go in through
 * EnhancedEventQueue::push, and only the first occurrence of a pattern reaches the base queue.
 * Aggregates come out of pop only once the window has passed, or out of flush_all. The tests also
 * cover hashing, settings checks, the pattern limit, events the deduplicator passes through
 * untouched, and the statistics when both stages are present.
 */
#include "quillmetry/deduplicator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quillmetry/encoding.h"
#include "quillmetry/event_queue.h"
#include "quillmetry/pii_scrubber.h"
#include "tests/support/manual_clock.h"

namespace quillmetry {
namespace {

using Json = base::json::Value;
using corvane_test::ManualClock;

// Builds one exception report. `line` changes the single frame and so the pattern, while `pad`
// only lengthens the message, which the signature ignores.
Value report(const std::string& type, int line = 10, const std::string& pad = "") {
  return Value::object({{"event", "exception"},
                        {"func", "load"},
                        {"file", "config.cpp"},
                        {"line", line},
                        {"exception", Value::object({{"type", type}, {"message", "m" + pad}})}});
}

// The members are set up in the order they are declared, so clock_ exists before dedup_ takes its
// address, and base_ and dedup_ exist before queue_ shares them. The queue has no scrubbing stage.
class DeduplicatorTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  std::shared_ptr<EventQueue> base_ = std::make_shared<EventQueue>();
  std::shared_ptr<EventDeduplicator> dedup_ =
      std::make_shared<EventDeduplicator>(DeduplicationSettings{}, &clock_);
  EnhancedEventQueue queue_{base_, dedup_};
};

// With the default settings the window is 900 s. Frequency counts only the two absorbed repeats,
// but time_range runs from the queued first occurrence (t0) to the third one (t0 + 20).
TEST_F(DeduplicatorTest, RepeatsWithinTheWindowLeaveAsOneAggregate) {
  EXPECT_TRUE(queue_.push(report("ConfigError")));
  clock_.advance_seconds(10);
  EXPECT_TRUE(queue_.push(report("ConfigError")));
  clock_.advance_seconds(10);
  EXPECT_TRUE(queue_.push(report("ConfigError")));
  EXPECT_EQ(base_->size(), 1u) << "only the first occurrence is queued";
  EXPECT_EQ(dedup_->get_stats()["events_deduplicated"], 2);

  const Value first = *queue_.pop();
  EXPECT_EQ(*first.find("exception"), *report("ConfigError").find("exception"));
  EXPECT_FALSE(queue_.pop().has_value()) << "the window has not passed";

  // 10 + 10 + 880 = 900 s since the first push, so the aggregate is now ready.
  clock_.advance_seconds(880);  // 900 s after the first
  const auto aggregate = queue_.pop();
  ASSERT_TRUE(aggregate.has_value());
  EXPECT_EQ(*aggregate->find("type"), Value("deduplicated_pattern"));
  EXPECT_EQ(aggregate->find("event"), nullptr);
  const Value& data = *aggregate->find("data");
  EXPECT_EQ(*data.find("frequency"), Value(2));
  EXPECT_EQ(*data.find("sample"), first);
  // The pattern hash is 32 characters; the signature test below also shows it is lower-case hex.
  EXPECT_EQ(data.find("pattern_hash")->as<std::string>().size(), 32u);
  EXPECT_EQ(*data.find("call_stack"),
            Value::list({Value::object({{"func", "load"}, {"file", "config.cpp"}, {"line", 10}})}));
  const double t0 = base::to_seconds(clock_.now_utc()) - 900;
  EXPECT_EQ(*data.find("time_range"), Value::object({{"first", t0}, {"last", t0 + 20}}));
  EXPECT_FALSE(queue_.pop().has_value());
}

// Once the window has passed, a repeat does not open a new window: it comes back as an aggregate
// with frequency 1, and the pattern is removed.
TEST_F(DeduplicatorTest, ALateRepeatIsReplacedByTheAggregate) {
  queue_.push(report("E"));
  (void)queue_.pop();
  clock_.advance_seconds(900);
  EXPECT_TRUE(queue_.push(report("E")));
  const auto aggregate = queue_.pop();
  ASSERT_TRUE(aggregate.has_value());
  EXPECT_EQ(*aggregate->find("data")->find("frequency"), Value(1));
  EXPECT_EQ(dedup_->get_stats()["active_patterns"], 0);
}

TEST_F(DeduplicatorTest, CustomAndOversizedEventsAreNeverDeduplicated) {
  const Value custom = Value::object({{"event", "custom"}, {"n", 1}});
  EXPECT_TRUE(queue_.push(custom));
  EXPECT_TRUE(queue_.push(custom));
  // Over 65536 bytes once encoded, within the enhanced bounds (8 texts of 8192 characters).
  Value big = report("Big");
  // 9 × 8000 = 72000 bytes of padding, over 65536. Each text is under the 8192-character bound, so
  // the bounded copy keeps it whole, and the total is under the base queue's 262144-byte per-event
  // limit.
  for (int i = 0; i < 9; ++i) big.set("pad" + std::to_string(i), std::string(8000, 'x'));
  EXPECT_TRUE(queue_.push(big));
  EXPECT_TRUE(queue_.push(big));
  EXPECT_EQ(base_->size(), 4u);
}

TEST_F(DeduplicatorTest, TheOldestPatternGivesWayAtTheLimit) {
  auto small = std::make_shared<EventDeduplicator>(
      DeduplicationSettings{900000, 900000, 3, 2097152, 65536}, &clock_);
  for (int line = 1; line <= 4; ++line) EXPECT_TRUE(small->process_event(report("E", line)));
  const Json stats = small->get_stats();
  EXPECT_EQ(stats["dropped_patterns"], 1);
  EXPECT_EQ(stats["active_patterns"], 3);
  EXPECT_TRUE(small->process_event(report("E", 1)).has_value()) << "line 1 was forgotten";
  EXPECT_FALSE(small->process_event(report("E", 4)).has_value());
  const auto all = small->flush_all();
  ASSERT_EQ(all.size(), 1u) << "patterns without repeats produce nothing";
  EXPECT_EQ(small->get_stats()["active_patterns"], 0);
  EXPECT_EQ(small->get_stats()["queued_bytes"], 0);
}

// A zero pattern limit and a window of 1e300 ms are both refused. An empty configuration gives the
// defaults.
TEST(Deduplicator, SettingsMustBePositive) {
  EXPECT_THROW(EventDeduplicator(DeduplicationSettings::from_config({{"max_patterns", 0}})),
               std::invalid_argument);
  EXPECT_THROW(EventDeduplicator(DeduplicationSettings::from_config({{"window_size_ms", 1e300}})),
               std::invalid_argument);
  EXPECT_NO_THROW(EventDeduplicator(DeduplicationSettings::from_config(Json::object())));
}

// Two reports that differ only in their message hash the same. A different exception type, or a
// structured traceback in place of the top-level frame, gives a different hash.
TEST(Deduplicator, SignatureUsesFramesAndIgnoresMessages) {
  const Value a = report("E");
  Value b = report("E");
  b.set("exception", Value::object({{"type", "E"}, {"message", "other"}}));
  EXPECT_EQ(pattern_hash(a), pattern_hash(b));
  EXPECT_NE(pattern_hash(a), pattern_hash(report("F")));
  Value with_frames = report("E");
  with_frames.set(
      "exception",
      Value::object(
          {{"type", "E"},
           {"structured_traceback",
            Value::list({Value::object({{"file", "a.cpp"}, {"func", "f"}, {"line", 1}})})}}));
  EXPECT_NE(pattern_hash(a), pattern_hash(with_frames));
  EXPECT_EQ(pattern_hash(a).find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The scrubber runs before the deduplicator. The base queue's counters stay at the top level of
// the statistics, and each stage's counters sit under its own key.
TEST(EnhancedQueue, BothStagesAndTheirStatistics) {
  ManualClock clock;
  auto base = std::make_shared<EventQueue>();
  EnhancedEventQueue queue(base,
                           std::make_shared<EventDeduplicator>(DeduplicationSettings{}, &clock),
                           std::make_shared<PIIScrubber>());
  Value event = report("E");
  event.set("password", "hunter2");
  EXPECT_TRUE(queue.push(event));
  const Value popped = *queue.pop();
  // The replacement records the length of the redacted text: "hunter2" has 7 characters.
  EXPECT_EQ(*popped.find("password"), Value("[REDACTED_len=7]"));
  const Json stats = queue.get_stats();
  EXPECT_EQ(stats["pii_scrubber"]["keys_scrubbed"], 1);
  EXPECT_EQ(stats["deduplicator"]["patterns_created"], 1);
  EXPECT_EQ(stats["total_pushed"], 1);
}

}  // namespace
}  // namespace quillmetry
