// Tests that change process-wide signal state: their own binary, so base_tests keeps the
// defaults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>

#include "base/line_writer.h"
#include "base/process.h"
#include "base/stop.h"
#include "tests/support/fake_tools.h"

namespace {

using namespace std::chrono_literals;

class StopSignals : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { base::install_stop_signal_handlers(); }
  void TearDown() override { base::process_stop_token().reset(); }
};

TEST_F(StopSignals, EachStopSignalSetsTheProcessToken) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    base::StopToken& token = base::process_stop_token();
    token.reset();
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_TRUE(token.stop_requested()) << strsignal(sig);
    EXPECT_EQ(token.stop_signal(), sig);
  }
}

TEST_F(StopSignals, SignalFromOutsideWakesAWaitingThread) {
  bool woke = false;
  std::thread waiter([&] { woke = base::process_stop_token().wait_for(30); });
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(base::process_stop_token().stop_signal(), SIGTERM);
}

TEST_F(StopSignals, SigpipeIsIgnored) {
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST_F(StopSignals, WriteToAClosedReaderFailsInsteadOfKilling) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  base::LineWriter writer(fds[1]);
  std::string error;
  EXPECT_FALSE(writer.write_line("anyone there?", &error));
  EXPECT_EQ(error, "Broken pipe");
  ::close(fds[1]);
}

// The fields of /proc/<pid>/status that hold signal sets, as bit masks.
std::uint64_t sig_field(const std::string& status, const std::string& field) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << field << " missing in " << status;
  return ~std::uint64_t{0};
}

TEST_F(StopSignals, ChildStartsWithAnEmptyMaskAndDefaultDispositions) {
  // This thread blocks stop signals and the process ignores SIGPIPE; none of it may reach a
  // tool, or a tool could neither be stopped nor notice a closed pipe.
  sigset_t blocked, old;
  sigemptyset(&blocked);
  for (int sig : {SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&blocked, sig);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);

  corvane_test::FakeTools tools;
  // Builtins only, so the status read is the shell's own.
  tools.add("sigreport",
            "while read -r l; do case $l in Sig*) echo \"$l\";; esac; done < /proc/$$/status");
  base::RunOptions options;
  options.argv = {"sigreport"};
  const base::RunResult r = base::SystemProcessRunner().run(options);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(sig_field(r.out, "SigBlk"), 0u) << r.out;
  const std::uint64_t ignored = sig_field(r.out, "SigIgn");
  EXPECT_EQ(ignored & (std::uint64_t{1} << (SIGPIPE - 1)), 0u) << r.out;
}

// With SIGCHLD ignored the kernel reaps the child itself and waitpid() fails with ECHILD.
// The runner must report that as a failure at once: not as "exited 0", and not by spinning on
// the child's pidfd until the deadline.
TEST(ReapingFails, AChildReapedBehindTheRunnersBackIsAnErrorOutcome) {
  struct sigaction ignore = {};
  struct sigaction old = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  base::RunOptions options;
  options.argv = {"sh", "-c", "echo done"};
  options.timeout_seconds = 20;
  const base::RunResult r = base::SystemProcessRunner().run(options);
  ::sigaction(SIGCHLD, &old, nullptr);

  EXPECT_EQ(r.outcome, base::RunResult::Outcome::kLost);
  EXPECT_EQ(r.reap_errno, ECHILD);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.out, "done\n");
}

}  // namespace
