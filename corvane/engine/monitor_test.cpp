/*
 * Tests for CorvaneMonitor that drive it pass by pass on a manual clock, with fakes for the
 * foreground, context capture, usage rules, channel and process runner, and a real LocalActivityDB
 * in a temporary home. Each test asserts the rows the store holds, the rule hooks called, the
 * channel messages and the files in the data directory. MonitorSessions calls the session methods
 * directly, MonitorPasses runs run_one_pass() or the whole monitor_loop(), and
 * MonitorOverTheDetector puts the process's real change detector and URL policy under the engine.
 * PagesWorld wires the real UsageRules to the engine and checks per-rule usage against browsing
 * done through passes.
 */
#include "corvane/engine/monitor.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/line_writer.h"
#include "base/log.h"
#include "corvane/engine/usage_rules.h"
#include "corvane/probes/activity_monitor.h"
#include "corvane/probes/osascript_util.h"
#include "corvane/probes/url_watcher.h"
#include "corvane/receiver/browser_receiver.h"
#include "corvane/store/pending_moments.h"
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
using corvane::EventRow;
using corvane::FrontmostApp;
using corvane::PageInfo;
using corvane_test::FakeNativeBridge;
using corvane_test::LogCapture;
using corvane_test::ScriptedProcessRunner;
using ::testing::ElementsAre;

// The two applications the tests switch between; only kChrome ever has a page in
// FakeForeground::pages, so the editor's sessions carry no url or title.
constexpr const char* kEditor = "com.apple.dt.Xcode";
constexpr const char* kChrome = "com.google.Chrome";

// A scripted foreground: each detection takes the next queued report, get_current_app_info returns
// `app` as set by front(), and pages map a bundle id to its url and title. adopt_current_app only
// records the bundle id, so a test can check which application the loop start adopted.
class FakeForeground final : public corvane::ForegroundSource {
 public:
  std::deque<ChangeReport> reports;
  FrontmostApp app;
  std::map<std::string, PageInfo> pages;

  // The hook runs before the queue is read, so a hook that advances the clock or stops the loop
  // acts inside the pass that is asking, before that pass sees its report.
  ChangeReport detect_app_changes() override {
    if (on_detect) on_detect();
    // With nothing queued the report is value-initialised, and the tests rely on it causing no
    // switch and no page change.
    if (reports.empty()) return {};
    ChangeReport next = reports.front();
    reports.pop_front();
    return next;
  }
  FrontmostApp get_current_app_info() override { return app; }
  void adopt_current_app(const std::string& bundle_id, const std::string&) override {
    adopted.push_back(bundle_id);
  }
  std::vector<std::string> adopted;
  // Called on each detection; lets a test stop the loop from inside a pass.
  std::function<void()> on_detect;
  // An application without an entry gets an empty PageInfo, as a non-browser would.
  PageInfo browser_url_and_title(std::string_view bundle_id) override {
    auto it = pages.find(std::string(bundle_id));
    return it == pages.end() ? PageInfo{} : it->second;
  }

  void front(const std::string& bundle_id, const std::string& name) { app = {bundle_id, name}; }
  // The report is queued with true, the text and the kind. The engine follows the kind, not the
  // text (see ActivationAndPageChangeFollowTheReportKind).
  void report(ChangeReport::Kind kind, std::string text) {
    reports.push_back(ChangeReport{true, std::move(text), kind});
  }
};

// A capture whose snapshot carries the title and a capture time that changes on every call.
class FakeCapture final : public corvane::ContextCapture {
 public:
  // When set, build_context_snapshot throws, which exercises the engine's empty snapshot with a
  // warning.
  bool fail = false;
  std::string window_title_answer;
  int snapshots = 0;
  int provenances = 0;

  std::string capture_frontmost_window_title(const std::string&) override {
    return window_title_answer;
  }
  // captured_at is the call count, so two snapshots of the same window always differ in that field
  // alone; the tests use this to check that the engine ignores the capture time when it decides
  // whether the context changed.
  Value build_context_snapshot(const std::string& bundle_id, const std::string&, const std::string&,
                               const std::string& title, const Value&) override {
    if (fail) throw std::runtime_error("window server gone");
    ++snapshots;
    Value snapshot = Value::object();
    snapshot["window_title"] = title;
    snapshot["artifact"] = {{"id", "app:" + bundle_id + ":" + title}, {"type", "app_context"}};
    snapshot["captured_at"] = snapshots;
    return snapshot;
  }
  // Each provenance carries a running number, so a test can tell which inference a row or hint
  // came from.
  Value infer_interruption_provenance(const Value&, const Value&, const Value&) override {
    return Value{{"primary", "self"}, {"n", ++provenances}};
  }
  // Answers with the counts it was given, so session_end's outcome_labels show what the engine
  // passed in, e.g. one artifact and one hint after a single unchanged snapshot.
  Value infer_outcome_labels(double, int url_changes, int context_changes,
                             const std::vector<std::string>& artifact_ids, const Value&,
                             const Value& hints) override {
    return Value{{"urls", url_changes},
                 {"contexts", context_changes},
                 {"artifacts", artifact_ids.size()},
                 {"hints", hints.size()}};
  }
};

// Records every rule hook as a string, e.g. "start:Xcode", "clear", "limits" or "page:<url>", in
// call order.
class RecordingRules final : public corvane::SessionRules {
 public:
  std::vector<std::string> calls;
  int start_failures = 0;  // how many session-start checks raise, as a row the store refuses
  // While start_failures is above zero each session-start check throws a DbError and counts it
  // down, so a test can make exactly the first N session starts fail as a refused row would.
  void check_rule_at_session_start(const corvane::UsageSession& s) override {
    calls.push_back("start:" + s.app_name);
    if (start_failures > 0) {
      --start_failures;
      throw corvane::DbError("metadata cannot be stored as JSON");
    }
  }
  void clear_rule_timer() override { calls.push_back("clear"); }
  void check_current_session_limits(corvane::UsageSession*) override { calls.push_back("limits"); }
  void check_page_change(const corvane::UsageSession&, const std::string& url,
                         const std::string&) override {
    calls.push_back("page:" + url);
  }
  void on_loop_start(base::UnixMicros) override { calls.push_back("loop_start"); }
  void reload_rules() override { calls.push_back("reload"); }
  void broadcast_rules_status() override { calls.push_back("broadcast"); }
};

// Flattens each message to "kind:arguments". A moment becomes the compact JSON array of id, type,
// title, message and priority, e.g. moment:[7,"system","Nice","",1].
class RecordingChannel final : public corvane::EngineChannel {
 public:
  std::vector<std::string> sent;
  void send_status(bool on) override { sent.push_back(on ? "status:true" : "status:false"); }
  void send_app_switch(const std::string& from, const std::string& to,
                       const std::string& url) override {
    sent.push_back("app_switch:" + from + ">" + to + ":" + url);
  }
  void send_config_warning(const std::string& message) override {
    sent.push_back("warning:" + message);
  }
  void send_moment(const Value& id, const Value& type, const Value& title, const Value& message,
                   const Value& priority) override {
    Value all = Value::array({id, type, title, message, priority});
    sent.push_back("moment:" + base::json::write(all, base::json::Layout::kCompact));
  }
  void send_rules_status(const Value& rules) override {
    sent.push_back("rules_status:" + base::json::write(rules, base::json::Layout::kCompact));
  }
  void send_rule_timer(const std::string& rule, const Value& remaining, const Value& limit,
                       bool active) override {
    sent.push_back("rule_timer:" + rule + ":" + remaining.dump() + ":" + limit.dump() + ":" +
                   (active ? "true" : "false"));
  }
  void send_limit_warning(const std::string& rule, double, const Value&, double) override {
    sent.push_back("limit_warning:" + rule);
  }
  void send_limit_exceeded(const std::string& rule, double, const Value&) override {
    sent.push_back("limit_exceeded:" + rule);
  }
};

class MonitorSessions : public ::testing::Test {
 protected:
  // No bridge capabilities, so idle time comes from the scripted ioreg run, which answers 0
  // seconds unless a test sets otherwise.
  MonitorSessions() {
    bridge_.offers = FakeNativeBridge::no_capabilities();
    set_idle(0.0);
  }

