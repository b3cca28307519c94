/*
 * Exercises EventQueue and QueueLimits only through their public calls, checking each push by
 * reading back pop_batch, pop and the get_stats counters. The tests cover the two overflow
 * strategies, the byte budgets for the whole queue and for a single event, the suppressed-capture
 * scope, how from_config treats missing or out-of-range numbers, and how wait_for_event ends when
 * another thread pushes or calls wake_waiters. Each test builds its own queue, so no state carries
 * over between tests.
 */
#include "quillmetry/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "quillmetry/bounds.h"
#include "quillmetry/encoding.h"

namespace quillmetry {
namespace {

// Equal n yields equal Values, so the expected batches below can be built with the same helper and
// compared directly.
Value event(int n) { return Value::object({{"n", n}}); }

TEST(EventQueue, DropOldestKeepsTheNewest) {
  // Capacity two: the third push evicts event 1 and still returns true. The eviction counts as a
  // drop, so drop_rate is 1 dropped over 3 pushed.
  EventQueue queue(QueueLimits{2, "oldest"});
  EXPECT_TRUE(queue.push(event(1)));
  EXPECT_TRUE(queue.push(event(2)));
  EXPECT_TRUE(queue.push(event(3)));
  EXPECT_EQ(queue.pop_batch(10), (std::vector<Value>{event(2), event(3)}));
  const auto stats = queue.get_stats();
  EXPECT_EQ(stats["total_pushed"], 3);
  EXPECT_EQ(stats["dropped_count"], 1);
  EXPECT_DOUBLE_EQ(stats["drop_rate"].get<double>(), 1.0 / 3.0);
}

TEST(EventQueue, OtherStrategiesRefuseTheNewEvent) {
  // Any strategy other than "oldest" keeps the events already queued and refuses the newcomer,
  // which shows as push returning false and as one drop.
  EventQueue queue(QueueLimits{2, "newest"});
  queue.push(event(1));
  queue.push(event(2));
  EXPECT_FALSE(queue.push(event(3)));
  EXPECT_EQ(queue.pop_batch(10), (std::vector<Value>{event(1), event(2)}));
  EXPECT_EQ(queue.get_stats()["dropped_count"], 1);
}

TEST(EventQueue, ByteLimitDropsAsManyOldEventsAsNeeded) {
  // {"n":1} is 7 bytes; a 20-byte limit holds two of them.
  EventQueue queue(QueueLimits{100, "oldest", 20, 20});
  queue.push(event(1));
  queue.push(event(2));
  // Queued bytes would be 7 + 7 + 18 = 32 > 20. Dropping event 1 leaves 7 + 18 = 25, still over,
  // so event 2 goes too, ending with one event of 18 bytes.
  queue.push(Value::object({{"t", "abcdefghij"}}));  // 18 bytes: both older events must go
  const auto stats = queue.get_stats();
  EXPECT_EQ(stats["current_size"], 1);
  EXPECT_EQ(stats["queued_bytes"], 18);
  EXPECT_EQ(stats["dropped_count"], 2);
}

TEST(EventQueue, OversizedEventIsCountedAsPushedAndDropped) {
  EventQueue queue;
  // The 300000-character text is cut when bounded, so the stored event stays under the default
  // per-event budget.
  EXPECT_TRUE(queue.push(Value::object({{"blob", std::string(300000, 'x')}})))
      << "bounded, it fits";
  // Bounding cuts texts to 8192 characters, so reach the budget with many of them.
  List big;
  for (int i = 0; i < 40; ++i) big.items.emplace_back(std::string(8192, 'x'));
  // 40 × 8192 = 327680 bytes of text exceed the default 262144-byte per-event budget, so push
  // returns false, yet the event is still counted in total_pushed.
  EXPECT_FALSE(queue.push(Value(big)));
  const auto stats = queue.get_stats();
  EXPECT_EQ(stats["current_size"], 1);
  EXPECT_EQ(stats["total_pushed"], 2);
  EXPECT_EQ(stats["dropped_count"], 1);
}

TEST(EventQueue, SuppressedPushChangesNothing) {
  EventQueue queue;
  {
    // While this guard lives, push declines the event and touches no counter.
    SuppressCapture suppress;
    EXPECT_FALSE(queue.push(event(1)));
  }
  const auto stats = queue.get_stats();
  EXPECT_EQ(stats["total_pushed"], 0);
  EXPECT_EQ(stats["current_size"], 0);
}

TEST(EventQueue, PopGivesTheBoundedCopyAndClearKeepsCounters) {
  EventQueue queue;
  queue.push(Value::object({{"tags", Value(Set{{Value("a"), Value("b")}})}, {"n", 1}}));
  queue.push(event(2));
  // pop returns the bounded form, in which the Set has become a List with its items in the same
  // order.
  EXPECT_EQ(queue.pop(), Value::object({{"tags", Value::list({"a", "b"})}, {"n", 1}}));
  // clear returns how many events it removed, one here, and zeroes queued_bytes while total_pushed
  // keeps its value.
  EXPECT_EQ(queue.clear(), 1u);
  EXPECT_TRUE(queue.is_empty());
  EXPECT_FALSE(queue.pop().has_value());
  const auto stats = queue.get_stats();
  EXPECT_EQ(stats["queued_bytes"], 0);
  EXPECT_EQ(stats["total_pushed"], 2);
  std::vector<std::string> keys;
  for (const auto& [k, v] : stats.items()) keys.push_back(k);
  // get_stats keeps its keys in this fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"current_size", "max_size", "queued_bytes", "max_bytes",
                                            "total_pushed", "dropped_count", "drop_rate"}));
}

