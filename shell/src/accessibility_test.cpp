/*
 * Drives refresh_accessibility and run_grant_flow through an AccessibilityEnv built from test
 * doubles. The probe answers from a string, tccutil is a recording fake, and the callbacks count
 * tray updates and monitor restarts and collect notification titles and opened URLs. A temporary
 * home holds the flag file, so each test starts with no legacy reset done. The tests walk the
 * state changes (first answer, repeats, refusal, grant with and without a running monitor) and
 * check that every tccutil outcome is logged and that none stops the flow.
 */
#include "shell/src/accessibility.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace {

using corvane_lib::AccessibilityEnv;
using corvane_lib::AppState;
using Outcome = base::RunResult::Outcome;

// One probe answer: "trusted", "tap-only" or "none".
class ScriptedProbe final : public corvane_lib::AccessibilityProbe {
 public:
  std::string answer = "none";
  bool process_trusted() override { return answer == "trusted"; }
  bool listen_only_tap_available() override { return answer == "trusted" || answer == "tap-only"; }
};

// tccutil as the runner sees it: each run takes the next result (the last one repeats).
class FakeTccutil final : public base::ProcessRunner {
 public:
  std::deque<base::RunResult> results;
  std::vector<std::vector<std::string>> runs;
  // With no results a run returns a default RunResult; otherwise the front result is used and the
  // last one stays for every later run.
  base::RunResult run(const base::RunOptions& options) override {
    runs.push_back(options.argv);
    base::RunResult r = results.empty() ? base::RunResult{} : results.front();
    if (results.size() > 1) results.pop_front();
    return r;
  }
  static base::RunResult exited(int code, std::string err = "") {
    base::RunResult r;
    r.outcome = Outcome::kExited;
    r.exit_code = code;
    r.err = std::move(err);
    return r;
  }
  static base::RunResult signaled(int sig) {
    base::RunResult r;
    r.outcome = Outcome::kSignaled;
    r.term_signal = sig;
    return r;
  }
  static base::RunResult missing() {
    base::RunResult r;
    r.outcome = Outcome::kSpawnFailed;
    r.spawn_errno = ENOENT;
    return r;
  }
};

class Accessibility : public ::testing::Test {
 protected:
  corvane_test::TempHome home_;
  ScriptedProbe probe_;
  FakeTccutil tccutil_;
  fw::PoisonMutex<AppState> state_;
  std::vector<std::string> notifications_;
  std::vector<std::string> opened_;
  int tray_updates_ = 0;
  int restarts_ = 0;
  bool monitor_running_ = true;

  // Each call builds a fresh env over the same recorders; notify keeps only the title.
  AccessibilityEnv env() {
    AccessibilityEnv e;
    e.probe = &probe_;
    e.runner = &tccutil_;
    e.notify = [this](const std::string& title, const std::string&) {
      notifications_.push_back(title);
    };
    // Counts each restart request and reports the monitor as running unless a test sets
    // monitor_running_ to false.
    e.restart_monitor = [this] {
      ++restarts_;
      return monitor_running_;
    };
    e.update_tray = [this] { ++tray_updates_; };
    e.open_url = [this](const std::string& url) { opened_.push_back(url); };
    return e;
  }
  // Sets the answer and refreshes once, as the timer thread would.
  void probe(const char* answer) {
    probe_.answer = answer;
    corvane_lib::refresh_accessibility(state_, env());
  }
  std::optional<bool> granted() { return state_.lock()->accessibility_granted; }
};

// The two runs the legacy reset makes against the former bundle id, Accessibility first.
const std::vector<std::string> kLegacyRuns[] = {
    {"tccutil", "reset", "Accessibility", "com.corvane.app"},
    {"tccutil", "reset", "AppleEvents", "com.corvane.app"}};

TEST_F(Accessibility, FirstProbeGrantedOnlyRefreshesTheTray) {
  probe("trusted");
  EXPECT_EQ(granted(), true);
  EXPECT_EQ(tray_updates_, 1);
  EXPECT_EQ(restarts_, 0);
  EXPECT_TRUE(notifications_.empty());
  EXPECT_TRUE(tccutil_.runs.empty());
  // The same answer again causes no second tray update.
  probe("trusted");
  EXPECT_EQ(tray_updates_, 1);
}

TEST_F(Accessibility, TheListenOnlyTapCountsAsGranted) {
  probe("tap-only");
  EXPECT_EQ(granted(), true);
  EXPECT_TRUE(notifications_.empty());
}