  // Each call opens a new store on data_dir/activity.db and replaces monitor_. Looping tests first
  // close the store and remove its file, so that each case starts with no rows. The idle threshold
  // is 120 s and the check interval 0.01 s. MonitorDeps is positional: clock, runner, bridge,
  // foreground, capture, rules, stop token, receiver, channel.
  CorvaneMonitor& make(corvane::ContextCapture* capture = nullptr) {
    db_ = std::make_shared<corvane::LocalActivityDB>(home_.data_dir() / "activity.db", clock_);
    corvane::LocalConfig config;  // HOME is the temp home by now
    config.idle_threshold_seconds = 120;
    config.check_interval_seconds = 0.01;
    if (!data_dir_.empty()) config.data_dir = data_dir_;
    monitor_ = std::make_unique<CorvaneMonitor>(
        config, db_,
        corvane::MonitorDeps{clock_, runner_, bridge_, foreground_, capture, &rules_, &stop_,
                             receiver_, with_channel_ ? &channel_ : nullptr});
    return *monitor_;
  }

  // ioreg reports HIDIdleTime in nanoseconds: 130 s is written as 130000000000, which
  // get_system_idle_seconds reads back as 130.0.
  void set_idle(double seconds) {
    const long long ns = static_cast<long long>(seconds * 1e9);
    runner_.on("ioreg", {ScriptedProcessRunner::output(
                            "    | |   \"HIDIdleTime\" = " + std::to_string(ns) + "\n")});
  }

  // The unsynced batch is every row of this store, in the order the rows were written, because
  // these tests never sync.
  std::vector<EventRow> rows() { return db_->get_unsynced_batch(); }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& row : rows()) out.push_back(row.event_type);
    return out;
  }
  static std::string meta(const EventRow& row) {
    return base::json::write(row.metadata, base::json::Layout::kSpaced);
  }
  // The newest row of that type, or a default EventRow when there is none.
  EventRow last(const std::string& type) {
    EventRow found;
    for (const auto& row : rows()) {
      if (row.event_type == type) found = row;
    }
    return found;
  }

  corvane_test::TempHome home_;
  corvane_test::ManualClock clock_;
  ScriptedProcessRunner runner_;
  FakeNativeBridge bridge_;
  FakeForeground foreground_;
  RecordingRules rules_;
  RecordingChannel channel_;
  base::StopToken stop_;
  std::shared_ptr<corvane::LocalActivityDB> db_;
  corvane::BrowserReceiver* receiver_ = nullptr;
  bool with_channel_ = true;
  std::string data_dir_;  // the record's data_dir when set
  std::unique_ptr<CorvaneMonitor> monitor_;
};

TEST_F(MonitorSessions, SwitchWithoutCaptureWritesRowsInOrder) {
  CorvaneMonitor& m = make();
  foreground_.pages[kChrome] = {"https://www.Example.com:8443/a", "Docs"};
  // The first switch has no session to end. It writes an app_switch row whose from_app is "None"
  // and then opens the browser's session.
  m.handle_app_switch(kChrome, "Google Chrome", "https://www.Example.com:8443/a", "Docs");
  clock_.advance_seconds(42.5);
  m.handle_app_switch(kEditor, "Xcode", "", "");

  // At each switch the app_switch row comes before the old session's session_end and the new
  // session's session_start.
  EXPECT_THAT(types(), ElementsAre("app_switch", "session_start", "app_switch", "session_end",
                                   "session_start"));
  const auto all = rows();
  EXPECT_EQ(meta(all[0]),
            R"({"from_app": "None", "artifact_id": "", "context": {}, "provenance": {}})");
  // The domain keeps the port and the host's case as given.
  EXPECT_EQ(all[0].url_domain, "www.Example.com:8443");
  EXPECT_EQ(all[0].window_title, "Docs");
  // Without a capture the session_start metadata is an empty object, and the snapshot fields of
  // the other rows are empty objects.
  EXPECT_EQ(meta(all[1]), "{}");
  EXPECT_EQ(all[1].app_name, "Google Chrome");
  EXPECT_EQ(all[1].url, "https://www.Example.com:8443/a");
  EXPECT_EQ(meta(all[2]),
            R"({"from_app": "Google Chrome", "artifact_id": "", "context": {}, "provenance": {}})");
  EXPECT_EQ(meta(all[3]),
            R"({"end_reason": "app_switch", "artifact_ids": [], "url_change_count": 0, )"
            R"("context_change_count": 0, "provenance_hints": [], "context": {}, )"
            R"("outcome_labels": {}})");
  EXPECT_EQ(all[3].app_name, "Google Chrome");
  EXPECT_EQ(all[3].window_title, "Docs");
  EXPECT_EQ(all[3].url_domain, "www.Example.com:8443");
  // 42.5 s of the clock between the two switches is the ended session's length, with no idle to
  // subtract.
  EXPECT_DOUBLE_EQ(*all[3].duration_seconds, 42.5);
  EXPECT_EQ(m.current_session()->app_name, "Xcode");
  // The rules see one start check per session, and a clear of the rule timer between the end of
  // one session and the start of the next.
  EXPECT_THAT(rules_.calls, ElementsAre("start:Google Chrome", "clear", "start:Xcode"));
}

TEST_F(MonitorSessions, IdleBeforeASwitchIsSubtractedOnlyBeyondAMinute) {
  struct Case {
    double idle;
    double duration;
  };
  // Idle before the switch is subtracted only when it is strictly more than
  // SWITCH_IDLE_SUBTRACT_SECONDS: with 50 s or 60 s the session keeps all 300 s, 90 s gives 300 -
  // 90 = 210, and 400 s is longer than the session, so its length stops at 0.
  const Case cases[] = {{50.0, 300.0}, {60.0, 300.0}, {90.0, 210.0}, {400.0, 0.0}};
  for (const auto& c : cases) {
    CorvaneMonitor& m = make();
    m.start_session(kEditor, "Xcode");
    clock_.advance_seconds(300);
    set_idle(c.idle);
    // start_session with a session open ends that session as an app switch, which is the case
    // where idle is subtracted.
    m.start_session(kChrome, "Google Chrome");
    EXPECT_DOUBLE_EQ(*last("session_end").duration_seconds, c.duration) << "idle " << c.idle;
    // Other end reasons and given end times never subtract idle.
    clock_.advance_seconds(300);
    m.end_current_session(std::nullopt, corvane::END_MONITOR_STOP);
    EXPECT_DOUBLE_EQ(*last("session_end").duration_seconds, 300.0) << "idle " << c.idle;
    set_idle(0.0);
    // Each iteration calls make() again on a fresh file, so last() finds only this case's
    // session_end.
    db_->close();
    std::filesystem::remove(home_.data_dir() / "activity.db");
  }
}

TEST_F(MonitorSessions, IoregIsRunInItsOwnSessionWithATimeout) {
  CorvaneMonitor& m = make();
  set_idle(130.0);
  EXPECT_DOUBLE_EQ(m.get_system_idle_seconds(), 130.0);
  const auto runs = runner_.runs_with("ioreg");
  ASSERT_FALSE(runs.empty());
  // ioreg runs in a new process session, with the 2-second IOREG_IDLE_TIMEOUT_SECONDS.
  EXPECT_THAT(runs.back().argv, ElementsAre("ioreg", "-c", "IOHIDSystem"));
  EXPECT_TRUE(runs.back().new_session);
  EXPECT_DOUBLE_EQ(runs.back().timeout_seconds, 2.0);

  // A non-zero exit is taken as no answer even when its output holds an idle time; a timeout and a
  // spawn failure also count as not idle.
  for (const auto& answer :
       {ScriptedProcessRunner::exit_status(1, "\"HIDIdleTime\" = 9000000000"),
        ScriptedProcessRunner::timed_out(), ScriptedProcessRunner::spawn_failure()}) {
    runner_.on("ioreg", {answer});
    EXPECT_DOUBLE_EQ(m.get_system_idle_seconds(), 0.0);
  }
}

TEST_F(MonitorSessions, BridgeIdleWinsOverIoregAndAFailureIsNeverIdle) {
  bridge_.offers.input_idle = true;
  bridge_.idle_seconds = 33.0;
  CorvaneMonitor& m = make();
  // Clears the runs made so far, so the check below sees only the runs of these two idle queries.
  runner_.clear_runs();
  EXPECT_DOUBLE_EQ(m.get_system_idle_seconds(), 33.0);
  bridge_.idle_error = "no HID state";
  // A bridge error gives 0.0 and does not fall back to ioreg.
  EXPECT_DOUBLE_EQ(m.get_system_idle_seconds(), 0.0);
  EXPECT_TRUE(runner_.runs_with("ioreg").empty());
}

