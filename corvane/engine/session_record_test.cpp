// The store's record of focus sessions as the real engine writes it and the real rules count
// it: a real store in a temporary home, the real browser receiver and its page cache, a manual
// clock, and a foreground the test sets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "corvane/engine/monitor.h"
#include "corvane/engine/receiver_page_cache.h"
#include "corvane/engine/usage_rules.h"
#include "corvane/probes/url_watcher.h"
#include "corvane/receiver/browser_receiver.h"
#include "tests/support/fake_native_bridge.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_process_runner.h"
#include "tests/support/temp_home.h"

namespace {

using base::json::Value;
using corvane::ChangeReport;
using corvane::CorvaneMonitor;
using corvane::FrontmostApp;
using corvane::PageInfo;
using ::testing::ElementsAre;

constexpr const char* kEditorBundle = "com.apple.dt.Xcode";
constexpr const char* kChromeBundle = "com.google.Chrome";
constexpr const char* kVideo = "https://video.example/watch?v=7";
constexpr const char* kDocs = "https://docs.example/guide";

// The application in front as the test sets it; a browser's page from the receiver's cache, as
// the URL policy takes it.
class TestForeground final : public corvane::ForegroundSource {
 public:
  explicit TestForeground(const corvane::BrowserEventCache& cache) : cache_(cache) {}
  FrontmostApp app;
  std::vector<ChangeReport> reports;
  std::function<void()> on_detect;  // run at each look, inside a pass

  ChangeReport detect_app_changes() override {
    if (on_detect) on_detect();
    if (reports.empty()) return {};
    ChangeReport next = reports.front();
    reports.erase(reports.begin());
    return next;
  }
  FrontmostApp get_current_app_info() override { return app; }
  PageInfo browser_url_and_title(std::string_view bundle_id) override {
    const auto key = corvane::EXTENSION_CACHE_KEYS.get(bundle_id);
    return key ? cache_.latest_page(std::string(*key)) : PageInfo{};
  }
  void adopt_current_app(const std::string&, const std::string&) override {}

 private:
  const corvane::BrowserEventCache& cache_;
};

class SessionRecordChannel final : public corvane::EngineChannel {
 public:
  std::vector<std::string> exceeded;
  void send_status(bool) override {}
  void send_app_switch(const std::string&, const std::string&, const std::string&) override {}
  void send_config_warning(const std::string&) override {}
  void send_rule_timer(const std::string&, const Value&, const Value&, bool) override {}
  void send_limit_warning(const std::string&, double, const Value&, double) override {}
  void send_limit_exceeded(const std::string& rule, double, const Value&) override {
    exceeded.push_back(rule);
  }
  void send_rules_status(const Value&) override {}
  void send_moment(const Value&, const Value&, const Value&, const Value&, const Value&) override {}
};

// One machine: a home, a clock, tools that succeed. Each "process" is a monitor (with its own
// receiver and rules) on a store of the home.
struct Machine {
  corvane_test::LogCapture quiet;
  corvane_test::TempHome home;
  corvane_test::ManualClock clock;
  corvane_test::ScriptedProcessRunner runner;
  corvane_test::FakeNativeBridge bridge;
  base::StopToken stop;

  Machine() {
    bridge.offers = corvane_test::FakeNativeBridge::no_capabilities();
    runner.on("ioreg",
              {corvane_test::ScriptedProcessRunner::output("    | |   \"HIDIdleTime\" = 0\n")});
    runner.on(std::string(corvane::REDIRECT_TAB_SCRIPT_MARKER),
              {corvane_test::ScriptedProcessRunner::exit_status(0)});
    runner.on(std::string(corvane::LIMIT_NOTIFICATION_SCRIPT_MARKER),
              {corvane_test::ScriptedProcessRunner::exit_status(0)});
    runner.on("open", {corvane_test::ScriptedProcessRunner::exit_status(0)});
  }

  std::shared_ptr<corvane::LocalActivityDB> store(const std::string& name = "activity.db") {
    return std::make_shared<corvane::LocalActivityDB>(home.data_dir() / name, clock);
  }
};

struct Process {
  Machine& machine;
  corvane::BrowserReceiver receiver;
  corvane::ReceiverBrowserEventCache cache{receiver};
  TestForeground foreground{cache};
  SessionRecordChannel channel;
  std::unique_ptr<CorvaneMonitor> monitor;
  std::unique_ptr<corvane::UsageRules> rules;

