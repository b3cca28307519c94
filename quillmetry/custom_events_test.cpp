/*
 * Tests the breadcrumb ring, the custom event tracker and the context helpers against an
 * EventQueue and a ManualClock. TrackerTest gives each test its own queue, breadcrumb tracker and
 * tracker; events() drains the queue so each check sees only what was just pushed. A table-driven
 * test runs every tracker operation in turn and checks the event name, data, calling function and
 * breadcrumbs, then the counters summed over all cases. The other tests cover key order and
 * context, a Timer ended by an exception, nested context scopes and their visibility from another
 * thread, and trace header injection and extraction.
 */
#include "quillmetry/custom_events.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quillmetry/breadcrumbs.h"
#include "quillmetry/context.h"
#include "tests/support/manual_clock.h"

namespace quillmetry {
namespace {

using corvane_test::ManualClock;

// Returns the keys in stored order. The map is assumed to have string keys; as<> is not guarded.
std::vector<std::string> keys_of(const Value& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map.as<Map>().entries) out.push_back(k.as<std::string>());
  return out;
}

TEST(BreadcrumbTracker, RingKeepsTheNewestOldestFirst) {
  ManualClock clock;
  // The ring holds 100 entries, set by the constructor argument.
  BreadcrumbTracker crumbs(100, &clock);
  // Adding 101 entries to a 100-entry ring drops m1, so the oldest left is m2.
  for (int i = 1; i <= 101; ++i) crumbs.add_breadcrumb("m" + std::to_string(i));
  const auto all = crumbs.get_breadcrumbs();
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(*all.front().find("message"), Value("m2")) << "the 101st dropped the first";
  // The newest 50 come oldest first: m52 to m101.
  const auto last50 = crumbs.get_breadcrumbs(50);
  ASSERT_EQ(last50.size(), 50u);
  EXPECT_EQ(*last50.front().find("message"), Value("m52"));
  EXPECT_EQ(*last50.back().find("message"), Value("m101"));
  // Zero and negative counts both return nothing.
  EXPECT_TRUE(crumbs.get_breadcrumbs(0).empty());
  EXPECT_TRUE(crumbs.get_breadcrumbs(-3).empty());
  // A breadcrumb without data has exactly these four keys, in this order.
  EXPECT_EQ(keys_of(all.back()),
            (std::vector<std::string>{"timestamp", "message", "category", "level"}))
      << "no data key for empty data";
  crumbs.add_breadcrumb("with data", "http", "warning", Value::object({{"url", "/x"}}));
  // The timestamp is the manual clock's reading in seconds, which the test can predict.
  EXPECT_EQ(crumbs.get_breadcrumbs(1)[0],
            Value::object({{"timestamp", base::to_seconds(clock.now_utc())},
                           {"message", "with data"},
                           {"category", "http"},
                           {"level", "warning"},
                           {"data", Value::object({{"url", "/x"}})}}));
  // attach_to_event adds only 20 breadcrumbs, although 100 are stored.
  Value event{Map{}};
  crumbs.attach_to_event(event);
  EXPECT_EQ(event.find("breadcrumbs")->as<List>().items.size(), 20u);
  // After clear, attach_to_event leaves the event with no "breadcrumbs" key at all, not an empty
  // list.
  crumbs.clear();
  Value untouched{Map{}};
  crumbs.attach_to_event(untouched);
  EXPECT_EQ(untouched.find("breadcrumbs"), nullptr);
}

class TrackerTest : public ::testing::Test {
 protected:
  // Each case pushes at most one event, so draining 100 empties the queue between checks.
  std::vector<Value> events() { return queue_->pop_batch(100); }