TEST_F(MonitorSessions, SleepGapEndsTheSessionAtTheLastTick) {
  CorvaneMonitor& m = make();
  const corvane::EngineTime start{clock_.now_utc(), clock_.boot_seconds()};
  m.start_session(kEditor, "Xcode");
  // The previous tick is 20 s into the session on both clocks.
  const corvane::EngineTime last_tick{start.wall + 20'000'000, start.boot + 20};

  // Exactly 90 s is no gap; nor is an hour on the wall clock alone.
  m.clip_session_on_wake_gap({last_tick.wall + 90'000'000, last_tick.boot + 90}, last_tick);
  m.clip_session_on_wake_gap({last_tick.wall + 3'600'000'000LL, last_tick.boot + 5}, last_tick);
  EXPECT_TRUE(m.current_session().has_value());

  set_idle(7200.0);
  clock_.set(last_tick.wall + 7'200'000'000LL);
  // Here the boot-clock gap is more than 90 s. The session ends at the previous tick, 20 s after
  // its start, and the row is recorded at the current wall time.
  m.clip_session_on_wake_gap({clock_.now_utc(), clock_.boot_seconds()}, last_tick);
  EXPECT_FALSE(m.current_session().has_value());
  const EventRow end = last("session_end");
  EXPECT_EQ(end.metadata["end_reason"], "system_gap");
  EXPECT_DOUBLE_EQ(*end.duration_seconds, 20.0);
  EXPECT_EQ(end.recorded_at, base::iso_utc(clock_.now_utc()));
}

TEST_F(MonitorSessions, IdleBeyondTheThresholdEndsAtTheLastInput) {
  CorvaneMonitor& m = make();
  m.start_session(kEditor, "Xcode");
  clock_.advance_seconds(600);
  set_idle(120.0);
  // 120 s equals the threshold, which is not more than it.
  EXPECT_FALSE(m.check_and_handle_idle_state());  // not more than the threshold
  set_idle(130.0);
  EXPECT_TRUE(m.check_and_handle_idle_state());
  EXPECT_FALSE(m.current_session().has_value());
  EXPECT_THAT(types(), ElementsAre("session_start", "session_end", "idle_start"));
  EXPECT_EQ(last("session_end").metadata["end_reason"], "idle_timeout");
  // The session ends at the last input: 600 s open minus 130 s idle gives 470 s.
  EXPECT_DOUBLE_EQ(*last("session_end").duration_seconds, 470.0);
  const EventRow idle = last("idle_start");
  // The idle_start row belongs to "system" and carries the idle length as its duration.
  EXPECT_EQ(idle.app_name, "system");
  EXPECT_DOUBLE_EQ(*idle.duration_seconds, 130.0);
  EXPECT_EQ(meta(idle), R"({"system_state": {}})");

  // Nothing opens while the user stays away, and nothing is written without a session.
  foreground_.front(kEditor, "Xcode");
  // While the idle time is still 130 s, no session opens for the application in front, and the
  // idle check has no session to end.
  EXPECT_FALSE(m.ensure_current_session());
  EXPECT_FALSE(m.check_and_handle_idle_state());
  set_idle(3.0);
  EXPECT_TRUE(m.ensure_current_session());
  EXPECT_EQ(m.current_session()->app_name, "Xcode");
}

TEST_F(MonitorSessions, IdleLongerThanTheSessionEndsItAtItsStart) {
  CorvaneMonitor& m = make();
  m.start_session(kEditor, "Xcode");
  clock_.advance_seconds(100);
  set_idle(500.0);
  EXPECT_TRUE(m.check_and_handle_idle_state());
  // 500 s of idle is more than the session's 100 s, so the end clamps to the start and the length
  // is 0.
  EXPECT_DOUBLE_EQ(*last("session_end").duration_seconds, 0.0);
}

TEST_F(MonitorSessions, PassiveSessionsGetHalfAnHour) {
  struct Case {
    const char* bundle_id;
    const char* url;
  };
  // A media player by bundle id, and a video page by url, are each held to a longer idle
  // threshold.
  const Case cases[] = {{"com.spotify.client", ""}, {kChrome, "https://www.youtube.com/watch?v=1"}};
  for (const auto& c : cases) {
    CorvaneMonitor& m = make();
    m.start_session(c.bundle_id, "Player", c.url);
    clock_.advance_seconds(3600);
    set_idle(25 * 60);
    // 25 minutes of idle keeps the session open; 1800.5 s is past half an hour and ends it.
    EXPECT_FALSE(m.check_and_handle_idle_state()) << c.bundle_id << " " << c.url;
    set_idle(1800.5);
    EXPECT_TRUE(m.check_and_handle_idle_state()) << c.bundle_id << " " << c.url;
    db_->close();
    std::filesystem::remove(home_.data_dir() / "activity.db");
  }
}

TEST_F(MonitorSessions, EnsureSessionSkipsAnUnknownFrontmostApplication) {
  CorvaneMonitor& m = make();
  // An application with no name, and one with an empty bundle id, open no session and write no
  // row.
  foreground_.app = {std::string(kEditor), std::nullopt};
  EXPECT_FALSE(m.ensure_current_session());
  foreground_.app = {std::string(""), std::string("Xcode")};
  EXPECT_FALSE(m.ensure_current_session());
  foreground_.front(kChrome, "Google Chrome");
  foreground_.pages[kChrome] = {"https://a.example/", "A"};
  EXPECT_TRUE(m.ensure_current_session());
  // The session takes the page in front of the browser from the foreground source.
  EXPECT_EQ(m.current_session()->url, "https://a.example/");
  EXPECT_EQ(m.current_session()->title, "A");
  EXPECT_FALSE(m.ensure_current_session());  // one is open
  EXPECT_THAT(types(), ElementsAre("session_start"));
}

TEST_F(MonitorSessions, SnapshotsCountOnlyRealContextChanges) {
  FakeCapture capture;
  CorvaneMonitor& m = make(&capture);
  foreground_.front(kEditor, "Xcode");
  capture.window_title_answer = "main.cpp";
  ASSERT_TRUE(m.ensure_current_session());
  // The capture's window title replaces the empty title the session would otherwise have, and the
  // artifact id comes from the snapshot.
  EXPECT_EQ(m.current_session()->title, "main.cpp");
  const EventRow start = last("session_start");
  EXPECT_EQ(start.window_title, "main.cpp");
  EXPECT_EQ(meta(start),
            R"({"artifact_id": "app:com.apple.dt.Xcode:main.cpp", "context": {"window_title": )"
            R"("main.cpp", "artifact": {"id": "app:com.apple.dt.Xcode:main.cpp", "type": )"
            R"("app_context"}, "captured_at": 1}})");

  // Only the capture time differs: the snapshot is kept, nothing is written.
  m.record_context_snapshot_event();
  EXPECT_THAT(types(), ElementsAre("session_start"));
  EXPECT_EQ(m.current_session()->last_context_snapshot->at("captured_at"), 2);
  EXPECT_EQ(m.current_session()->context_change_count, 0);

  // Another application in front: the duty does nothing.
  foreground_.front(kChrome, "Google Chrome");
  m.record_context_snapshot_event();
  // With another application in front the duty builds no snapshot, so the count stays at the two
  // already built.
  EXPECT_EQ(capture.snapshots, 2);

  clock_.advance_seconds(100);
  m.end_current_session(std::nullopt, corvane::END_MONITOR_STOP);
  const EventRow end = last("session_end");
  // The session_end row carries the artifact ids seen, the latest snapshot and the outcome labels
  // made from the counts the session kept.
  EXPECT_EQ(end.metadata["artifact_ids"], Value::parse(R"(["app:com.apple.dt.Xcode:main.cpp"])"));
  EXPECT_EQ(end.metadata["context"]["captured_at"], 2);
  EXPECT_EQ(end.metadata["outcome_labels"],
            Value::parse(R"({"urls": 0, "contexts": 0, "artifacts": 1, "hints": 1})"));
}

TEST_F(MonitorSessions, ChangedSnapshotIsRecordedWithProvenance) {
  FakeCapture capture;
  CorvaneMonitor& m = make(&capture);
  foreground_.front(kChrome, "Google Chrome");
  foreground_.pages[kChrome] = {"https://a.example/", "A"};
  ASSERT_TRUE(m.ensure_current_session());
  // The page moves without a report from the detector, so only the snapshot duty sees the change.
  foreground_.pages[kChrome] = {"https://a.example/b", "B"};
  m.record_context_snapshot_event();

  EXPECT_THAT(types(), ElementsAre("session_start", "context_snapshot"));
  const EventRow row = last("context_snapshot");
  EXPECT_EQ(row.url, "https://a.example/b");
  EXPECT_EQ(row.window_title, "B");
  EXPECT_EQ(row.url_domain, "a.example");
  // Provenance n 1 is the first inference, made for this change.
  EXPECT_EQ(meta(row),
            R"({"reason": "periodic", "artifact_id": "app:com.google.Chrome:B", "context": )"
            R"({"window_title": "B", "artifact": {"id": "app:com.google.Chrome:B", "type": )"
            R"("app_context"}, "captured_at": 2}, "provenance": {"primary": "self", "n": 1}})");
  EXPECT_EQ(m.current_session()->context_change_count, 1);
  // Two artifacts: the start page's and the new one's.
  EXPECT_EQ(m.current_session()->observed_artifact_ids.size(), 2u);
}

TEST_F(MonitorSessions, OnlyTheLastTenProvenanceHintsAreKept) {
  FakeCapture capture;
  CorvaneMonitor& m = make(&capture);
  m.start_session(kEditor, "Xcode");
  // Twelve changes of context, each with a numbered provenance.
  for (int i = 1; i <= 12; ++i) {
    m.update_current_session_context(Value{{"window_title", std::to_string(i)}}, Value{{"n", i}});
  }
  const auto& hints = m.current_session()->provenance_hints;
  // Only the newest ten hints are kept, so the first two (n 1 and 2) are gone. The change count is
  // 11, not 12, because the first update after this start is not counted as a change.
  ASSERT_EQ(hints.size(), 10u);
  EXPECT_EQ(hints.front()["n"], 3);
  EXPECT_EQ(hints.back()["n"], 12);
  EXPECT_EQ(m.current_session()->context_change_count, 11);
}

TEST_F(MonitorSessions, FailedSnapshotIsEmptyWithAWarning) {
  FakeCapture capture;
  capture.fail = true;
  CorvaneMonitor& m = make(&capture);
  LogCapture log;
  // The throw becomes an empty object and a single warning line that names the error.
  EXPECT_EQ(m.build_context_snapshot(kEditor, "Xcode", "", ""), Value::object());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0],
              ::testing::EndsWith("[corvane.monitor] WARNING: Failed to build macOS context "
                                  "snapshot: window server gone"));
}

TEST_F(MonitorSessions, StoreErrorInASwitchStillMovesToTheNewApplication) {
  CorvaneMonitor& m = make();
  m.start_session(kEditor, "Xcode");
  // Closing the store makes every later write fail.
  db_->close();
  // The switch's write fails, but the session change was made first: the new application's session
  // is open from now.
  EXPECT_THROW(m.handle_app_switch(kChrome, "Google Chrome", "", ""), corvane::DbError);
  ASSERT_TRUE(m.current_session().has_value());
  EXPECT_EQ(m.current_session()->app_name, "Google Chrome");
  EXPECT_EQ(m.current_session()->start_time, clock_.now_utc());

  // Ending fails at the write too, yet the session is gone and the rule timer was cleared.
  EXPECT_THROW(m.end_current_session(), corvane::DbError);
  EXPECT_FALSE(m.current_session().has_value());
  EXPECT_EQ(rules_.calls.back(), "clear");
}

class MonitorPasses : public MonitorSessions {
 protected:
  // Sets the duty times to the same instant as construction, as the loop start does, so duty
  // periods count from there.
  CorvaneMonitor& start() {
    CorvaneMonitor& m = make();
    m.reset_duty_times();
    return m;
  }
  // Advances the clock on both time lines, then runs one pass at the new now.
  void pass(CorvaneMonitor& m, double after_seconds) {
    clock_.advance_seconds(after_seconds);
    m.run_one_pass();
  }
};

TEST_F(MonitorPasses, ActivationAndPageChangeFollowTheReportKind) {
  CorvaneMonitor& m = start();
  foreground_.front(kChrome, "Google Chrome");
  foreground_.pages[kChrome] = {"https://a.example/", "A"};
  foreground_.report(ChangeReport::Kind::kActivation, "[10:00:00] ACTIVATED - Google Chrome");
  pass(m, 5);
  ASSERT_TRUE(m.current_session().has_value());

  // The duty refreshes the session's page before the detector reports it.
  foreground_.pages[kChrome] = {"https://a.example/next", "ACTIVATED - Next"};
  m.record_context_snapshot_event();
  // The title contains "ACTIVATED", yet the report kind makes it a page change.
  foreground_.report(ChangeReport::Kind::kPageChange,
                     "[10:00:05] URL CHANGED - Google Chrome | ACTIVATED - Next");
  pass(m, 5);

  // The url_change row is still written, with old_url the page before the duty's refresh.
  EXPECT_THAT(types(), ElementsAre("app_switch", "session_start", "url_change"));
  const EventRow change = last("url_change");
  EXPECT_EQ(change.url, "https://a.example/next");
  EXPECT_EQ(change.window_title, "ACTIVATED - Next");
  EXPECT_EQ(meta(change), R"({"old_url": "https://a.example/", "artifact_id": "", )"
                          R"("context": {}, "provenance": {}})");
  EXPECT_EQ(m.current_session()->url_change_count, 1);
  // The rules see the new page through check_page_change.
  EXPECT_EQ(rules_.calls.back(), "page:https://a.example/next");
}

TEST_F(MonitorPasses, PageChangeWithoutASessionAndUnknownAppsDoNothing) {
  CorvaneMonitor& m = start();
  foreground_.front(kChrome, "Google Chrome");
  // A page change without a session, and an activation of an application with no name, write
  // nothing.
  foreground_.report(ChangeReport::Kind::kPageChange, "[10:00:00] URL CHANGED - Google Chrome");
  pass(m, 1);
  foreground_.app = {std::string(kChrome), std::nullopt};
  foreground_.report(ChangeReport::Kind::kActivation, "[10:00:01] ACTIVATED - Google Chrome");
  pass(m, 1);
  EXPECT_TRUE(types().empty());
}

TEST_F(MonitorPasses, DutiesRunOnlyAfterMoreThanTheirPeriod) {
  CorvaneMonitor& m = start();
  foreground_.front(kEditor, "Xcode");
  runner_.clear_runs();
  // Exactly 10 s after construction is not more than the idle period, and the session is opened
  // only by a later duty.
  pass(m, 10);  // exactly 10 s after construction: no idle check, no context duty yet
  EXPECT_TRUE(runner_.runs_with("ioreg").empty());
  EXPECT_FALSE(m.current_session().has_value());

  // 10.5 s: the idle check runs once and sets last_activity_check to the boot clock's now.
  pass(m, 0.5);
  EXPECT_EQ(runner_.runs_with("ioreg").size(), 1u);
  EXPECT_EQ(m.last_activity_check(), clock_.boot_seconds());

  pass(m, 4.5);  // 15 s: the context duty waits
  EXPECT_FALSE(m.current_session().has_value());
  // 15.5 s: the context duty runs and opens the session for the application in front.
  pass(m, 0.5);
  EXPECT_TRUE(m.current_session().has_value());
  EXPECT_TRUE(std::find(rules_.calls.begin(), rules_.calls.end(), "limits") == rules_.calls.end());

  EXPECT_FALSE(home_.data_file_exists("monitor.heartbeat"));
  // At 30.5 s the limit check and the heartbeat run; the heartbeat file holds the wall time in
  // Unix seconds.
  pass(m, 15);  // 30.5 s: limits and heartbeat
  EXPECT_EQ(rules_.calls.back(), "limits");
  EXPECT_EQ(home_.read_data_file("monitor.heartbeat"), base::unix_seconds_text(clock_.now_utc()));
}

TEST_F(MonitorPasses, APassAfterASleepClipsTheSession) {
  CorvaneMonitor& m = start();
  foreground_.front(kEditor, "Xcode");
  // The session opens at 16 s by the context duty, and the pass at 21 s is the last tick before
  // the gap.
  pass(m, 16);
  ASSERT_TRUE(m.current_session().has_value());
  pass(m, 5);
  set_idle(7200.0);
  pass(m, 7200);
  EXPECT_EQ(last("session_end").metadata["end_reason"], "system_gap");
  // The session ends at the tick before the gap: 21 - 16 = 5 s.
  EXPECT_DOUBLE_EQ(*last("session_end").duration_seconds, 5.0);
}

TEST_F(MonitorPasses, AWallClockSetBackAnHourStallsNoDutyAndKeepsTheUse) {
  CorvaneMonitor& m = start();
  foreground_.front(kEditor, "Xcode");
  pass(m, 16);
  ASSERT_TRUE(m.current_session().has_value());
  // The wall clock goes back an hour while the boot clock keeps running.
  clock_.step_wall_seconds(-3600);
  runner_.clear_runs();
  for (int i = 0; i < 30; ++i) pass(m, 60);  // half an hour of use

  // Every 60-second pass is more than the idle period, so the idle check runs on all 30 passes.
  EXPECT_EQ(runner_.runs_with("ioreg").size(), 30u);  // the idle check ran on every pass
  // The heartbeat file takes the wall time as it stands, stepped back.
  EXPECT_EQ(home_.read_data_file("monitor.heartbeat"), base::unix_seconds_text(clock_.now_utc()));
  ASSERT_TRUE(m.current_session().has_value());
  m.end_current_session(std::nullopt, corvane::END_MONITOR_STOP);
  // The length is measured on the boot clock: 30 × 60 = 1800 s.
  EXPECT_DOUBLE_EQ(*last("session_end").duration_seconds, 1800.0);
}

TEST_F(MonitorPasses, AWallClockSetForwardIsNoSleep) {
  CorvaneMonitor& m = start();
  foreground_.front(kEditor, "Xcode");
  pass(m, 16);
  ASSERT_TRUE(m.current_session().has_value());
  // The wall clock jumps an hour, but only 4 s pass on the boot clock, so there is no gap.
  clock_.step_wall_seconds(3600);
  pass(m, 4);
  ASSERT_TRUE(m.current_session().has_value());
  m.end_current_session(std::nullopt, corvane::END_MONITOR_STOP);
  EXPECT_EQ(last("session_end").metadata["end_reason"], "monitor_stop");
  EXPECT_DOUBLE_EQ(*last("session_end").duration_seconds, 4.0);
}

TEST_F(MonitorPasses, ASuspendIsClippedAsASleep) {
  // A real suspend: the wall and boot clocks jump, the steady clock stands still.
  CorvaneMonitor& m = start();
  foreground_.front(kEditor, "Xcode");
  pass(m, 16);
  ASSERT_TRUE(m.current_session().has_value());
  pass(m, 3);
  set_idle(1800.0);
  // The wall and boot clocks jump 1800 s together.
  clock_.suspend_seconds(1800);
  pass(m, 0.5);
  EXPECT_EQ(last("session_end").metadata["end_reason"], "system_gap");
  // The session ran from 16 s to the tick at 19 s, so it lasted 3 s.
  EXPECT_DOUBLE_EQ(*last("session_end").duration_seconds, 3.0);
}

TEST_F(MonitorPasses, LoopStartsWithTheAppInFrontAndStopsInOrder) {
  CorvaneMonitor& m = make();
  // A paused flag left from before is cleared by the loop start.
  home_.write_data_file("paused", "1");
  foreground_.front(kChrome, "Google Chrome");
  int passes = 0;
  // Each pass advances 2 s, and the third one stops the loop, so the session and the monitoring
  // run each last 6 s.
  foreground_.on_detect = [&] {
    clock_.advance_seconds(2);
    if (++passes == 3) m.stop_monitoring();
  };
  m.monitor_loop();

  EXPECT_EQ(passes, 3);
  EXPECT_FALSE(home_.data_file_exists("paused"));
  EXPECT_THAT(types(),
              ElementsAre("monitoring_start", "session_start", "session_end", "monitoring_end"));
  EXPECT_EQ(last("session_end").metadata["end_reason"], "monitor_stop");
  EXPECT_DOUBLE_EQ(*last("session_end").duration_seconds, 6.0);
  EXPECT_DOUBLE_EQ(*last("monitoring_end").duration_seconds, 6.0);
  EXPECT_EQ(meta(last("monitoring_start")), "{}");
  // The application in front at the start is adopted, so the passes report no switch and no
  // app_switch row is written.
  EXPECT_THAT(foreground_.adopted, ElementsAre(kChrome));
  // status:true at the start, then the sync warning for a record with no sign-in, then
  // status:false from the stop work.
  EXPECT_THAT(channel_.sent,
              ElementsAre("status:true",
                          "warning:Sync disabled \u2014 sign in from the tray menu to connect "
                          "your device.",
                          "status:false"));
}

TEST_F(MonitorPasses, ARowThatFailsAtTheLoopStartIsLoggedAndTheLoopGoesOn) {
  CorvaneMonitor& m = make();
  LogCapture log;
  // The first session check fails once, as a refused row.
  rules_.start_failures = 1;
  foreground_.front(kChrome, "Google Chrome");
  int passes = 0;
  foreground_.on_detect = [&] {
    clock_.advance_seconds(2);
    if (++passes == 3) m.stop_monitoring();
  };
  m.monitor_loop();

  EXPECT_EQ(passes, 3);
  // The failure is logged once, as a pass error is, and the loop carries on.
  EXPECT_EQ(log.count("[corvane.monitor] ERROR: Error in monitoring loop: metadata cannot be "
                      "stored as JSON"),
            1);
  // The session opened all the same: adopted as the application in front, so the passes saw
  // no switch, and closed by the stop work.
  EXPECT_THAT(foreground_.adopted, ElementsAre(kChrome));
  EXPECT_THAT(types(),
              ElementsAre("monitoring_start", "session_start", "session_end", "monitoring_end"));
  EXPECT_DOUBLE_EQ(*last("session_end").duration_seconds, 6.0);
}

// Records when the loop starts and stops it, against the rows and messages so far.
class RecordingObserver final : public corvane::SystemObserver {
 public:
  std::function<std::string()> moment;
  std::vector<std::string> calls;
  void start() override { calls.push_back("start after " + moment()); }
  void stop() override { calls.push_back("stop after " + moment()); }
};

TEST_F(MonitorPasses, TheObserverRunsFromLoopStartToStopWork) {
  CorvaneMonitor& m = make();
  RecordingObserver observer;
  observer.moment = [&] {
    const auto all = types();
    return all.back() + " with " + std::to_string(channel_.sent.size()) + " sent";
  };
  m.set_app_observer(&observer);
  foreground_.front(kEditor, "Xcode");
  foreground_.on_detect = [&] { m.stop_monitoring(); };
  m.monitor_loop();
  // The observer starts after the monitoring_start row and before any message. It stops after the
  // monitoring_end row; the stop work's status:false is sent after that.
  EXPECT_THAT(observer.calls, ElementsAre("start after monitoring_start with 0 sent",
                                          "stop after monitoring_end with 2 sent"));
  EXPECT_EQ(channel_.sent.back(), "status:false");
}

TEST_F(MonitorPasses, AFailedPassIsLoggedAndTheLoopGoesOn) {
  bridge_.offers.autorelease_pools = true;
  CorvaneMonitor& m = make();
  // An unparsable config.json makes every reload raise.
  home_.write_data_file("config.json", "{not json");
  int passes = 0;
  // 61 s per pass makes the reload due on both passes.
  foreground_.on_detect = [&] {
    clock_.advance_seconds(61);
    if (++passes == 2) m.stop_monitoring();
  };
  LogCapture log;
  m.monitor_loop();
  int errors = 0;
  for (const auto& line : log.lines()) {
    if (line.find("[corvane.monitor] ERROR: Error in monitoring loop: ") != std::string::npos) {
      ++errors;
    }
  }
  EXPECT_EQ(errors, 2);
  // The heartbeat comes after the reload in the pass, so a raising reload skips it.
  EXPECT_FALSE(home_.data_file_exists("monitor.heartbeat"));  // after the failing duty
  // Every autorelease pool pushed was popped, including on passes that raised.
  EXPECT_EQ(bridge_.pools_pushed(), bridge_.pools_popped());
  EXPECT_GE(bridge_.pools_pushed(), 4);  // first session check, two passes, stop work
}

TEST_F(MonitorPasses, InterruptRunsTheStopWork) {
  CorvaneMonitor& m = make();
  foreground_.front(kEditor, "Xcode");
  // An interrupt through the stop token instead of stop_monitoring still runs the stop work's
  // rows.
  foreground_.on_detect = [&] { stop_.request_stop(15); };
  m.monitor_loop();
  EXPECT_THAT(types(),
              ElementsAre("monitoring_start", "session_start", "session_end", "monitoring_end"));
}

TEST_F(MonitorPasses, SwitchIsSentToTheDesktop) {
  CorvaneMonitor& m = start();
  foreground_.front(kEditor, "Xcode");
  foreground_.report(ChangeReport::Kind::kActivation, "[10:00:00] ACTIVATED - Xcode");
  pass(m, 1);
  // From "None", because no session was open, to Xcode, with an empty url.
  EXPECT_THAT(channel_.sent, ElementsAre("app_switch:None>Xcode:"));
}

// The session open at an identity change ends in the store that holds its start; the
// application in front goes on in a session of the new store.
TEST_F(MonitorPasses, IdentityChangeMovesLaterRowsToTheNewStore) {
  CorvaneMonitor& m = start();
  foreground_.front(kEditor, "Xcode");
  m.start_session(kEditor, "Xcode");
  home_.write_data_file("config.json", R"({"user_id": "u1", "device_id": "d1"})");
  // The moments file: an object with an id and title, a string, and an object with only a type.
  home_.write_data_file("pending_moments.json",
                        R"([{"id": 7, "title": "Nice"}, "odd", {"moment_type": "streak"}])");
  LogCapture log;
  // 61 s makes the reload due. It reads the new identity and moves to u1_d1_activity.db.
  pass(m, 61);
  EXPECT_EQ(m.db().db_path(), home_.data_file("u1_d1_activity.db"));
  ASSERT_TRUE(m.current_session().has_value());
  EXPECT_EQ(m.current_session()->app_name, "Xcode");
  m.end_current_session(std::nullopt, corvane::END_MONITOR_STOP);
  // The old store has only the session that was open at the change, ended there with reason
  // identity_change after 61 s.
  EXPECT_THAT(types(), ElementsAre("session_start", "session_end"));  // the old store
  EXPECT_EQ(last("session_end").metadata["end_reason"], "identity_change");
  EXPECT_DOUBLE_EQ(*last("session_end").duration_seconds, 61.0);
  // Both stores' records hold no open session: the old one closed by the change, the new one by
  // the end above.
  EXPECT_TRUE(db_->open_sessions().empty());
  corvane::LocalActivityDB fresh(home_.data_file("u1_d1_activity.db"), clock_);
  std::vector<std::string> fresh_types;
  for (const auto& row : fresh.get_unsynced_batch()) fresh_types.push_back(row.event_type);
  // The new store holds the session opened there for the application in front, then its end.
  EXPECT_THAT(fresh_types, ElementsAre("session_start", "session_end"));
  EXPECT_TRUE(fresh.open_sessions().empty());

  EXPECT_THAT(rules_.calls, ::testing::IsSupersetOf({"reload", "broadcast"}));
  // The string is skipped. Missing fields take defaults: type "system", an empty message, priority
  // 1, and an id of "" when there is none.
  EXPECT_THAT(channel_.sent,
              ElementsAre(R"(moment:[7,"system","Nice","",1])", R"(moment:["","streak","","",1])"));
  EXPECT_FALSE(home_.data_file_exists("pending_moments.json"));
  bool forwarded = false;
  for (const auto& line : log.lines()) {
    forwarded = forwarded || line.find("INFO: Forwarded 2 moments to Vellum") != std::string::npos;
  }
  EXPECT_TRUE(forwarded);
}

TEST_F(MonitorPasses, SharedFilesStayInTheFixedFolderWhateverDataDirSays) {
  const std::filesystem::path elsewhere = home_.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The record's data_dir points elsewhere, but the shared files stay in the fixed data folder.
  data_dir_ = elsewhere.string();
  CorvaneMonitor& m = make();
  home_.write_data_file("paused", "1");
  home_.write_data_file("pending_moments.json", R"([{"id": 1, "title": "Hi"}])");
  foreground_.on_detect = [&] { m.stop_monitoring(); };
  m.monitor_loop();
  EXPECT_FALSE(home_.data_file_exists("paused"));  // the loop start clears the shared flag

  m.forward_pending_moments();
  EXPECT_THAT(channel_.sent, ::testing::Contains(R"(moment:[1,"system","Hi","",1])"));
  EXPECT_FALSE(home_.data_file_exists("pending_moments.json"));
  // Nothing was written to the other folder.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(MonitorPasses, BrokenConfigFailsTheReloadUntilItsNextPeriod) {
  CorvaneMonitor& m = start();
  home_.write_data_file("config.json", R"({"api_key": "k1"})");
  clock_.advance_seconds(61);
  // 61 s after the start: the reload reads api_key k1.
  m.run_one_pass();
  ASSERT_EQ(m.config().api_key, "k1");

  home_.write_data_file("config.json", "{not json");
  clock_.advance_seconds(61);
  // The broken file raises ConfigError and keeps the previous record in force.
  EXPECT_THROW(m.run_one_pass(), corvane::ConfigError);
  EXPECT_EQ(m.config().api_key, "k1");
  // The passes after it do not read the file again before the reload's own period.
  home_.write_data_file("config.json", R"({"api_key": "k2"})");
  clock_.advance_seconds(30);
  // 30 s after the failed reload is within its period, so the file is not read.
  m.run_one_pass();
  EXPECT_EQ(m.config().api_key, "k1");
  // 61 s after the failed try, the period has passed and k2 is read.
  clock_.advance_seconds(31);
  m.run_one_pass();
  EXPECT_EQ(m.config().api_key, "k2");
}

TEST_F(MonitorPasses, MomentsFileOddCasesNeverStopTheReload) {
  struct Case {
    const char* what;
    bool channel;
    const char* content;
    std::vector<std::string> sent;
    bool file_left;  // pending_moments.json still there for a later run
    bool set_aside;  // moved to pending_moments.json.bad
    bool warned;     // "Failed to read pending moments: ..."
  };
  // For each case: whether the file stays for a later run, whether it is set aside as .bad, and
  // whether the read warning is logged.
  const std::vector<Case> cases = {
      {"without a channel the file waits", false, R"([{"id": "a"}])", {}, true, false, false},
      {"not JSON", true, "{oops", {}, false, true, true},
      {"a top level that is not a list", true, R"({"id": "a"})", {}, false, true, true},
      {"an empty list", true, "[]", {}, false, false, false},
      {"elements that are not objects are skipped",
       true,
       R"([1, null, {"id": "z", "priority": 3}, [], {"title": "T", "message": "M"}])",
       {R"(moment:["z","system","","",3])", R"(moment:["","system","T","M",1])"},
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    with_channel_ = c.channel;
    channel_.sent.clear();
    std::filesystem::remove(home_.data_file("pending_moments.json.bad"));
    CorvaneMonitor& m = start();
    home_.write_data_file("config.json", R"({"api_key": "k"})");
    home_.write_data_file("pending_moments.json", c.content);
    LogCapture log;
    clock_.advance_seconds(61);
    // No case makes the reload raise, and the api key is read in every case.
    EXPECT_NO_THROW(m.run_one_pass()) << c.what;
    EXPECT_EQ(m.config().api_key, "k") << c.what;
    EXPECT_EQ(channel_.sent, c.sent) << c.what;
    EXPECT_EQ(home_.data_file_exists("pending_moments.json"), c.file_left) << c.what;
    EXPECT_EQ(home_.data_file_exists("pending_moments.json.bad"), c.set_aside) << c.what;
    bool warned = false;
    for (const auto& line : log.lines()) {
      warned =
          warned || line.find("WARNING: Failed to read pending moments: ") != std::string::npos;
    }
    EXPECT_EQ(warned, c.warned) << c.what;
    // Whenever the file was taken, no .claimed copy is left behind.
    if (!c.file_left) {
      EXPECT_FALSE(home_.data_file_exists("pending_moments.json.claimed")) << c.what;
    }
    std::filesystem::remove(home_.data_file("pending_moments.json"));
    db_->close();
    std::filesystem::remove(home_.data_dir() / "activity.db");
  }
}

TEST_F(MonitorPasses, AtMostTheNewestThousandMomentsAreForwarded) {
  with_channel_ = true;
  CorvaneMonitor& m = start();
  std::string file = "[";
  // 1500 moments with ids 0 to 1499, oldest first.
  for (int i = 0; i < 1500; ++i)
    file += (i == 0 ? "" : ", ") + std::string(R"({"id": )") + std::to_string(i) + "}";
  home_.write_data_file("pending_moments.json", file + "]");
  LogCapture log;
  m.forward_pending_moments();
  // Only the newest 1000 are sent, from id 500 to 1499 in file order; the 500 oldest are dropped
  // with one warning.
  ASSERT_EQ(channel_.sent.size(), corvane::MAX_PENDING_MOMENTS);
  EXPECT_EQ(channel_.sent.front(), R"(moment:[500,"system","","",1])");
  EXPECT_EQ(channel_.sent.back(), R"(moment:[1499,"system","","",1])");
  EXPECT_EQ(log.count("[corvane.monitor] WARNING: Dropped the 500 oldest pending moments: at most "
                      "1000 are forwarded"),
            1);
  EXPECT_EQ(log.count("INFO: Forwarded 1000 moments to Vellum"), 1);
  EXPECT_FALSE(home_.data_file_exists("pending_moments.json.claimed"));
}

// One extension report over loopback, as the browser sends it; true when it was answered 200.
bool post_browser_report(int port, const std::string& url) {
  return corvane_test::post_browser_event(
      port, R"({"event_type": "browser_navigation", "url": ")" + url +
                R"(", "title": "T", "metadata": {"browser": "chrome"}})");
}

