/*
 * Runs SystemProcessRunner against small shell scripts registered through FakeTools, which the
 * scripts reach by name on PATH, and checks each promise the runner makes: argv passed verbatim,
 * how the child ended, no inherited descriptors, time-out and stop killing the group, helpers that
 * hold the pipes, output bounds, stdin feeding, discarded stderr and concurrent runs. Each test
 * gets a fresh fixture with its own FakeTools and runner. gone_within and read_pid poll with a
 * deadline, because the helpers a script starts live outside the runner's control. The observer is
 * process-wide, so the test that sets one clears it again.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/stop.h"
#include "tests/support/fake_tools.h"

namespace {

using base::RunOptions;
using base::RunResult;
using Outcome = base::RunResult::Outcome;
using ::testing::ElementsAre;

// True once `pid` no longer runs. An orphan nobody reaps stays a zombie; that counts as gone.
bool gone_within(pid_t pid, std::chrono::milliseconds bound) {
  // A zombie still answers kill(pid, 0), so a live-looking pid is also checked for state 'Z' in
  // /proc/<pid>/stat.
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the last ") ", because the command name in parentheses may itself
    // contain ") ".
    const auto close = line.rfind(") ");
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
      return true;
    }
    // Polls every 20 ms; false means the process was still running (and not a zombie) when the
    // bound ran out.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class ProcessRunnerTest : public ::testing::Test {
 protected:
  // Only argv and the time-out are set; new_session, stderr capture and the 1 MiB bound keep their
  // defaults.
  static RunOptions options(std::vector<std::string> argv, double timeout = 10.0) {
    RunOptions o;
    o.argv = std::move(argv);
    o.timeout_seconds = timeout;
    return o;
  }

  // Waits for the pid the fake wrote; 0 when it never appeared.
  pid_t read_pid(const std::string& file,
                 std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    // The file may not exist yet, or may be empty, so a failed read or a 0 keeps the loop polling
    // every 10 ms until the bound.
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream in(tools.dir() / file);
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

  // A tool that starts a long-lived helper in its own group, records the helper's pid, then
  // sleeps itself.
  void add_sleeper_with_helper() {
    // The pid goes to a .tmp file that is then renamed, so read_pid never reads a half-written
    // number; "started" lets a test check output captured before a kill.
    tools.add("lingers",
              "sleep 30 &\n"
              "echo $! > \"$FAKE_DIR/helper.pid.tmp\"\n"
              "mv \"$FAKE_DIR/helper.pid.tmp\" \"$FAKE_DIR/helper.pid\"\n"
              "echo started\n"
              "sleep 30\n");
  }

  corvane_test::FakeTools tools;
  base::SystemProcessRunner runner;
};

TEST_F(ProcessRunnerTest, CapturesBothStreamsAndPassesArgumentsWithoutAShell) {
  // Each argument is printed between "out:" and "|". If a shell parsed the argv, the $(...) would
  // run, the ";" would split the command and "*" would glob; the expected output shows each one
  // arrives unchanged.
  tools.add("greet", "printf 'out:%s|' \"$@\"; echo; echo problem >&2; exit 0");
  const std::vector<std::string> argv = {"greet", "a b", "$(touch pwned)", "; rm -rf x", "*"};

  std::vector<std::string> observed_argv;
  Outcome observed_outcome = Outcome::kSpawnFailed;
  int observed_pid = 0;
  // The observer must report the same argv, outcome and pid as the returned result. It is cleared
  // right after the run so it cannot fire in later tests.
  base::set_process_observer([&](const RunOptions& o, const RunResult& r) {
    observed_argv = o.argv;
    observed_outcome = r.outcome;
    observed_pid = r.pid;
  });
  const RunResult r = runner.run(options(argv));
  base::set_process_observer(nullptr);

  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.outcome, Outcome::kExited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "out:a b|out:$(touch pwned)|out:; rm -rf x|out:*|\n");
  EXPECT_EQ(r.err, "problem\n");
  EXPECT_GT(r.elapsed_seconds, 0.0);
  EXPECT_THAT(tools.calls("greet"),
              ElementsAre(ElementsAre("a b", "$(touch pwned)", "; rm -rf x", "*")));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_EQ(observed_argv, argv);
  EXPECT_EQ(observed_outcome, Outcome::kExited);
  EXPECT_GT(observed_pid, 0);
  EXPECT_EQ(observed_pid, r.pid);
}

TEST_F(ProcessRunnerTest, ReportsHowTheChildEnded) {
  tools.add("fails", "echo partial; exit 3");
  // The script signals itself with SIGTERM; the sleep keeps it from exiting normally before the
  // signal lands, so the outcome is kSignaled.
  tools.add("dies", "kill -TERM $$; sleep 5");

  const RunResult failed = runner.run(options({"fails"}));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.outcome, Outcome::kExited);
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_EQ(failed.out, "partial\n");

  const RunResult died = runner.run(options({"dies"}));
  EXPECT_FALSE(died.ok());
  EXPECT_EQ(died.outcome, Outcome::kSignaled);
  EXPECT_EQ(died.term_signal, SIGTERM);

  // A name not found on PATH never produces a child: the outcome is kSpawnFailed with ENOENT, and
  // pid stays 0.
  const RunResult missing = runner.run(options({"corvane-no-such-tool"}));
  EXPECT_EQ(missing.outcome, Outcome::kSpawnFailed);
  EXPECT_EQ(missing.spawn_errno, ENOENT);
  EXPECT_EQ(missing.pid, 0);
  EXPECT_FALSE(missing.ok());

  // An empty argv is refused with EINVAL.
  const RunResult empty = runner.run(options({}));
  EXPECT_EQ(empty.outcome, Outcome::kSpawnFailed);
  EXPECT_EQ(empty.spawn_errno, EINVAL);
}

// A library's socket or file opened without close-on-exec must not reach a tool. The child
// lists its own descriptors: the three standard ones and the directory ls reads, nothing else.
TEST_F(ProcessRunnerTest, DescriptorsOpenedWithoutCloseOnExecDoNotReachTheChild) {
  // Neither descriptor has close-on-exec. The F_DUPFD copy sits at 60 or above, so a runner that
  // closed only a low range of descriptors would leak it.
  const int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  const int high = ::fcntl(plain, F_DUPFD, 60);
  ASSERT_GE(high, 60);
  const RunResult r = runner.run(options({"ls", "-1", "/proc/self/fd"}));
  ::close(plain);
  ::close(high);
  ASSERT_TRUE(r.ok()) << r.err;
  std::vector<std::string> listed;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) listed.push_back(line);
  EXPECT_THAT(listed, ElementsAre("0", "1", "2", "3")) << "inheritable: " << plain << ", " << high;
}

TEST_F(ProcessRunnerTest, TimeOutKillsTheWholeGroup) {
  add_sleeper_with_helper();
  // With a 0.5 s time-out, elapsed must be at least 0.5 s and well under the script's 30 s sleep.
  // The helper shares the child's new session, so the group kill must take it too.
  const RunResult r = runner.run(options({"lingers"}, 0.5));

  EXPECT_EQ(r.outcome, Outcome::kTimedOut);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.out, "started\n");
  EXPECT_GE(r.elapsed_seconds, 0.5);
  EXPECT_LT(r.elapsed_seconds, 5.0);
  const pid_t helper = read_pid("helper.pid");
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(gone_within(helper, std::chrono::seconds(2))) << "helper " << helper;
}

TEST_F(ProcessRunnerTest, HelperHoldingThePipeDoesNotHoldTheRunner) {
  // Without a session of its own the helper survives the kill and keeps stdout open; the
  // runner must still come back soon after the time-out.
  add_sleeper_with_helper();
  // With new_session false only the child is killed, and the helper keeps stdout open. The 3 s
  // bound shows the runner returned after its bounded drain, not after the helper's 30 s.
  RunOptions o = options({"lingers"}, 0.3);
  o.new_session = false;
  const RunResult timed_out = runner.run(o);
  EXPECT_EQ(timed_out.outcome, Outcome::kTimedOut);
  EXPECT_LT(timed_out.elapsed_seconds, 3.0);
  const pid_t first_helper = read_pid("helper.pid");
  ASSERT_GT(first_helper, 0);
  ::kill(first_helper, SIGKILL);
  std::filesystem::remove(tools.dir() / "helper.pid");

  // A child that ends on its own while its helper lives on is done when it ends.
  tools.add("starts-helper",
            "sleep 30 &\n"
            "echo $! > \"$FAKE_DIR/helper.pid\"\n"
            "echo done\n");
  // The 20 s time-out cannot end this run. Only returning when the child exits, instead of waiting
  // for pipe EOF held by the sleeping helper, keeps elapsed under 3 s.
  const RunResult finished = runner.run(options({"starts-helper"}, 20.0));
  EXPECT_TRUE(finished.ok());
  EXPECT_EQ(finished.out, "done\n");
  EXPECT_LT(finished.elapsed_seconds, 3.0);
  const pid_t helper = read_pid("helper.pid");
  ASSERT_GT(helper, 0);
  ::kill(helper, SIGKILL);
}

TEST_F(ProcessRunnerTest, OutputBeyondTheBoundIsReadAndDropped) {
  // Three million and two million bytes are far beyond the 1000-byte bound and a pipe's buffer. If
  // the runner stopped reading at the bound, the script would block on a full pipe and never exit
  // cleanly; ok() shows the excess was read and dropped.
  tools.add("chatty", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; echo end >&2");
  RunOptions o = options({"chatty"});
  o.max_output_bytes = 1000;
  const RunResult r = runner.run(o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, std::string(1000, '\0'));
  EXPECT_EQ(r.err, std::string(1000, '\0'));
}

TEST_F(ProcessRunnerTest, FeedsStdinWhileReadingOutput) {
  tools.add("echo-back", "cat");
  // Larger than a pipe's buffer both ways, so feeding and reading must interleave.
  std::string data;
  // The loop builds about 600,000 bytes. 2 << 20 is 2,097,152 bytes, above that size, so nothing
  // is cut from the echoed copy.
  for (int i = 0; data.size() < 600'000; ++i) data += "line " + std::to_string(i) + "\n";
  RunOptions o = options({"echo-back"});
  o.stdin_data = data;
  o.max_output_bytes = 2 << 20;
  const RunResult r = runner.run(o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, data);

  // Without data the child reads an empty /dev/null, never the runner's own stdin.
  const RunResult no_input = runner.run(options({"echo-back"}));
  EXPECT_TRUE(no_input.ok());
  EXPECT_EQ(no_input.out, "");
}

TEST_F(ProcessRunnerTest, ChildThatIgnoresItsStdinDoesNotBreakTheRunner) {
  // The child is gone before the input is written: EPIPE, never a SIGPIPE in this process.
  tools.add("deaf", "exec 0<&-; echo ok");
  RunOptions o = options({"deaf"});
  o.stdin_data = std::string(1 << 20, 'x');
  const RunResult r = runner.run(o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "ok\n");
}

TEST_F(ProcessRunnerTest, StderrCanBeDiscarded) {
  tools.add("noisy", "echo out; echo err >&2");
  RunOptions o = options({"noisy"});
  // With capture_stderr off, err stays empty while stdout is still captured.
  o.capture_stderr = false;
  const RunResult r = runner.run(o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ProcessRunnerTest, StopFromAnotherThreadKillsTheGroupAndThrows) {
  add_sleeper_with_helper();
  base::StopToken stop;
  RunOptions o = options({"lingers"}, 60.0);
  o.stop = &stop;

  // The stop is requested only once the helper's pid exists, so the child and its helper are both
  // running. The 60 s time-out means only the stop can end run() within the 5 s bound.
  std::thread stopper([&] {
    if (read_pid("helper.pid") > 0) stop.request_stop(SIGTERM);
  });
  const auto start = std::chrono::steady_clock::now();
  bool interrupted = false;
  try {
    runner.run(o);
  } catch (const base::Interrupted& e) {
    interrupted = true;
    EXPECT_EQ(e.signal, SIGTERM);
  }
  stopper.join();
  EXPECT_TRUE(interrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const pid_t helper = read_pid("helper.pid");
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(gone_within(helper, std::chrono::seconds(2))) << "helper " << helper;

  // Already stopped: nothing is started.
  tools.add("never", "echo ran");
  o.argv = {"never"};
  EXPECT_THROW(runner.run(o), base::Interrupted);
  EXPECT_TRUE(tools.calls("never").empty());
}

TEST_F(ProcessRunnerTest, RunsFromSeveralThreadsAtOnce) {
  // Each run sleeps 0.1 s, so the six runs overlap. Each thread writes only its own slot of outs,
  // so no lock is needed, and matching output per index shows no pipes were crossed.
  tools.add("ident", "sleep 0.1; echo \"$1\"");
  constexpr int kThreads = 6;
  std::vector<std::string> outs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      outs[i] = runner.run(options({"ident", std::to_string(i)})).out;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(outs[i], std::to_string(i) + "\n");
}

}  // namespace