  ManualClock clock_;
  std::shared_ptr<EventQueue> queue_ = std::make_shared<EventQueue>();
  std::shared_ptr<BreadcrumbTracker> crumbs_ = std::make_shared<BreadcrumbTracker>(100, &clock_);
  std::shared_ptr<CustomEventTracker> tracker_ =
      std::make_shared<CustomEventTracker>(queue_, crumbs_, &clock_);
};

TEST_F(TrackerTest, DerivedEventsAndTheirBreadcrumbs) {
  struct Case {
    const char* name;
    std::function<void(CustomEventTracker&)> record;
    const char* event_name;
    Value data;
    const char* func;
    std::vector<std::string> breadcrumbs;
  };
  // An empty func means the function is not checked. track_event is called straight from a lambda,
  // whose function name depends on the compiler.
  const Case cases[] = {
      {"event",
       [](auto& t) {
         t.track_event("signup", Value::object({{"plan", "pro"}}), "warning");
       },
       "signup",
       Value::object({{"plan", "pro"}}),
       "",
       {"signup"}},
      {"metric",
       [](auto& t) {
         t.track_metric("load", Value(1.5), "s", Value::object({{"k", "v"}}));
       },
       "metric:load",
       Value::object({{"value", 1.5}, {"unit", "s"}, {"tags", Value::object({{"k", "v"}})}}),
       "track_metric",
       {}},
      {"counter",
       [](auto& t) { t.increment_counter("hits"); },
       "metric:counter:hits",
       Value::object({{"value", 1}, {"unit", "count"}}),
       "track_metric",
       {}},
      {"timing",
       [](auto& t) { t.track_timing("save", 12.5); },
       "metric:timing:save",
       Value::object({{"value", 12.5}, {"unit", "ms"}}),
       "track_metric",
       {}},
      {"feature",
       [](auto& t) {
         t.mark_feature_usage("export", Value::object({{"format", "csv"}}));
       },
       "feature_usage",
       Value::object({{"feature", "export"}, {"format", "csv"}}),
       "mark_feature_usage",
       {"feature_usage"}},
      {"action",
       [](auto& t) {
         t.mark_user_action("click", "save", Value::object({{"n", 1}}));
       },
       "user_action",
       Value::object({{"action", "click"}, {"target", "save"}, {"n", 1}}),
       "mark_user_action",
       {"user_action", "click on save"}},
      {"action alone",
       [](auto& t) { t.mark_user_action("scroll"); },
       "user_action",
       Value::object({{"action", "scroll"}}),
       "mark_user_action",
       {"user_action", "scroll"}},
  };
  for (const auto& c : cases) {
    // Only the breadcrumbs are cleared for each case; the tracker's counters keep adding up for
    // the final get_stats check.
    crumbs_->clear();
    c.record(*tracker_);
    const auto out = events();
    ASSERT_EQ(out.size(), 1u) << c.name;
    const Value& e = out[0];
    EXPECT_EQ(*e.find("custom_event_name"), Value(c.event_name)) << c.name;
    EXPECT_EQ(*e.find("custom_data"), c.data) << c.name;
    if (*c.func != 0) {
      EXPECT_EQ(*e.find("func"), Value(c.func)) << c.name;
    }
    std::vector<std::string> messages;
    for (const auto& b : crumbs_->get_breadcrumbs())
      messages.push_back(b.find("message")->as<std::string>());
    EXPECT_EQ(messages, c.breadcrumbs) << c.name;
  }
  // 7 cases give 7 events. Metrics are 3 because counter and timing also go through track_metric.
  // Breadcrumbs are 4 (event, feature and one per action case), because the extra "user"
  // breadcrumb of mark_user_action is not counted.
  EXPECT_EQ(tracker_->get_stats(),
            (base::json::Value{{"custom_events", 7}, {"metrics", 3}, {"breadcrumbs", 4}}));
}

TEST_F(TrackerTest, EventKeysAndContext) {
  tracker_->track_event("plain");
  {
    ContextScope scope(Value::object({{"user_id", 7}}));
    tracker_->track_event("scoped");
  }
  const auto out = events();
  ASSERT_EQ(out.size(), 2u);
  // With no context in effect, no "context" key is added, and the keys keep this insertion order.
  EXPECT_EQ(keys_of(out[0]),
            (std::vector<std::string>{"ts", "pid", "thread", "event", "func", "file", "file_path",
                                      "line", "custom_event_name", "custom_level", "custom_data"}));
  EXPECT_EQ(*out[0].find("custom_data"), Value(Map{}));
  // __builtin_FILE may give a full path; "file" keeps only its basename.
  EXPECT_EQ(*out[0].find("file"), Value("custom_events_test.cpp"));
  const Value* context = out[1].find("context");
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(*context->find("user_id"), Value(7));
  // The scope was given only user_id, yet the context carries a 36-character request_id.
  EXPECT_EQ(context->find("request_id")->as<std::string>().size(), 36u);
}

TEST_F(TrackerTest, TimerEndedByAnExceptionStillRecords) {
  // The Timer's destructor runs while the exception unwinds, and the exception still reaches
  // EXPECT_THROW unchanged.
  EXPECT_THROW(
      {
        Timer timer(tracker_, "risky", Value::object({{"step", "a"}}));
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  const auto out = events();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(*out[0].find("custom_event_name"), Value("metric:timing:risky"));
  const Value& data = *out[0].find("custom_data");
  // The actual duration varies, so only its type and the unit are checked.
  EXPECT_TRUE(data.find("value")->is<double>());
  EXPECT_EQ(*data.find("unit"), Value("ms"));
}

TEST(ContextScopes, ScopesReplaceAndRestore) {
  Context::clear_global();
  add_context("app", "corvane");
  Context::set_thread("worker", 1);
  EXPECT_EQ(Context::get_current(), Value::object({{"app", "corvane"}, {"worker", 1}}));
  {
    // The scope's "app" overrides the global value, and the thread-level "worker" is still merged
    // in.
    ContextScope outer(Value::object({{"trace_id", "t-1"}, {"app", "scoped"}}));
    EXPECT_EQ(Context::get_current(),
              Value::object({{"app", "scoped"}, {"worker", 1}, {"trace_id", "t-1"}}));
    {
      // An empty ContextScope hides the outer scope's keys instead of inheriting them.
      ContextScope inner;
      const Value current = Context::get_current();
      EXPECT_EQ(current.find("trace_id"), nullptr) << "the outer scope is hidden";
      EXPECT_EQ(current.find("request_id")->as<std::string>().size(), 36u);
    }
    // Once the inner scope has ended, the outer scope's trace_id is visible again.
    EXPECT_EQ(get_or_create_trace_id(), "t-1");
  }
  EXPECT_EQ(Context::get_current().find("trace_id"), nullptr);
  // Another thread sees the global "app" but not this thread's "worker".
  std::thread other([] { EXPECT_EQ(Context::get_current(), Value::object({{"app", "corvane"}})); });
  other.join();
  Context::clear_thread();
  clear_context();
  EXPECT_EQ(Context::get_current(), Value(Map{}));
  // With no trace_id in effect, a new 36-character id is created.
  EXPECT_EQ(get_or_create_trace_id().size(), 36u);
}

TEST(ContextHeaders, InjectAndExtractUseTheExactNames) {
  base::http::Headers headers;
  {
    ContextScope scope(Value::object({{"request_id", "r-9"}}));
    // With only request_id set, it is sent as the trace ID header.
    inject_to_headers(headers);
  }
  EXPECT_EQ(headers, (base::http::Headers{{"X-Quillmetry-Trace-ID", "r-9"}}));
  {
    ContextScope scope(Value::object({{"trace_id", "t"}, {"request_id", "r"}, {"user_id", 42}}));
    // trace_id wins over request_id for the trace header, and user_id 42 is sent as the text "42".
    inject_to_headers(headers);
  }
  EXPECT_EQ(headers,
            (base::http::Headers{{"X-Quillmetry-Trace-ID", "t"}, {"X-Quillmetry-User-ID", "42"}}));
  // Header names must match exactly: the lower-case trace header is ignored, and only the user ID
  // is read back.
  EXPECT_EQ(
      extract_from_headers({{"x-quillmetry-trace-id", "lower"}, {"X-Quillmetry-User-ID", "u"}}),
      Value::object({{"user_id", "u"}}));
  const std::string id = generate_trace_id();
  EXPECT_EQ(id.size(), 36u);
  // Index 14 holds the version digit of the version-4 UUID layout.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, generate_trace_id());
}

}  // namespace
}  // namespace quillmetry