TEST_F(MonitorPasses, IdentityChangeHandsTheNewStoreToTheReceiver) {
  LogCapture log;
  corvane::BrowserReceiver receiver(0, 5.0, clock_, &stop_);
  receiver_ = &receiver;
  CorvaneMonitor& m = start();
  // The receiver is bound here to the first store, before the identity change.
  receiver.start_server(db_);  // as the loop start does
  const int port = receiver.port();
  ASSERT_TRUE(post_browser_report(port, "https://a.example/before"));

  home_.write_data_file("config.json", R"({"user_id": "u2", "device_id": "d2"})");
  pass(m, 61);
  // After the identity change the receiver writes this report to the new store.
  ASSERT_TRUE(post_browser_report(port, "https://a.example/after"));
  receiver.stop_server();

  const auto old_rows = rows();
  // The old store keeps only the report made before the change.
  ASSERT_EQ(old_rows.size(), 1u);
  EXPECT_EQ(old_rows[0].url, "https://a.example/before");
  corvane::LocalActivityDB fresh(home_.data_file("u2_d2_activity.db"), clock_);
  const auto new_rows = fresh.get_unsynced_batch();
  ASSERT_EQ(new_rows.size(), 1u);
  EXPECT_EQ(new_rows[0].event_type, "browser_navigation");
  EXPECT_EQ(new_rows[0].url, "https://a.example/after");
  // The receiver took the store without binding its port again.
  EXPECT_EQ(log.count("Failed to start browser receiver"), 0);
}

