#include "base/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace base {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;
    }
  }
}

std::string proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

// What the child sees of its place in the world: its session and group against its pid, its
// open descriptors, blocked and ignored signals, and the first line of its standard input.
// The signals are read by the program the shell becomes (exec keeps the mask and what is
// ignored), never from the shell's own status by a child of it: the shell blocks every signal
// while it forks, and a child under load can read that moment's mask.
const char* kReportScript =
    "read line; echo \"in=$line\"; "
    "echo \"pid=$$ $(cut -d' ' -f5,6 /proc/$$/stat)\"; "
    "echo \"fds=$(ls /proc/$$/fd | sort -n | tr '\\n' ' ')\"; "
    "echo oops >&2; "
    "exec grep -E '^Sig(Blk|Ign)' /proc/self/status";

TEST(LongLivedChild, SpecVariablesReplaceOrJoinTheInheritedEnvironment) {
  ::setenv("CORVANE_CHILD_TEST_KEPT", "kept", 1);
  ::setenv("CORVANE_CHILD_TEST_REPLACED", "old", 1);
  StartedChild child;
  const int rc =
      start_child({{"sh", "-c", "env | grep '^CORVANE_CHILD_TEST_' | sort"},
                   true,
                   false,
                   true,
                   {{"CORVANE_CHILD_TEST_REPLACED", "new"}, {"CORVANE_CHILD_TEST_ADDED", "a=b"}}},
                  child);
  ::unsetenv("CORVANE_CHILD_TEST_KEPT");
  ::unsetenv("CORVANE_CHILD_TEST_REPLACED");
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(read_all(child.stdout_read.get()),
            "CORVANE_CHILD_TEST_ADDED=a=b\nCORVANE_CHILD_TEST_KEPT=kept\n"
            "CORVANE_CHILD_TEST_REPLACED=new\n");
  wait_until_ended(child.pid);
  reap(child.pid);
}

TEST(LongLivedChild, GetsItsOwnSessionPipesDefaultSignalsAndNoOtherDescriptor) {
  // A descriptor without close-on-exec and a blocked, ignored signal in the parent: none of it
  // may reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);

  StartedChild child;
  const int rc = start_child({{"sh", "-c", kReportScript}, true, true, true}, child);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(leaked);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(child.stdin_write.valid());
  ASSERT_TRUE(child.stdout_read.valid());
  EXPECT_EQ(::fcntl(child.stdin_write.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(child.stdout_read.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  ASSERT_EQ(::write(child.stdin_write.get(), "hello\n", 6), 6);
  child.stdin_write.reset();
  const std::string out = read_all(child.stdout_read.get());
  const std::string p = std::to_string(child.pid);
  EXPECT_NE(out.find("in=hello\n"), std::string::npos) << out;
  // Fields 5 and 6 of /proc/PID/stat: process group and session, both the child's own pid.
  EXPECT_NE(out.find("pid=" + p + " " + p + " " + p + "\n"), std::string::npos) << out;
  // 0, 1, 2 and the one the listing itself opens.
  EXPECT_NE(out.find("fds=0 1 2 3 \n"), std::string::npos) << out;
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  // SIGPIPE (and the stop signals) at their defaults: not ignored.
  const auto ign = out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << out;
  const unsigned long long ignored = std::stoull(out.substr(ign + 8, 16), nullptr, 16);
  for (int sig : {SIGPIPE, SIGTERM, SIGHUP, SIGINT}) {
    EXPECT_EQ(ignored & (1ULL << (sig - 1)), 0u) << "signal " << sig << " ignored: " << out;
  }
  EXPECT_EQ(out.find("oops"), std::string::npos) << "standard error goes to /dev/null";
  EXPECT_EQ(wait_until_ended(child.pid), (ExitStatus{ExitStatus::Kind::kExited, 0}));
  reap(child.pid);
}

TEST(LongLivedChild, WithoutPipesStdinAndStdoutAreTheNullDevice) {
  StartedChild child;
  ASSERT_EQ(start_child({{"sh", "-c",
                          "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] && "
                          "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] && "
                          "[ \"$(readlink /proc/$$/fd/2)\" = /dev/null ]"},
                         false,
                         false,
                         false},
                        child),
            0);
  EXPECT_FALSE(child.stdin_write.valid());
  EXPECT_FALSE(child.stdout_read.valid());
  EXPECT_EQ(wait_until_ended(child.pid).describe(), "exit status: 0");
  reap(child.pid);
}

TEST(LongLivedChild, StartFailuresGiveTheSystemError) {
  StartedChild child;
  EXPECT_EQ(start_child({{"/nonexistent/corvane-monitor"}, true, true, true}, child), ENOENT);
  EXPECT_EQ(start_child({{"/dev/null"}, true, false, false}, child), EACCES);
  EXPECT_EQ(start_child({{}, true, false, false}, child), EINVAL);
  EXPECT_EQ(child.pid, -1);
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(LongLivedChild, AnEndedChildStaysUnreapedUntilReaped) {
  StartedChild child;
  ASSERT_EQ(start_child({{"sh", "-c", "read x; kill -9 $$"}, true, true, false}, child), 0);
  EXPECT_EQ(poll_ended(child.pid), std::nullopt);
  child.stdin_write.reset();
  const ExitStatus status = wait_until_ended(child.pid);
  EXPECT_EQ(status, (ExitStatus{ExitStatus::Kind::kSignaled, SIGKILL}));
  EXPECT_EQ(status.describe(), "signal: 9 (SIGKILL)");
  // Still ours: the number cannot have gone to another process.
  EXPECT_EQ(proc_state(child.pid), "Z");
  EXPECT_EQ(::kill(child.pid, 0), 0);
  EXPECT_EQ(poll_ended(child.pid), status);
  reap(child.pid);
  EXPECT_EQ(::kill(child.pid, 0), -1);
  const ExitStatus gone = wait_until_ended(child.pid);
  EXPECT_EQ(gone.kind, ExitStatus::Kind::kWaitFailed);
  EXPECT_EQ(gone.describe(), "wait failed: No child processes (os error 10)");
  EXPECT_EQ(poll_ended(child.pid)->kind, ExitStatus::Kind::kWaitFailed);
}

}  // namespace
}  // namespace base
