/*
 * Starts a program under test with posix_spawn, with its stdin, stdout and stderr on pipes, in its
 * own process group and with default signal handling, and gathers its output on a reader thread.
 * The reader appends each chunk to out_ or err_ under mu_ and notifies changed_; the waiting
 * methods block on that condition variable until a deadline and report misses as non-fatal gtest
 * failures showing the tail of both streams. wait reaps the child by polling waitpid and kills the
 * whole group on time-out. The destructor kills the group, reaps the child, then wakes the reader
 * through wake_pipe_ before joining it.
 */
#include "tests/support/process_driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace corvane_test {
namespace {

using Clock = std::chrono::steady_clock;

// The double is converted to the clock's own duration, so 0.25 becomes 250 ms of steady time.
Clock::time_point deadline_after(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// O_CLOEXEC keeps every end out of the spawned program except the three the file actions dup2 onto
// descriptors 0, 1 and 2.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
}

// Leaves fd at -1, so a second call, as the destructor makes after close_stdin, closes nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Gives shell-style codes: exit 3 gives 3, death by signal 9 gives 137, and anything else gives
// -1.
int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// A 5000-byte log yields "..." followed by its last 4000 bytes.
std::string tail(const std::string& text) {
  constexpr std::size_t kMax = 4000;
  return text.size() <= kMax ? text : "..." + text.substr(text.size() - kMax);
}

}  // namespace

std::filesystem::path bin(std::string_view name) {
  return std::filesystem::path(CORVANE_BIN_DIR) / name;
}