// The engine over the process's real change detector and URL policy, with the frontmost
// application and Safari's page coming from the fake bridge and scripted AppleScript answers.
class MonitorOverTheDetector : public ::testing::Test {
 protected:
  // No extension reports, so the policy gets Safari's page from the scripted AppleScript answer.
  class NoBrowserReports final : public corvane::BrowserEventCache {
   public:
    PageInfo latest_page(const std::string&) const override { return {}; }
  };
  // The detector, with a hook the test runs before each look.
  class SteppedForeground final : public corvane::ForegroundSource {
   public:
    explicit SteppedForeground(corvane::ForegroundSource& inner) : inner_(inner) {}
    std::function<void()> before_detect;
    ChangeReport detect_app_changes() override {
      if (before_detect) before_detect();
      return inner_.detect_app_changes();
    }
    FrontmostApp get_current_app_info() override { return inner_.get_current_app_info(); }
    PageInfo browser_url_and_title(std::string_view bundle_id) override {
      return inner_.browser_url_and_title(bundle_id);
    }
    void adopt_current_app(const std::string& bundle_id, const std::string& app_name) override {
      inner_.adopt_current_app(bundle_id, app_name);
    }

   private:
    corvane::ForegroundSource& inner_;
  };

  // The output writer discards its lines, and the bridge sends no workspace notifications. The
  // window-bounds script and Safari's page script answer from the script runner; the url and title
  // come back joined by |SEPARATOR|.
  MonitorOverTheDetector() {
    out_.set_capture([](std::string_view) {});
    bridge_.offers.workspace_notifications = false;
    processes_.on(std::string(corvane::WINDOW_BOUNDS_SCRIPT_MARKER),
                  {ScriptedProcessRunner::output("0,25,800,600")});
    processes_.on(std::string(corvane::SAFARI_PAGE_SCRIPT_MARKER),
                  {ScriptedProcessRunner::output("https://s.example/|SEPARATOR|S")});
  }