TEST(EventQueue, LimitsMustBePositive) {
  // Each entry breaks one limit: a zero maxsize, a negative max_bytes, a zero max_event_bytes.
  const QueueLimits bad[] = {{0, "oldest"}, {10, "oldest", -1}, {10, "oldest", 100, 0}};
  for (const auto& limits : bad) {
    try {
      EventQueue queue(limits);
      FAIL() << "accepted " << limits.maxsize << "/" << limits.max_bytes << "/"
             << limits.max_event_bytes;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Queue limits must be positive");
    }
  }
  const auto limits =
      QueueLimits::from_config(base::json::Value{{"maxsize", 5}, {"drop_strategy", "newest"}});
  EXPECT_EQ(limits.maxsize, 5);
  EXPECT_EQ(limits.drop_strategy, "newest");
  EXPECT_EQ(limits.max_bytes, 8388608);
}

TEST(QueueLimits, NumbersOutsideTheIntegerRangeKeepTheDefaults) {
  // Each value lies outside the integer range: ±1e300, 9.3e18 just above the signed 64-bit
  // maximum, infinity, and the unsigned 64-bit maximum. All three limits fall back to their
  // defaults.
  const base::json::Value bad[] = {1e300, -1e300, 9.3e18, std::numeric_limits<double>::infinity(),
                                   18446744073709551615ULL};
  for (const auto& value : bad) {
    const QueueLimits limits = QueueLimits::from_config(
        {{"maxsize", value}, {"max_bytes", value}, {"max_event_bytes", value}});
    EXPECT_EQ(limits.maxsize, 10000) << value.dump();
    EXPECT_EQ(limits.max_bytes, 8388608) << value.dump();
    EXPECT_EQ(limits.max_event_bytes, 262144) << value.dump();
    EXPECT_NO_THROW(EventQueue{limits});
  }
  // An in-range fraction is truncated toward zero.
  EXPECT_EQ(QueueLimits::from_config({{"maxsize", 12.7}}).maxsize, 12);
}

TEST(EventQueue, WaitForEventEndsOnPushOrOnWake) {
  EventQueue queue;
  // A zero timeout on an empty queue returns false at once.
  EXPECT_FALSE(queue.wait_for_event(0.0, [] { return false; }));

  std::thread pusher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.push(event(1));
  });
  auto started = std::chrono::steady_clock::now();
  // Returns true once the other thread's push lands. The 10-second bound shows it did not wait out
  // the full 30 seconds.
  EXPECT_TRUE(queue.wait_for_event(30.0, [] { return false; }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  pusher.join();
  queue.clear();

  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.store(true);
    queue.wake_waiters();
  });
  started = std::chrono::steady_clock::now();
  // wake_waiters makes the waiter recheck the stop predicate, which now holds, so it returns false
  // well before the timeout.
  EXPECT_FALSE(queue.wait_for_event(30.0, [&] { return stop.load(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  stopper.join();
}

}  // namespace
}  // namespace quillmetry