  explicit Process(Machine& m, std::shared_ptr<corvane::LocalActivityDB> db = nullptr)
      : machine(m), receiver(0, 5.0, m.clock, &m.stop) {
    corvane::LocalConfig config;  // HOME is the temp home
    config.idle_threshold_seconds = 600;
    config.check_interval_seconds = 0.001;
    monitor = std::make_unique<CorvaneMonitor>(config, db ? std::move(db) : m.store(),
                                               corvane::MonitorDeps{.clock = m.clock,
                                                                    .processes = m.runner,
                                                                    .bridge = m.bridge,
                                                                    .foreground = foreground,
                                                                    .stop = &m.stop,
                                                                    .receiver = &receiver,
                                                                    .channel = &channel});
    rules = std::make_unique<corvane::UsageRules>(
        corvane::UsageRulesDeps{m.clock, m.runner, *monitor, &channel,
                                [](std::size_t) { return std::size_t{0}; }, &m.stop});
    monitor->set_rules(rules.get());
  }
  ~Process() { receiver.stop_server(); }

  void front(const std::string& bundle_id, const std::string& name) {
    foreground.app = {bundle_id, name};
  }
  // The loop's start, as monitor_loop() makes it, without its passes.
  void start() {
    monitor->close_sessions_left_open();
    rules->on_loop_start(machine.clock.now_utc());
    receiver.start_server(monitor->rules_store());
    monitor->reset_duty_times();
  }
  // The loop's start with the editor in front, and its session opened.
  void start_in_editor() {
    front(kEditorBundle, "Xcode");
    start();
    monitor->ensure_current_session();
  }
  void pass(double after_seconds) {
    machine.clock.advance_seconds(after_seconds);
    monitor->run_one_pass();
  }
  void passes(double seconds, double step = 10.0) {
    const auto whole = static_cast<long>(seconds / step);
    for (long k = 0; k < whole; ++k) pass(step);
    if (const double rest = seconds - static_cast<double>(whole) * step; rest > 1e-9) pass(rest);
  }
  double usage(std::size_t rule = 0) {
    return rules->get_usage_in_windows(*rules->rules()).at(rule);
  }
  // A page report of the extension, through the receiver.
  void report(const std::string& body) {
    ASSERT_TRUE(corvane_test::post_browser_event(receiver.port(), body));
  }
};

// The sum of the ended sessions of a store's record, and its session_end rows by end reason.
double recorded_seconds(corvane::LocalActivityDB& db) {
  double total = 0.0;
  db.ended_sessions_between(
      0, std::numeric_limits<base::UnixMicros>::max(),
      [&](const corvane::RecordedSession& s) { total += s.duration_seconds; });
  return total;
}
std::vector<std::string> end_reasons(corvane::LocalActivityDB& db) {
  std::vector<std::string> out;
  for (const auto& row : db.get_unsynced_batch()) {
    if (row.event_type == "session_end") out.push_back(row.metadata.value("end_reason", ""));
  }
  return out;
}

const char* kVideoRule =
    R"([{"name": "Video", "patterns": ["video.example/watch"], "time_limit_minutes": 30}])";

struct Case {
  const char* name;
  std::function<void(Machine&)> run;
};

TEST(SessionRecord, EachSessionIsCountedOnceInsideItsWindowInItsOwnStore) {
  const Case cases[] = {
      {"an identity switch with two stores",
       [](Machine& m) {
         auto a = m.store();
         {
           Process p(m, a);
           p.start_in_editor();
           p.pass(25);
           m.home.write_data_file("config.json", R"({"user_id": "u2", "device_id": "d2"})");
           p.passes(40);  // the reload at 61 s moves to B's store
           EXPECT_EQ(p.monitor->db().db_path(), m.home.data_file("u2_d2_activity.db"));
           p.passes(30);
           p.monitor->end_current_session(std::nullopt, corvane::END_MONITOR_STOP);
         }
         // A's session ends in A at the switch; B's opens there and runs to the stop.
         EXPECT_THAT(end_reasons(*a), ElementsAre("identity_change"));
         EXPECT_NEAR(recorded_seconds(*a), 65.0, 1e-6);
         corvane::LocalActivityDB b(m.home.data_file("u2_d2_activity.db"), m.clock);
         EXPECT_THAT(end_reasons(b), ElementsAre("monitor_stop"));
         EXPECT_NEAR(recorded_seconds(b), 30.0, 1e-6);
         // No monitor for 20 s, then one under A again: nothing of A is left to close.
         m.home.write_data_file("config.json", "{}");
         m.clock.suspend_seconds(20);
         Process again(m, a);
         again.start();
         EXPECT_THAT(end_reasons(*a), ElementsAre("identity_change"));
         EXPECT_NEAR(recorded_seconds(*a) + recorded_seconds(b), 95.0, 1e-6);
       }},
      {"a second monitor on the same store while the first lives",
       [](Machine& m) {
         Process first(m);
         first.start_in_editor();
         first.passes(50);  // its heartbeat at 40 s
         Process second(m);
         second.front(kEditorBundle, "Xcode");
         EXPECT_EQ(second.monitor->close_sessions_left_open(), 0);
         first.passes(20);
         first.monitor->end_current_session(std::nullopt, corvane::END_MONITOR_STOP);
         auto db = m.store();
         EXPECT_THAT(end_reasons(*db), ElementsAre("monitor_stop"));
         EXPECT_NEAR(recorded_seconds(*db), 70.0, 1e-6);
       }},
      {"a monitor silent for two heartbeat periods is lost; its late end writes nothing",
       [](Machine& m) {
         Process first(m);
         first.start_in_editor();
         first.passes(40);             // its heartbeat at 40 s
         m.clock.advance_seconds(61);  // frozen past two periods
         Process second(m);
         EXPECT_EQ(second.monitor->close_sessions_left_open(), 1);
         first.monitor->end_current_session(std::nullopt, corvane::END_MONITOR_STOP);
         auto db = m.store();
         EXPECT_THAT(end_reasons(*db), ElementsAre("monitor_lost"));
         EXPECT_NEAR(recorded_seconds(*db), 40.0, 1e-6);  // up to its last sign of life
       }},
      {"a heartbeat ahead of now",
       [](Machine& m) {
         auto db = m.store();
         {
           Process p(m, db);
           p.start_in_editor();
           m.clock.step_wall_seconds(3600);  // the wall clock an hour ahead
           p.passes(40);                     // beats at 40 s, an hour ahead
         }                                   // killed: no stop work
         m.clock.step_wall_seconds(-3600);
         m.clock.suspend_seconds(130);  // the machine off
         Process next(m, db);
         next.start();
         EXPECT_THAT(end_reasons(*db), ElementsAre("monitor_lost"));
         EXPECT_NEAR(recorded_seconds(*db), 40.0, 1e-6);  // not the 130 s off
       }},
      {"forged session_start and url_change reports make no session and take no time",
       [](Machine& m) {
         auto db = m.store();
         db->cache_settings(Value::object(), *base::json::parse(kVideoRule));
         {
           Process p(m, db);
           p.rules->reload_rules();
           p.start();
           // While no session is open (the user idle), a report names itself a session start.
           p.report(R"({"event_type": "session_start", "url": "https://x.example/",)"
                    R"( "metadata": {"browser": "chrome"}})");
           p.report(R"({"event_type": "browser_navigation", "url": ")" + std::string(kVideo) +
                    R"(", "title": "Video", "metadata": {"browser": "chrome"}})");
           p.front(kChromeBundle, "Google Chrome");
           p.monitor->ensure_current_session();
           p.passes(300);
           // Inside the session on the limited page, a report names itself a page change.
           p.report(R"({"event_type": "url_change", "url": ")" + std::string(kDocs) +
                    R"(", "metadata": {"browser": "firefox", "old_url": ")" + kVideo + R"("}})");
           p.passes(300);
           EXPECT_NEAR(p.usage(), 600.0, 1e-6);
           p.monitor->end_current_session(std::nullopt, corvane::END_MONITOR_STOP);
           EXPECT_NEAR(p.usage(), 600.0, 1e-6);
         }
         Process next(m, db);
         next.rules->reload_rules();
         next.start();
         EXPECT_THAT(end_reasons(*db), ElementsAre("monitor_stop"));
         EXPECT_NEAR(next.usage(), 600.0, 1e-6);
       }},
      {"a session across the window's start, open and stored",
       [](Machine& m) {
         auto db = m.store();
         db->cache_settings(
             Value::object(),
             *base::json::parse(R"([{"name": "Editor", "patterns": )"
                                R"(["com.apple.dt.xcode"], )"
                                R"("time_limit_minutes": 2, "window_hours": 0.05}])"));
         Process p(m, db);
         p.rules->reload_rules();
         p.start_in_editor();
         // Ten minutes in front, windows of three: never more than the window holds, and at
         // minute 10 the last minute alone (the window began at minute 9).
         for (int minute = 1; minute <= 10; ++minute) {
           p.passes(60);
           EXPECT_LE(p.usage(), 180.0) << "minute " << minute << ", open";
         }
         EXPECT_NEAR(p.usage(), 60.0, 1e-6);
         p.front("com.apple.Terminal", "Terminal");
         p.foreground.reports.push_back(
             ChangeReport{true, "ACTIVATED - Terminal", ChangeReport::Kind::kActivation});
         p.pass(0);
         EXPECT_NEAR(p.usage(), 60.0, 1e-6) << "stored";
         m.clock.advance_seconds(90);
         EXPECT_NEAR(p.usage(), 60.0, 1e-6) << "stored, later in the window";
         m.clock.advance_seconds(60);
         EXPECT_NEAR(p.usage(), 0.0, 1e-6) << "stored, the next window";
       }},
      {"a restart with a limited page in front keeps counting that page",
       [](Machine& m) {
         auto db = m.store();
         db->cache_settings(Value::object(), *base::json::parse(kVideoRule));
         {
           Process p(m, db);
           p.rules->reload_rules();
           p.start();
           p.report(R"({"event_type": "browser_navigation", "url": ")" + std::string(kVideo) +
                    R"(", "title": "Video", "metadata": {"browser": "chrome"}})");
           p.front(kChromeBundle, "Google Chrome");
           p.monitor->ensure_current_session();
           p.passes(120);
           p.monitor->end_current_session(std::nullopt, corvane::END_MONITOR_STOP);
         }
         // A new process, whose receiver has heard nothing yet: its loop's first session is on
         // the page of the browser's last report, and the rule goes on counting it.
         const auto restart = [&] {
           Process next(m, db);
           next.rules->reload_rules();
           next.front(kChromeBundle, "Google Chrome");
           std::string first_url;
           next.foreground.on_detect = [&] {
             if (first_url.empty() && next.monitor->current_session()) {
               first_url = next.monitor->current_session()->url;
             }
             m.clock.advance_seconds(60);
             next.monitor->stop_monitoring();
           };
           next.monitor->monitor_loop();
           return std::make_pair(first_url, next.usage());
         };
         const auto [url, usage] = restart();
         EXPECT_EQ(url, kVideo);
         EXPECT_NEAR(usage, 180.0, 1e-6);

         // The record shows the browser on another page after that report (the browser left
         // it): the next start takes nothing from the report.
         const auto later = m.store();
         const std::int64_t id = later->begin_session(
             corvane::RecordedSession{.bundle_id = "com.brave.Browser",
                                      .app_name = "Brave Browser",
                                      .started_at = m.clock.now_utc(),
                                      .pages = {corvane::RecordedPage{.url = kVideo}}},
             corvane::NewEvent{.event_type = "session_start"});
         m.clock.advance_seconds(5);
         later->change_session_page(id, 5, corvane::RecordedPage{.url = kDocs, .offset_seconds = 5},
                                    m.clock.now_utc(), 5, Value::object(),
                                    corvane::NewEvent{.event_type = "url_change"});
         later->end_session(id, "app_switch", 10, kDocs, "", {.event_type = "session_end"});
         m.clock.advance_seconds(5);
         EXPECT_EQ(restart().first, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    c.run(m);
  }
}

}  // namespace