  std::vector<EventRow> rows() { return db_->get_unsynced_batch(); }

  corvane_test::TempHome home_;
  corvane_test::ManualClock clock_;
  FakeNativeBridge bridge_;
  ScriptedProcessRunner processes_;
  // Members initialise in declaration order, and each of these takes references to those above it;
  // moving one above what it uses would hand it an object not yet built.
  corvane::OsascriptRunner osascript_{processes_, clock_};
  base::LineWriter out_{-1};
  corvane::UrlWatcher watcher_{bridge_, osascript_, out_};
  NoBrowserReports reports_;
  corvane::UrlPolicy policy_{watcher_, reports_, clock_};
  corvane::UnifiedActivityMonitor detector_{watcher_, policy_, clock_, clock_, out_};
  corvane::DetectorForegroundSource source_{detector_, policy_};
  SteppedForeground foreground_{source_};
  base::StopToken stop_;
  std::shared_ptr<corvane::LocalActivityDB> db_ =
      std::make_shared<corvane::LocalActivityDB>(home_.data_dir() / "activity.db", clock_);
};

TEST_F(MonitorOverTheDetector, TheAppInFrontAtTheStartIsNoSwitch) {
  bridge_.set_front_window(2, "com.apple.Safari", "Safari");
  corvane::LocalConfig config;
  config.check_interval_seconds = 0.01;
  // No capture, no rules, no receiver and no channel: only the detector chain and the store.
  CorvaneMonitor m(config, db_,
                   corvane::MonitorDeps{clock_, processes_, bridge_, foreground_, nullptr, nullptr,
                                        &stop_, nullptr, nullptr});
  int looks = 0;
  // Each look advances 2 s. The second look finds Xcode's window in front, and the third stops the
  // loop.
  foreground_.before_detect = [&] {
    clock_.advance_seconds(2);
    ++looks;
    if (looks == 2) bridge_.set_front_window(3, kEditor, "Xcode");
    if (looks == 3) m.stop_monitoring();
  };
  m.monitor_loop();

  std::vector<std::string> seen;
  for (const auto& row : rows()) seen.push_back(row.event_type + ":" + row.app_name);
  // Safari, in front at the start, opens a session without an app_switch row. Xcode's activation
  // writes app_switch, then Safari's end, then Xcode's start.
  EXPECT_THAT(seen, ElementsAre("monitoring_start:system", "session_start:Safari",
                                "app_switch:Xcode", "session_end:Safari", "session_start:Xcode",
                                "session_end:Xcode", "monitoring_end:system"));
  const auto all = rows();
  // Safari's page comes from the script answer, split at the separator into url and title.
  EXPECT_EQ(all[1].url, "https://s.example/");
  EXPECT_EQ(all[1].window_title, "S");
  EXPECT_EQ(all[2].metadata["from_app"], "Safari");
  EXPECT_EQ(all[3].metadata["end_reason"], "app_switch");
  // Safari was in front from the loop start to the second look: 2 × 2 = 4 s.
  EXPECT_DOUBLE_EQ(*all[3].duration_seconds, 4.0);
}

