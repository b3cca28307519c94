#include "corvane/probes/osascript_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/fake_tools.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_process_runner.h"

namespace {

using corvane::OsascriptRunner;
using corvane_test::ScriptedProcessRunner;
using ::testing::ElementsAre;

TEST(RunOsascript, ChildOutcomesBecomeText) {
  struct Case {
    const char* name;
    const char* body;
    std::string expected;
  };
  const Case cases[] = {
      {"stripped stdout", "printf '  com.apple.Finder|Finder \\n\\n'", "com.apple.Finder|Finder"},
      {"stderr discarded", "echo oops >&2; echo fine", "fine"},
      {"non-zero status", "echo partial; exit 1", ""},
      {"invalid UTF-8 repaired", "printf 'caf\\303\\251 \\377ok\\n'", "caf\xc3\xa9 \xef\xbf\xbdok"},
      {"line ends as text", "printf 'a\\r\\nb\\rc\\r\\n'", "a\nb\nc"},
  };
  for (const auto& c : cases) {
    corvane_test::FakeTools tools;
    tools.add("osascript", c.body);
    corvane_test::ManualClock clock;
    OsascriptRunner runner(base::system_process_runner(), clock);
    EXPECT_EQ(runner.run_osascript("-- corvane:test\nreturn 1"), c.expected) << c.name;
    EXPECT_THAT(tools.calls("osascript"),
                ElementsAre(ElementsAre("-e", "-- corvane:test\nreturn 1")))
        << c.name;
    EXPECT_EQ(runner.timeout_streak(), 0) << c.name;
  }
}

TEST(RunOsascript, MissingFromPathGivesEmptyText) {
  corvane_test::FakeTools tools;  // no osascript in it
  corvane_test::ScopedEnv path("PATH", tools.bin_dir().string());
  corvane_test::ManualClock clock;
  OsascriptRunner runner(base::system_process_runner(), clock);
  EXPECT_EQ(runner.run_osascript("return 1"), "");
  EXPECT_EQ(runner.timeout_streak(), 0);
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A killed orphan may linger as a zombie until init reaps it; it no longer runs.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  for (int i = 0; i < 3 && stat >> field; ++i) {
  }
  return field == "Z";
}

TEST(RunOsascript, TimeOutKillsTheWholeProcessGroup) {
  corvane_test::FakeTools tools;
  // The grandchild keeps the output pipe open and would outlive a kill of osascript alone.
  tools.add("osascript", "sleep 30 & echo $! > \"$FAKE_DIR/grandchild.pid\"\nsleep 30");
  corvane_test::ManualClock clock;
  OsascriptRunner runner(base::system_process_runner(), clock);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runner.run_osascript("return 1", 0.3), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(runner.timeout_streak(), 1);

  pid_t grandchild = 0;
  std::ifstream(tools.dir() / "grandchild.pid") >> grandchild;
  ASSERT_GT(grandchild, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!process_gone(grandchild) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(process_gone(grandchild)) << "grandchild " << grandchild << " survived";
}

TEST(RunOsascript, PassesTheGuardsToTheProcessRunner) {
  ScriptedProcessRunner processes;
  processes.on("osascript", {ScriptedProcessRunner::output("ok")});
  corvane_test::ManualClock clock;
  OsascriptRunner runner(processes, clock);
  EXPECT_EQ(runner.run_osascript("return 1", 1.0), "ok");
  EXPECT_EQ(runner.run_osascript("return 1", 0.0), "ok");
  ASSERT_EQ(processes.runs().size(), 2u);
  const base::RunOptions& first = processes.runs()[0];
  EXPECT_THAT(first.argv, ElementsAre("osascript", "-e", "return 1"));
  EXPECT_TRUE(first.new_session);
  EXPECT_DOUBLE_EQ(first.timeout_seconds, 1.0);
  // A zero time-out must still bound the child, not lift the bound.
  EXPECT_GT(processes.runs()[1].timeout_seconds, 0.0);
}

class Breaker : public ::testing::Test {
 protected:
  ScriptedProcessRunner processes;
  corvane_test::ManualClock clock;
  OsascriptRunner runner{processes, clock};

  void answer(ScriptedProcessRunner::Answer a) { processes.on("osascript", {std::move(a)}); }
  void time_outs(int n) {
    answer(ScriptedProcessRunner::timed_out());
    for (int i = 0; i < n; ++i) EXPECT_EQ(runner.run_osascript("x"), "");
  }
};

TEST_F(Breaker, FifthTimeOutInARowStopsSpawningForSixtySeconds) {
  time_outs(4);
  EXPECT_EQ(runner.timeout_streak(), 4);
  EXPECT_FALSE(runner.cooling_down());
  time_outs(1);
  EXPECT_TRUE(runner.cooling_down());
  EXPECT_EQ(runner.timeout_streak(), 0);

  answer(ScriptedProcessRunner::output("late"));
  const std::size_t spawned = processes.runs().size();
  clock.advance_seconds(59.9);
  EXPECT_EQ(runner.run_osascript("x"), "");
  EXPECT_EQ(processes.runs().size(), spawned) << "no child during the cool-down";
  EXPECT_EQ(runner.timeout_streak(), 0);

  clock.advance_seconds(0.2);
  EXPECT_EQ(runner.run_osascript("x"), "late");
  EXPECT_EQ(processes.runs().size(), spawned + 1);
}

TEST_F(Breaker, AnyChildThatEndsInTimeRestartsTheCount) {
  time_outs(4);
  answer(ScriptedProcessRunner::exit_status(1));
  EXPECT_EQ(runner.run_osascript("x"), "");
  EXPECT_EQ(runner.timeout_streak(), 0);
  time_outs(4);
  EXPECT_FALSE(runner.cooling_down());
}

TEST_F(Breaker, SpawnFailureLeavesTheCountAlone) {
  time_outs(2);
  answer(ScriptedProcessRunner::spawn_failure());
  EXPECT_EQ(runner.run_osascript("x"), "");
  EXPECT_EQ(runner.timeout_streak(), 2);
}

TEST_F(Breaker, TripsAgainAfterTheCoolDown) {
  time_outs(5);
  clock.advance_seconds(60.5);
  time_outs(4);
  EXPECT_FALSE(runner.cooling_down());
  time_outs(1);
  EXPECT_TRUE(runner.cooling_down());
}

}  // namespace