// Only locale, time zone, temp directory and sanitizer settings pass through from the runner; HOME
// always points at the given directory.
Environment child_environment(const std::filesystem::path& home,
                              const std::optional<std::filesystem::path>& tools_dir) {
  Environment env;
  for (const char* name : {"LANG", "LC_ALL", "TZ", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                           "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  const char* path = std::getenv("PATH");
  // An unset or empty PATH falls back to the standard directories; tools_dir goes first, so its
  // programs shadow system ones of the same name.
  std::string search = path != nullptr && path[0] != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  if (tools_dir) search = tools_dir->string() + ":" + search;
  env["PATH"] = search;
  env["HOME"] = home.string();
  return env;
}

ChildProcess::ChildProcess(const ProcessSpec& spec) {
  if (spec.argv.empty()) throw std::invalid_argument("ChildProcess: empty argv");
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  // The wake pipe lets the destructor end the reader's poll, which otherwise has no time-out.
  make_pipe(wake_pipe_);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  // The test runner's own signal state (an ignored SIGPIPE, a blocked signal) must not leak into
  // the program under test.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A process group id of 0 makes the child lead a new group whose id is its pid, which kill_group
  // relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  // argv[0] is used as the path, and posix_spawn does not search PATH, so it must name the file.
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  // env_text owns the "NAME=value" strings that envp points into, so it must outlive the spawn.
  for (const auto& [name, value] : spec.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // With the child's ends closed here, each read end reports end of file once the child and
  // everything that inherited its output have closed them.
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    pid_ = -1;
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    close_fd(wake_pipe_[0]);
    close_fd(wake_pipe_[1]);
    throw std::runtime_error("cannot start " + spec.argv[0] + ": " + std::strerror(rc));
  }
  reader_ = std::thread([this] { read_output(); });
}

ChildProcess::~ChildProcess() {
  // Killing the group first lets the blocking waitpid return promptly; a status already recorded
  // by wait means the child is reaped.
  kill_group();
  if (pid_ > 0 && !status_) {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  // The byte makes poll report fds[2], so the reader quits even while a surviving process still
  // holds the output pipes.
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_pipe_[1], &byte, 1);
  if (reader_.joinable()) reader_.join();
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  close_fd(wake_pipe_[0]);
  close_fd(wake_pipe_[1]);
}

void ChildProcess::read_output() {
  pollfd fds[3] = {{stdout_fd_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
  bool open[2] = {true, true};
  char buffer[4096];
  while (open[0] || open[1]) {
    // A stream at end of file gets -1, which poll ignores, so it is not reported again.
    for (int i = 0; i < 2; ++i) fds[i].fd = open[i] ? (i == 0 ? stdout_fd_ : stderr_fd_) : -1;
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // An interrupted read retries the poll; 0 (end of file) or any other error marks that stream
      // ended.
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (n <= 0) {
        open[i] = false;
        (i == 0 ? out_ended_ : err_ended_) = true;
      } else {
        (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
      }
      changed_.notify_all();
    }
  }
  // Every exit path, the wake byte and a poll error included, marks both streams ended so no
  // waiter waits for more.
  std::lock_guard<std::mutex> lock(mu_);
  out_ended_ = err_ended_ = true;
  changed_.notify_all();
}

// Stream 1 is stdout and any other value stderr.
bool ChildProcess::wait_for_text(int stream, std::string_view text, double timeout_seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  const std::string& collected = stream == 1 ? out_ : err_;
  const bool& ended = stream == 1 ? out_ended_ : err_ended_;
  const bool found = changed_.wait_until(lock, deadline_after(timeout_seconds), [&] {
    return collected.find(text) != std::string::npos || ended;
  });
  // The predicate also holds once the stream ended, so the text is looked for again.
  if (found && collected.find(text) != std::string::npos) return true;
  ADD_FAILURE() << "no \"" << text << "\" on " << (stream == 1 ? "stdout" : "stderr")
                << (ended ? " before it ended" : " in time") << "; stdout:\n"
                << tail(out_) << "\nstderr:\n"
                << tail(err_);
  return false;
}

bool ChildProcess::wait_for_stdout(std::string_view text, double timeout_seconds) {
  return wait_for_text(1, text, timeout_seconds);
}

bool ChildProcess::wait_for_stderr(std::string_view text, double timeout_seconds) {
  return wait_for_text(2, text, timeout_seconds);
}

// Returns whole lines only: with out_ "a\nb" it gives "a", then nullopt until a newline follows
// "b"; out_lines_read_ is the offset just past the last returned newline.
std::optional<std::string> ChildProcess::next_stdout_line(double timeout_seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_until(lock, deadline_after(timeout_seconds), [&] {
    return out_.find('\n', out_lines_read_) != std::string::npos || out_ended_;
  });
  const std::size_t end = out_.find('\n', out_lines_read_);
  if (end == std::string::npos) return std::nullopt;
  std::string line = out_.substr(out_lines_read_, end - out_lines_read_);
  out_lines_read_ = end + 1;
  return line;
}

std::string ChildProcess::stdout_text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string ChildProcess::stderr_text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

bool ChildProcess::write_stdin(std::string_view text) {
  // A child that stopped reading must fail the write, not kill the test runner with SIGPIPE:
  // block it for this thread and swallow the one the failed write raised.
  sigset_t pipe_set, previous;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);
  bool ok = true;
  while (!text.empty()) {
    // After close_stdin the descriptor is -1 and any remaining text counts as a failed write.
    if (stdin_fd_ < 0) {
      ok = false;
      break;
    }
    const ssize_t n = ::write(stdin_fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) {
        const timespec zero{0, 0};
        // A zero time-out takes the pending SIGPIPE without waiting, so restoring the mask does
        // not deliver it.
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      ok = false;
      break;
    }
    // A partial write loops on the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

void ChildProcess::signal(int sig) {
  // Once the status is recorded the pid may be reused, so nothing is signalled.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// waitpid has no time-out, so it is polled every 10 ms; the decoded status is cached for later
// calls.
int ChildProcess::wait(double timeout_seconds) {
  if (status_) return *status_;
  const auto deadline = deadline_after(timeout_seconds);
  for (;;) {
    int raw = 0;
    const pid_t rc = ::waitpid(pid_, &raw, WNOHANG);
    if (rc == pid_) {
      status_ = decode_status(raw);
      return *status_;
    }
    if (rc < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return -1;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "process " << pid_ << " still running after " << timeout_seconds
                << " s; killed. stdout:\n"
                << tail(stdout_text()) << "\nstderr:\n"
                << tail(stderr_text());
  kill_group();
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  // After a time-out a later wait returns -1 at once.
  status_ = -1;
  return -1;
}

bool ChildProcess::wait_for_output_end(double timeout_seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_until(lock, deadline_after(timeout_seconds),
                             [&] { return out_ended_ && err_ended_; });
}

void ChildProcess::kill_group() {
  // The child leads its own group; its children (an orphaned grandchild included) are in it too.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

bool process_gone(pid_t pid) {
  // A zombie still answers kill(pid, 0), so /proc is read next; no readable stat line counts as
  // gone.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // "pid (comm) state ...": the state follows the last ')'.
  const std::size_t close = line.rfind(')');
  // Searching from the right copes with a command name holding spaces or ')': in "42 (a) b) Z 1"
  // the state 'Z' sits two characters after the last ')'.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace corvane_test