// --- the rules over the pages of a session ---

// The real engine with the real rule checks on its store, as a user's browsing records and
// counts it; a restart builds both again on the same file.
class PagesWorld {
 public:
  static constexpr double kStep = 10.0;  // seconds between passes

  // Video matches a url and allows 4 minutes with a redirect. The other two match a title and a
  // bundle id, both lower-cased unlike the page's title and Chrome's bundle id, and allow an hour
  // each.
  static constexpr const char* kRules = R"([
        {"name": "Video", "patterns": ["video.example/watch"], "time_limit_minutes": 4,
         "redirect_url": "https://focus.example/back"},
        {"name": "ByTitle", "patterns": ["Cat Video"], "time_limit_minutes": 60},
        {"name": "ByBundle", "patterns": ["com.google.chrome"], "time_limit_minutes": 60}])";

  // Idle is 0, and the redirect, notification and open scripts all succeed. The rules are cached
  // in the store, then read by reload_rules.
  explicit PagesWorld(const std::string& rules = kRules) {
    bridge_.offers = FakeNativeBridge::no_capabilities();
    runner_.on("ioreg", {ScriptedProcessRunner::output("    | |   \"HIDIdleTime\" = 0\n")});
    runner_.on(std::string(corvane::REDIRECT_TAB_SCRIPT_MARKER),
               {ScriptedProcessRunner::exit_status(0)});
    runner_.on(std::string(corvane::LIMIT_NOTIFICATION_SCRIPT_MARKER),
               {ScriptedProcessRunner::exit_status(0)});
    runner_.on("open", {ScriptedProcessRunner::exit_status(0)});
    start();
    db_->cache_settings(Value::object(), base::json::parse(rules).value());
    rules_->reload_rules();
  }

  void start() {
    // The rules go first because they hold the engine as their host. The store opens again on the
    // same file, so a restart keeps the rows.
    rules_.reset();
    monitor_.reset();
    db_ = std::make_shared<corvane::LocalActivityDB>(home_.data_dir() / "activity.db", clock_);
    corvane::LocalConfig config;
    config.idle_threshold_seconds = 600;
    monitor_ = std::make_unique<CorvaneMonitor>(
        config, db_,
        corvane::MonitorDeps{clock_, runner_, bridge_, foreground_, nullptr, nullptr, &stop_,
                             nullptr, &channel_});
    rules_ = std::make_unique<corvane::UsageRules>(corvane::UsageRulesDeps{
        clock_, runner_, *monitor_, &channel_, [](std::size_t) { return std::size_t{0}; }, &stop_});
    // The rules are handed over after the engine is built, then the duty times and the rules' loop
    // start are set as the loop start does.
    monitor_->set_rules(rules_.get());
    monitor_->reset_duty_times();
    rules_->on_loop_start(clock_.now_utc());
  }

  // `url` and `title` in front of the browser for `seconds`, the passes running: the first page
  // of the browser's session comes with its activation, the others as page changes.
  void page(const std::string& url, const std::string& title, double seconds) {
    // An activation when the browser's session is not the open one, and a page change otherwise.
    const bool first =
        !monitor_->current_session() || monitor_->current_session()->bundle_id != kChrome;
    foreground_.front(kChrome, "Google Chrome");
    foreground_.pages[kChrome] = {url, title};
    foreground_.report(first ? ChangeReport::Kind::kActivation : ChangeReport::Kind::kPageChange,
                       first ? "ACTIVATED - Google Chrome" : "URL CHANGED - Google Chrome");
    // The pass at zero handles the report. The following passes take steps of at most kStep: 35 s
    // runs as 10, 10, 10 and 5.
    pass(0);
    double left = seconds;
    while (left > 0) {
      pass(std::min(kStep, left));
      left -= kStep;
    }
  }
  void switch_away() {
    foreground_.front(kEditor, "Xcode");
    foreground_.report(ChangeReport::Kind::kActivation, "ACTIVATED - Xcode");
    pass(0);
  }
  // Each rule's seconds, in list order.
  std::vector<double> usage() { return rules_->get_usage_in_windows(*rules_->rules()); }
  // Returns the messages so far and empties the channel, so the next check sees only new ones.
  std::vector<std::string> take_sent() { return std::exchange(channel_.sent, {}); }
  std::vector<EventRow> rows() { return db_->get_unsynced_batch(); }
  // One pass of the loop `after_seconds` after the one before.
  void pass(double after_seconds) {
    clock_.advance_seconds(after_seconds);
    monitor_->run_one_pass();
  }

 private:
  LogCapture quiet_;
  corvane_test::TempHome home_;
  corvane_test::ManualClock clock_;
  ScriptedProcessRunner runner_;
  FakeNativeBridge bridge_;
  FakeForeground foreground_;
  RecordingChannel channel_;
  base::StopToken stop_;
  std::shared_ptr<corvane::LocalActivityDB> db_;
  std::unique_ptr<CorvaneMonitor> monitor_;
  std::unique_ptr<corvane::UsageRules> rules_;
};

