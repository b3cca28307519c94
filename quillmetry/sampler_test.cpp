/*
 * Tests the sampler as the tracing path drives it: environment names and rates, the first-match
 * order of classification, the exact capture sequences of the counter, statistics, pattern
 * updates, decisions made while settings change, remote polling on a manual clock, and the
 * TracingSampling wrapper. Each test pins ENV through ScopedEnv because the sampler reads it when
 * built, and most build a fresh sampler so its counter starts at zero.
 */
#include "quillmetry/sampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/manual_clock.h"
#include "tests/support/scoped_env.h"

namespace quillmetry {
namespace {

using Json = base::json::Value;
using corvane_test::ManualClock;
using corvane_test::ScopedEnv;

// A plain call in application code that no pattern touches: sample priority.
SamplingEvent plain_call() {
  // The full path and the qualified name are matched by no default pattern, so this event
  // classifies SAMPLE and each decision on it advances the counter (except at rate 1.0).
  return SamplingEvent{"call", "corvane::Widget::render", "/home/dev/src/app/widget.cpp"};
}

// The indices (1-based) of the captured events among the first `n` sample-priority events.
std::vector<int> captured_indices(StrategicSampler& sampler, int n) {
  // Indices match counter values only when the sampler has counted nothing before this call;
  // otherwise they are shifted.
  std::vector<int> out;
  for (int i = 1; i <= n; ++i) {
    if (sampler.should_capture_event(plain_call())) out.push_back(i);
  }
  return out;
}

// The expected captures for a rate of 1/step, e.g. every(4, 12) gives {4, 8, 12}.
std::vector<int> every(int step, int n) {
  std::vector<int> out;
  for (int i = step; i <= n; i += step) out.push_back(i);
  return out;
}

TEST(StrategicSamplerEnvironment, NamesMapToTypesAndRates) {
  struct Case {
    std::optional<std::string> env_var;
    Json config;
    std::string environment;
    double rate;
  };
  const std::vector<Case> cases = {
      {std::nullopt, nullptr, "development", 1.0},
      {"PROD", nullptr, "production", 0.1},
      {"Live", nullptr, "production", 0.1},
      {"qa", nullptr, "development", 1.0},
      {"stage", nullptr, "staging", 0.5},
      {"test", nullptr, "staging", 0.5},
      {"enterprise", nullptr, "high_scale", 0.01},
      {"", nullptr, "development", 1.0},
      // The setting wins over the variable.
      {"prod", Json{{"environment", "Scale"}}, "high_scale", 0.01},
      {"prod", Json{{"environment", "local"}}, "development", 1.0},
  };
  for (const auto& c : cases) {
    // Set inside the loop so each sampler is built with this case's variable; nullopt unsets it,
    // and the scope restores it at the end of the iteration.
    ScopedEnv env("ENV", c.env_var);
    StrategicSampler sampler(c.config);
    const Json stats = sampler.get_sampling_stats();
    EXPECT_EQ(stats["environment"], c.environment) << c.env_var.value_or("<unset>");
    EXPECT_EQ(stats["sampling_rate"], c.rate) << c.env_var.value_or("<unset>");
  }
}

TEST(StrategicSamplerClassify, FirstMatchWins) {
  ScopedEnv env("ENV", std::nullopt);
  StrategicSampler sampler(Json{{"always_patterns", {"Ledger"}}, {"never_patterns", {"vendor/"}}});
  struct Case {
    SamplingEvent event;
    EventPriority expected;
    const char* why;
  };
  SamplingEvent marked = plain_call();
  StrategicSampler::mark_custom_event(marked);
  SamplingEvent security = plain_call();
  StrategicSampler::mark_security_event(security);
  SamplingEvent critical = plain_call();
  StrategicSampler::mark_business_critical(critical);
  // Order matters in these cases: the exception event with a /usr/lib path shows the exception
  // check running before any never-pattern. 100.0 ms is not above the threshold of 100. The
  // configured "Ledger" matches post_ledger only because configured patterns are lower-cased like
  // the text.
  const std::vector<Case> cases = {
      {plain_call(), EventPriority::SAMPLE, "plain application call"},
      {{"exception", "render", "/usr/lib/libfoo.so"}, EventPriority::ALWAYS, "exception event"},
      {{"call", "test_x", "/src/a_test.cpp", std::nullopt, true},
       EventPriority::ALWAYS,
       "carries an exception"},
      {{"return", "render", "/src/app/widget.cpp", 150.0}, EventPriority::ALWAYS, "slow call"},
      {{"return", "render", "/src/app/widget.cpp", 100.0},
       EventPriority::SAMPLE,
       "exactly the threshold"},
      {{"return", "handle_error", "/usr/lib/x86_64-linux-gnu/libfoo.so"},
       EventPriority::NEVER,
       "system library folder beats error"},
      {{"call", "render_error", "/usr/include/c++/12/bits/stl_vector.h"},
       EventPriority::NEVER,
       "system header folder"},
      {{"call", "main", "/work/build/dev/CMakeFiles/app.dir/main.cpp"},
       EventPriority::NEVER,
       "build tree, any case"},
      {{"call", "test_payment", "/src/app/billing.cpp"},
       EventPriority::NEVER,
       "never before always"},
      {{"call", "process_payment", "/src/app/billing.cpp"},
       EventPriority::ALWAYS,
       "always pattern"},
      {{"call", "render", "/src/app/orders.cpp"}, EventPriority::ALWAYS, "pattern in the path"},
      {{"call", "CheckAUTH", "/src/app/gate.cpp"}, EventPriority::ALWAYS, "upper case folded"},
      {{"call", "boost::asio::detail::scheduler::run", "/src/app/io.cpp"},
       EventPriority::NEVER,
       "library namespace"},
      {{"call", "on_occasion", "/src/app/calendar.cpp"},
       EventPriority::SAMPLE,
       "a word that only contains a library name"},
      {{"call", "post_ledger", "/src/app/books.cpp"},
       EventPriority::ALWAYS,
       "configured pattern, lower-cased"},
      {{"call", "render", "/src/vendor/widget.cpp"}, EventPriority::NEVER, "configured never"},
      {marked, EventPriority::ALWAYS, "custom mark"},
      {security, EventPriority::ALWAYS, "security mark"},
      {critical, EventPriority::ALWAYS, "business-critical mark"},
  };
  // The second round answers from the verdicts cached in the first.
  for (int round = 0; round < 2; ++round) {
    // The second round repeats every case so the verdicts cached per (file, function) in the first
    // round must give the same answers.
    for (const auto& c : cases) {
      EXPECT_EQ(priority_name(sampler.classify_event_priority(c.event)), priority_name(c.expected))
          << c.why << " (round " << round << ")";
    }
  }
}

TEST(StrategicSamplerDecision, RatesTakeExactDecimalSequences) {
  ScopedEnv env("ENV", "production");
  struct Case {
    double rate;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {0.5, every(2, 1000)},
      {0.25, every(4, 1000)},
      {0.1, every(10, 1000)},
      {0.01, every(100, 1000)},
      {0.2, every(5, 1000)},
      {1.0, every(1, 1000)},
      {0.0, {}},
      {-1.0, {}},
  };
  for (const auto& c : cases) {
    // "prod" reaches production through the environment-name table. With rate 0.25 the n-th event
    // is taken when (n * 0.25) mod 1 < 0.25: n = 1 gives 0.25, not taken; n = 4 gives 0, taken. A
    // negative rate takes nothing, like 0.0.
    StrategicSampler sampler(Json{{"custom_sampling_rates", {{"prod", c.rate}}}});
    EXPECT_EQ(captured_indices(sampler, 1000), c.expected) << "rate " << c.rate;
  }
}

TEST(StrategicSamplerDecision, OnlySampledEventsAreCounted) {
  ScopedEnv env("ENV", "prod");
  StrategicSampler sampler;
  // ALWAYS and NEVER events, here an exception and a test_ function, decide without touching the
  // counter, so it still reads 0 afterwards.
  EXPECT_TRUE(sampler.should_capture_event({"exception", "render", "/src/app/widget.cpp"}));
  EXPECT_FALSE(sampler.should_capture_event({"call", "test_render", "/src/app/widget.cpp"}));
  EXPECT_EQ(sampler.get_sampling_stats()["sample_counter"], 0);
  // Production's default rate 0.1 over a fresh counter takes exactly the 10th, 20th and 30th.
  EXPECT_EQ(captured_indices(sampler, 30), (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(sampler.get_sampling_stats()["sample_counter"], 30);

  // A rate of 1.0 captures without counting.
  StrategicSampler dev(Json{{"environment", "dev"}});
  // Development's rate 1.0 takes all five while the counter stays 0.
  EXPECT_EQ(captured_indices(dev, 5).size(), 5u);
  EXPECT_EQ(dev.get_sampling_stats()["sample_counter"], 0);
}

TEST(StrategicSamplerStats, ReportsSettingsAndCaptureRules) {
  ScopedEnv env("ENV", std::nullopt);
  StrategicSampler sampler(Json{
      {"environment", "staging"},
      {"slow_function_threshold_ms", 250},
      // Rate keys go through the environment-name table; unknown names change nothing.
      {"custom_sampling_rates", {{"stage", 0.3}, {"qa", 0.9}, {"production", "x"}}},
      {"custom_capture_rules", {{"always", {"payments", "errors"}}, {"never", {"health_checks"}}}},
  });
  // Configured capture rules are appended to the default lists once each: "errors" is already
  // under always, so only "payments" is added. The integer threshold 250 is reported as 250.0.
  const Json expected = Json::parse(R"({
    "environment": "staging", "sampling_rate": 0.3, "sample_counter": 0,
    "slow_function_threshold_ms": 250.0,
    "capture_rules": {
      "always": ["exceptions", "slow_functions", "custom_events", "errors", "security_events",
                 "business_critical", "payments"],
      "sample": ["normal_function_calls", "api_calls", "database_queries", "user_interactions"],
      "never": ["framework_internals", "library_calls", "system_calls", "logging_calls",
                "test_framework", "health_checks"]}})");
  EXPECT_EQ(sampler.get_sampling_stats(), expected);
}

TEST(StrategicSamplerUpdate, AppliesPresentKeysAndOnlyAddsPatterns) {
  ScopedEnv env("ENV", std::nullopt);
  StrategicSampler sampler;
  const SamplingEvent invoice{"call", "render_invoice", "/src/app/invoice.cpp", 150.0};
  EXPECT_EQ(sampler.classify_event_priority(invoice), EventPriority::ALWAYS);

  // The key "sampling_rate" is not among the applied keys and has no effect. Raising the threshold
  // to 200 makes the 150 ms call no longer slow, so the new never-pattern "invoice" decides it.
  sampler.update_config(Json{{"environment", "prod"},
                             {"slow_function_threshold_ms", 200},
                             {"never_patterns", {"", "invoice"}},
                             {"sampling_rate", 0.0}});
  EXPECT_EQ(sampler.classify_event_priority(invoice), EventPriority::NEVER);
  // The empty pattern was refused: other events still sample.
  EXPECT_EQ(sampler.classify_event_priority(plain_call()), EventPriority::SAMPLE);
  EXPECT_EQ(sampler.get_sampling_stats()["environment"], "production");
  EXPECT_EQ(sampler.get_sampling_stats()["slow_function_threshold_ms"], 200.0);

  // Patterns are never removed; the defaults stay.
  sampler.update_config(Json{{"never_patterns", Json::array()}, {"always_patterns", {"render"}}});
  EXPECT_EQ(sampler.classify_event_priority(invoice), EventPriority::NEVER);
  EXPECT_EQ(sampler.classify_event_priority({"call", "json_dump", "/src/app/render.cpp"}),
            EventPriority::NEVER);
  EXPECT_EQ(sampler.classify_event_priority(plain_call()), EventPriority::ALWAYS);
}

// Four threads make 20000 sample-priority decisions at production's 0.1 while 50 updates each
// publish a new snapshot. The added patterns never match plain_call, so the counter must reach
// exactly 20000 and exactly 2000 events must be captured.
TEST(StrategicSamplerConcurrency, DecisionsStayExactWhileSettingsChange) {
  ScopedEnv env("ENV", "prod");
  StrategicSampler sampler;
  std::atomic<int> captured{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        if (sampler.should_capture_event(plain_call())) captured.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    sampler.update_config(Json{{"always_patterns", {"extra_" + std::to_string(i)}}});
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sampler.get_sampling_stats()["sample_counter"], 20000);
  EXPECT_EQ(captured.load(), 2000);
}

class FakeConfigService final : public ConfigServiceClient {
 public:
  // Every call is recorded before any throw, so failed polls are counted in `paths` too.
  Json get(std::string_view path) override {
    paths.emplace_back(path);
    if (fail) throw std::runtime_error("unreachable");
    return answer;
  }
  std::vector<std::string> paths;
  Json answer = nullptr;
  bool fail = false;
};

TEST(RemoteConfigManagerTest, PollsAtMostOncePerIntervalAndTakesNewVersionsOnly) {
  // Without a client there is never anything to return.
  EXPECT_EQ(RemoteConfigManager().get_remote_config(), std::nullopt);

  ManualClock clock;
  auto service = std::make_shared<FakeConfigService>();
  // On this clock: t=0 polls and takes version 3; t=299 is not due; t=300 polls and sees version 3
  // again; t=600 fails but still starts a new interval; t=610 is not due even though version 4
  // waits; t=900 polls and takes version 4.
  service->answer = Json{{"version", 3}, {"config", {{"environment", "prod"}}}};
  RemoteConfigManager manager(service, 300.0, &clock);

  EXPECT_EQ(manager.get_remote_config(), Json({{"environment", "prod"}}));  // polls at once
  clock.advance_seconds(299);
  EXPECT_EQ(manager.get_remote_config(), std::nullopt);
  EXPECT_EQ(service->paths, std::vector<std::string>{"/api/v1/client-config"});

  clock.advance_seconds(1);
  EXPECT_EQ(manager.get_remote_config(), std::nullopt);  // the same version again
  EXPECT_EQ(service->paths.size(), 2u);

  clock.advance_seconds(300);
  service->fail = true;
  EXPECT_EQ(manager.get_remote_config(), std::nullopt);  // an error counts as a poll
  clock.advance_seconds(10);
  service->fail = false;
  service->answer["version"] = 4;
  EXPECT_EQ(manager.get_remote_config(), std::nullopt);
  EXPECT_EQ(service->paths.size(), 3u);
  clock.advance_seconds(290);
  EXPECT_EQ(manager.get_remote_config(), Json({{"environment", "prod"}}));
}

TEST(TracingSamplingTest, BuildsTheSamplerAndPollerFromItsSettings) {
  ScopedEnv env("ENV", std::nullopt);
  const TracingSampling off(Json{{"enabled", false}});
  EXPECT_FALSE(off.enabled());
  EXPECT_EQ(off.get_stats(), nullptr);
  // With `enabled` false there is no sampler, so even a payment function is reported as ALWAYS and
  // the stats are null.
  EXPECT_EQ(off.priority_name("process_payment", "/src/app/billing.cpp"), "ALWAYS");

  TracingSampling defaults;
  EXPECT_TRUE(defaults.enabled());
  EXPECT_FALSE(defaults.remote_config_enabled());
  EXPECT_EQ(defaults.get_stats()["environment"], "development");
  // priority_name classifies an exception event, and the exception check comes before the /usr/lib
  // never-pattern, so the answer is ALWAYS.
  EXPECT_EQ(defaults.priority_name("render", "/usr/lib/libfoo.so"), "ALWAYS");

  ManualClock clock;
  auto service = std::make_shared<FakeConfigService>();
  service->answer = Json{{"version", "v1"}, {"config", {{"environment", "high_scale"}}}};
  TracingSampling remote(Json{{"remote_config_enabled", true}, {"remote_config_poll_interval", 60}},
                         service, &clock);
  ASSERT_TRUE(remote.remote_config_enabled());
  // The poll before the first decision switches to the high-scale rate: none of the first 99.
  int captured = 0;
  // The first decision polls at once and switches to high_scale's 0.01, whose first capture would
  // be the 100th event, so 99 events take none and the service is asked only once.
  for (int i = 0; i < 99; ++i) captured += remote.should_capture_event(plain_call()) ? 1 : 0;
  EXPECT_EQ(captured, 0);
  EXPECT_EQ(remote.get_stats()["environment"], "high_scale");
  EXPECT_EQ(service->paths.size(), 1u);
  // Switching to development restores rate 1.0, so the next plain call is captured.
  remote.update_remote_config(Json{{"environment", "dev"}});
  EXPECT_TRUE(remote.should_capture_event(plain_call()));
}

}  // namespace
}  // namespace quillmetry