TEST_F(Accessibility, FirstRefusalResetsTheLegacyGrantsOnceAndTellsTheUser) {
  tccutil_.results = {FakeTccutil::exited(0)};
  probe("none");
  EXPECT_EQ(granted(), false);
  EXPECT_EQ(tray_updates_, 1);
  ASSERT_EQ(tccutil_.runs.size(), 2u);
  EXPECT_EQ(tccutil_.runs[0], kLegacyRuns[0]);
  EXPECT_EQ(tccutil_.runs[1], kLegacyRuns[1]);
  // After the reset the flag file exists and is empty.
  EXPECT_EQ(home_.read_data_file("legacy_accessibility_reset"), "");
  EXPECT_EQ(notifications_, std::vector<std::string>{"corvane needs Accessibility"});

  probe("none");  // the same answer: nothing
  EXPECT_EQ(tray_updates_, 1);
  EXPECT_EQ(notifications_.size(), 1u);

  // Granted while a monitor runs: restarted and told; lost again: only the notification.
  probe("trusted");
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(notifications_.back(), "corvane can see your activity now");
  // The flag now exists, so a second refusal runs no tccutil. The tray count of 3 comes from none,
  // trusted and none.
  probe("none");
  EXPECT_EQ(tccutil_.runs.size(), 2u);
  EXPECT_EQ(notifications_.back(), "corvane needs Accessibility");
  EXPECT_EQ(tray_updates_, 3);
}

TEST_F(Accessibility, AGrantWithoutARunningMonitorShowsNothing) {
  // The pre-written flag means the refusal runs no tccutil at all.
  home_.write_data_file("legacy_accessibility_reset", "");
  probe("none");
  // restart_monitor still runs on the grant but returns false, so no notification follows.
  monitor_running_ = false;
  notifications_.clear();
  probe("trusted");
  EXPECT_EQ(restarts_, 1);
  EXPECT_TRUE(notifications_.empty());
  EXPECT_EQ(tray_updates_, 2);
  EXPECT_TRUE(tccutil_.runs.empty());
}

TEST_F(Accessibility, LegacyResetLogsEachOutcomeAndWritesTheFlagWhateverTheyGave) {
  struct Case {
    base::RunResult result;
    const char* line;
  };
  // A signal leaves stderr empty, so that log line ends in ": ".
  const Case cases[] = {
      {FakeTccutil::missing(),
       "Could not run tccutil to clear the legacy Accessibility grant: No such file or directory"},
      {FakeTccutil::exited(1, "  no such service\n"),
       "tccutil could not reset Accessibility on the legacy bundle id com.corvane.app "
       "(exit status: 1): no such service"},
      {FakeTccutil::signaled(9),
       "tccutil could not reset Accessibility on the legacy bundle id com.corvane.app "
       "(signal: 9): "},
      {FakeTccutil::exited(0),
       "Cleared the Accessibility grant on the legacy bundle id com.corvane.app"},
  };
  for (const Case& c : cases) {
    // Each case removes the flag and uses a fresh state, so the refusal is a first probe and the
    // reset runs again.
    std::filesystem::remove(home_.data_file("legacy_accessibility_reset"));
    fw::PoisonMutex<AppState> fresh;
    tccutil_.results = {c.result};
    corvane_test::LogCapture logs(base::log::Level::kInfo);
    probe_.answer = "none";
    corvane_lib::refresh_accessibility(fresh, env());
    EXPECT_EQ(logs.count(c.line), 1) << c.line;
    EXPECT_TRUE(home_.data_file_exists("legacy_accessibility_reset")) << c.line;
  }
}

TEST_F(Accessibility, GrantFlowGoesOnWhenTccutilIsMissing) {
  tccutil_.results = {FakeTccutil::missing()};
  corvane_test::LogCapture logs(base::log::Level::kInfo);
  corvane_lib::run_grant_flow(env());
  ASSERT_EQ(tccutil_.runs.size(), 1u);
  EXPECT_EQ(tccutil_.runs[0],
            (std::vector<std::string>{"tccutil", "reset", "Accessibility", "com.corvane.desktop"}));
  EXPECT_EQ(logs.count("Could not run tccutil: No such file or directory"), 1);
  EXPECT_EQ(logs.count("Opening Accessibility settings pane"), 1);
  EXPECT_EQ(opened_, std::vector<std::string>{corvane_lib::kAccessibilitySettingsUrl});
  EXPECT_EQ(notifications_, std::vector<std::string>{"Add corvane under Accessibility"});
  // The grant flow never touches the stored grant.
  EXPECT_FALSE(granted().has_value());

  // After a successful reset the success line is logged.
  tccutil_.results = {FakeTccutil::exited(0)};
  corvane_lib::run_grant_flow(env());
  EXPECT_EQ(
      logs.count("Cleared the Accessibility entry for com.corvane.desktop so it can be re-added"),
      1);
}

TEST(AccessibilityProbe, LinuxAnswersTrustedAndTheTapCallbackHandsTheEventBack) {
  int event = 0;
  EXPECT_EQ(corvane_lib::event_tap_noop(nullptr, 5, &event, nullptr), &event);
  ::unsetenv("CORVANE_TEST_AX_FILE");
  EXPECT_TRUE(corvane_lib::system_accessibility_probe().process_trusted());
}

}  // namespace