// A url or title pattern counts the time its page was in front, a bundle-id pattern the whole
// session: while the session is open, from its stored rows once another application is in
// front, and again after a restart of the engine; a return to the video page after the restart
// is refused exactly when the time on it reached the 4-minute limit.
TEST(RulesOverPages, EachPatternCountsTheTimeOfWhatItMatches) {
  struct Page {
    const char* url;
    const char* title;
    double seconds;
  };
  struct Case {
    const char* what;
    std::vector<Page> pages;
    std::vector<double> expected;  // Video (url), ByTitle, ByBundle
  };
  constexpr const char* kVideo = "https://video.example/watch?v=7";
  constexpr const char* kDocs = "https://docs.example/guide";
  constexpr const char* kBack = "https://focus.example/back";
  // Expected usage is Video, ByTitle, ByBundle. In "a docs page, then the video", only the video's
  // 35 s match the url and the title, while the bundle counts all 150 + 35 = 185 s.
  const Case cases[] = {
      {"the video, then a docs tab",
       {{kVideo, "Cat video", 150}, {kDocs, "Guide", 10}},
       {150, 150, 160}},
      {"a docs page, then the video",
       {{kDocs, "Guide", 150}, {kVideo, "Cat video", 35}},
       {35, 35, 185}},
      {"the video past its limit, then the redirect page",
       {{kVideo, "Cat video", 250}, {kBack, "Back to work", 20}},
       {250, 250, 270}},
      {"a title alone matches",
       {{"https://other.example/v", "Cat Video (live)", 60}, {kDocs, "Guide", 30}},
       {0, 60, 90}},
      {"the video, docs, the video again",
       {{kVideo, "Cat video", 60}, {kDocs, "Guide", 30}, {kVideo, "Cat video", 45}},
       {105, 105, 135}},
  };
  for (const Case& c : cases) {
    PagesWorld w;
    for (const Page& p : c.pages) w.page(p.url, p.title, p.seconds);
    EXPECT_EQ(w.usage(), c.expected) << c.what << ", the session open";
    w.switch_away();
    EXPECT_EQ(w.usage(), c.expected) << c.what << ", from the stored rows";
    // Builds the engine and rules again over the same store file and checks the counts again.
    w.start();
    EXPECT_EQ(w.usage(), c.expected) << c.what << ", after a restart";

    w.take_sent();
    // Back on the video for no time: it is refused only when the earlier time on it is already at
    // least the 240-second limit, which only the 250-second case reaches.
    w.page(kVideo, "Cat video", 0);
    const auto sent = w.take_sent();
    const bool refused = std::find(sent.begin(), sent.end(), "limit_exceeded:Video") != sent.end();
    EXPECT_EQ(refused, c.expected[0] >= 240) << c.what;
  }
}

// A limit of one, two or three minutes warns once at 85 percent before it blocks, and blocks
// within a pass or two of reaching its limit: the rules tell the engine when the next point
// comes, between its 30-second limit checks, and the loop passes every check_interval_seconds.
TEST(RulesOverPages, AShortLimitWarnsBeforeItBlocks) {
  // The default check interval, so the passes run at the loop's own pace.
  const double interval = corvane::LocalConfig().check_interval_seconds;
  for (const int minutes : {1, 2, 3}) {
    PagesWorld w(R"([{"name": "Short", "patterns": ["video.example/watch"], )"
                 R"("time_limit_minutes": )" +
                 std::to_string(minutes) + "}]");
    const double limit = minutes * 60.0;
    w.page("https://video.example/watch?v=7", "Cat video", 0);
    std::vector<std::pair<double, std::string>> seen;  // seconds on the page, message
    // Enough passes to reach the limit, plus three more, so that a block one or two passes late is
    // still seen.
    const int passes = static_cast<int>(limit / interval) + 3;
    for (int k = 1; k <= passes; ++k) {
      // The seconds on the page at this pass, the time each message is checked against.
      const double on_page = k * interval;
      w.pass(interval);
      for (const std::string& m : w.take_sent()) {
        if (m.starts_with("limit_")) seen.emplace_back(on_page, m);
      }
    }
    ASSERT_GE(seen.size(), 2u) << minutes << " min";
    EXPECT_EQ(seen[0].second, "limit_warning:Short") << minutes << " min";
    // The warning comes at 85 percent or more of the limit and before the limit itself: for 1
    // minute, from 51 s up to just under 60 s.
    EXPECT_GE(seen[0].first, 0.85 * limit) << minutes << " min";
    EXPECT_LT(seen[0].first, limit) << minutes << " min";
    EXPECT_EQ(seen[1].second, "limit_exceeded:Short") << minutes << " min";
    EXPECT_GE(seen[1].first, limit) << minutes << " min";
    // The block comes at the limit or at most two intervals after it.
    EXPECT_LE(seen[1].first, limit + 2 * interval) << minutes << " min";
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const auto& m) { return m.second == "limit_warning:Short"; }),
              1)
        << minutes << " min";
    // The rows in the same order: one warning, then the first exceeded row.
    std::vector<std::string> kinds;
    // The stored limit rows must match the messages: one limit_warning, then the first
    // limit_exceeded.
    for (const EventRow& row : w.rows()) {
      if (row.event_type.starts_with("limit_")) kinds.push_back(row.event_type);
    }
    ASSERT_GE(kinds.size(), 2u) << minutes << " min";
    EXPECT_EQ(kinds[0], "limit_warning") << minutes << " min";
    EXPECT_EQ(kinds[1], "limit_exceeded") << minutes << " min";
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "limit_warning"), 1) << minutes << " min";
  }
}

}  // namespace
