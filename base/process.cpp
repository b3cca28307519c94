#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/spawn_handles.h"
#include "base/stop.h"
#include "base/unique_fd.h"

extern char** environ;

namespace base {

ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !already_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

namespace {

using detail::FileActions;
using detail::make_pipe;
using detail::SpawnAttr;

using SteadyClock = std::chrono::steady_clock;

// After the child ended (or was killed) its pipes get this long to deliver what is left. A
// grandchild that inherited them and lives on must not hold us beyond it.
constexpr auto kDrainBound = std::chrono::milliseconds(200);
// Without a pidfd we notice the child's end by polling at this rate.
constexpr int kReapPollMs = 20;
constexpr std::size_t kReadChunk = 64 * 1024;

int set_nonblocking(const UniqueFd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  return 0;
}

struct Child {
  pid_t pid = -1;
  UniqueFd stdin_fd;   // our write end, when stdin data is fed
  UniqueFd stdout_fd;  // our read ends
  UniqueFd stderr_fd;
};

// Starts the child. Returns 0 or the errno of what failed.
int spawn_child(const RunOptions& options, Child& child) {
  FileActions actions;
  UniqueFd child_in, child_out, child_err;

  if (options.stdin_data) {
    if (int e = make_pipe(child_in, child.stdin_fd)) return e;
    if (int e = set_nonblocking(child.stdin_fd)) return e;
    posix_spawn_file_actions_adddup2(actions.get(), child_in.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (int e = make_pipe(child.stdout_fd, child_out)) return e;
  if (int e = set_nonblocking(child.stdout_fd)) return e;
  posix_spawn_file_actions_adddup2(actions.get(), child_out.get(), STDOUT_FILENO);
  if (options.capture_stderr) {
    if (int e = make_pipe(child.stderr_fd, child_err)) return e;
    if (int e = set_nonblocking(child.stderr_fd)) return e;
    posix_spawn_file_actions_adddup2(actions.get(), child_err.get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  SpawnAttr attr;
  detail::reset_child_signals(attr, options.new_session);

  // Libraries open descriptors without close-on-exec (a connection's socket, a log file); none
  // of them may reach a tool. After the three standard streams are in place, the child closes
  // every descriptor above them.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
#elif defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  posix_spawnattr_setflags(attr.get(), flags);
#else
#error "no way to keep inherited descriptors from a spawned child"
#endif

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return rc;
  child.pid = pid;
  return 0;
}

// Reads what one stream has ready, keeping at most `limit` bytes in `sink` and dropping the
// rest, so a chatty child never blocks on a full pipe. Closes the stream at EOF or error.
void read_ready(UniqueFd& fd, std::string& sink, std::size_t limit) {
  char buf[kReadChunk];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n > 0) {
    const std::size_t room = limit > sink.size() ? limit - sink.size() : 0;
    sink.append(buf, std::min(room, static_cast<std::size_t>(n)));
    return;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  fd.reset();
}

// Feeds the next piece of stdin; closes our end when all is written or the child stopped
// reading.
void write_ready(UniqueFd& fd, const std::string& data, std::size_t& offset) {
  if (offset < data.size()) {
    const ssize_t n = write_without_sigpipe(fd.get(), data.data() + offset, data.size() - offset);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      return;
    } else {
      fd.reset();
      return;
    }
  }
  if (offset >= data.size()) fd.reset();
}

// Whether the child ended, and its status. A wait that fails (ECHILD: SIGCHLD is ignored, so
// the kernel reaped it, or another part of the program did) leaves its end unknown: that is
// kLost with `error` set, never a status of 0.
enum class Reap { kRunning, kEnded, kLost };

Reap wait_blocking(pid_t pid, int& status, int& error) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      error = errno;
      return Reap::kLost;
    }
  }
  return Reap::kEnded;
}

Reap reap_now(pid_t pid, int& status, int& error) {
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return Reap::kEnded;
    if (r == 0) return Reap::kRunning;
    if (errno == EINTR) continue;
    error = errno;
    return Reap::kLost;
  }
}

// Kills the child, and its whole group when it leads one of its own, so the helpers a tool
// started go with it. The child is not reaped yet, so its pid cannot have been reused.
void kill_child(pid_t pid, bool group) {
  if (group && ::kill(-pid, SIGKILL) == 0) return;
  ::kill(pid, SIGKILL);
}

// A descriptor that becomes readable when the child ends, or -1 where the kernel has none.
// The kernel makes it close-on-exec. Called through syscall(): glibc 2.36's <sys/pidfd.h>
// lacks C linkage for C++.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

int poll_ms_until(SteadyClock::time_point t) {
  const auto left = t - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  const double ms = std::ceil(std::chrono::duration<double, std::milli>(left).count());
  return ms >= static_cast<double>(std::numeric_limits<int>::max())
             ? std::numeric_limits<int>::max()
             : static_cast<int>(ms);
}

void fill_status(int status, RunResult& result) {
  if (result.reap_errno != 0) {
    result.outcome = RunResult::Outcome::kLost;
  } else if (WIFEXITED(status)) {
    result.outcome = RunResult::Outcome::kExited;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.outcome = RunResult::Outcome::kSignaled;
    result.term_signal = WTERMSIG(status);
  }
}

// Never destroyed: a thread may still run a child while static objects are torn down at exit.
struct ProcessObserverSlot {
  std::mutex mu;
  std::shared_ptr<const ProcessObserver> observer;  // guarded by mu
};
ProcessObserverSlot& observer_slot() {
  static ProcessObserverSlot* const slot = new ProcessObserverSlot();
  return *slot;
}

void notify_observer(const RunOptions& options, const RunResult& result) {
  std::shared_ptr<const ProcessObserver> observer;
  {
    std::lock_guard<std::mutex> lock(observer_slot().mu);
    observer = observer_slot().observer;
  }
  if (!observer || !*observer) return;
  try {
    (*observer)(options, result);
  } catch (...) {
    // An observer's fault must not change what the caller sees of its child.
  }
}

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Watches the child until it ends (or is killed), reading its output and feeding its stdin.
// Returns the wait status (result.reap_errno set when it could not be had); throws Interrupted
// after killing and reaping on a stop.
int supervise(const RunOptions& options, Child& child, SteadyClock::time_point start,
              RunResult& result, bool& timed_out) {
  std::optional<SteadyClock::time_point> deadline;
  if (options.timeout_seconds > 0) {
    deadline = start + std::chrono::duration_cast<SteadyClock::duration>(
                           std::chrono::duration<double>(std::min(options.timeout_seconds, 1e9)));
  }
  UniqueFd pidfd(open_pidfd(child.pid));
  const std::string empty_input;
  const std::string& input = options.stdin_data ? *options.stdin_data : empty_input;
  std::size_t input_offset = 0;
  if (child.stdin_fd.valid() && input.empty()) child.stdin_fd.reset();

  bool exited = false;
  int status = 0;
  std::optional<SteadyClock::time_point> drain_until;

  for (;;) {
    if (!exited && reap_now(child.pid, status, result.reap_errno) != Reap::kRunning) {
      // Ended, or lost: either way there is no child left to watch for (a lost one's pidfd
      // would stay readable and keep the poll below from ever waiting).
      exited = true;
      if (!drain_until) drain_until = SteadyClock::now() + kDrainBound;
      // Nobody reads stdin any more.
      child.stdin_fd.reset();
    }
    const bool streams_open = child.stdout_fd.valid() || child.stderr_fd.valid();
    if (exited && !streams_open) break;
    const auto now = SteadyClock::now();
    if (drain_until && now >= *drain_until) break;
    if (!timed_out && !exited && deadline && now >= *deadline) {
      kill_child(child.pid, options.new_session);
      timed_out = true;
      drain_until = now + kDrainBound;
      child.stdin_fd.reset();
      continue;
    }

    pollfd fds[5];
    nfds_t count = 0;
    int out_i = -1, err_i = -1, in_i = -1, stop_i = -1;
    auto add = [&](int fd, short events) {
      fds[count] = pollfd{fd, events, 0};
      return static_cast<int>(count++);
    };
    if (child.stdout_fd.valid()) out_i = add(child.stdout_fd.get(), POLLIN);
    if (child.stderr_fd.valid()) err_i = add(child.stderr_fd.get(), POLLIN);
    if (child.stdin_fd.valid()) in_i = add(child.stdin_fd.get(), POLLOUT);
    if (options.stop != nullptr) stop_i = add(options.stop->wait_fd(), POLLIN);
    // Its readiness is picked up by the reap at the top of the loop.
    if (!exited && pidfd.valid()) add(pidfd.get(), POLLIN);

    int timeout = -1;
    if (drain_until) {
      timeout = poll_ms_until(*drain_until);
    } else if (deadline && !timed_out) {
      timeout = poll_ms_until(*deadline);
    }
    if (!exited && !pidfd.valid()) {
      timeout = timeout < 0 ? kReapPollMs : std::min(timeout, kReapPollMs);
    }

    const int n = ::poll(fds, count, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing sensible is left to wait on: end the child rather than spin.
      if (!exited) kill_child(child.pid, options.new_session);
      break;
    }
    if (n == 0) continue;

    if (stop_i >= 0 && (fds[stop_i].revents & (POLLIN | POLLHUP)) != 0 &&
        options.stop->stop_requested()) {
      if (!exited) {
        kill_child(child.pid, options.new_session);
        wait_blocking(child.pid, status, result.reap_errno);
        exited = true;
      }
      child = Child{};
      fill_status(status, result);
      result.elapsed_seconds = seconds_since(start);
      notify_observer(options, result);
      throw Interrupted{options.stop->stop_signal()};
    }
    const short ready = POLLIN | POLLHUP | POLLERR;
    if (out_i >= 0 && (fds[out_i].revents & ready) != 0) {
      read_ready(child.stdout_fd, result.out, options.max_output_bytes);
    }
    if (err_i >= 0 && (fds[err_i].revents & ready) != 0) {
      read_ready(child.stderr_fd, result.err, options.max_output_bytes);
    }
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      write_ready(child.stdin_fd, input, input_offset);
    }
  }

  child.stdin_fd.reset();
  child.stdout_fd.reset();
  child.stderr_fd.reset();
  if (!exited) wait_blocking(child.pid, status, result.reap_errno);
  return status;
}

}  // namespace

RunResult SystemProcessRunner::run(const RunOptions& options) {
  if (options.stop != nullptr) options.stop->throw_if_stopped();
  const auto start = SteadyClock::now();
  RunResult result;

  if (options.argv.empty() || options.argv[0].empty()) {
    result.spawn_errno = EINVAL;
  } else {
    Child child;
    if (const int e = spawn_child(options, child); e != 0) {
      result.spawn_errno = e;
    } else {
      result.pid = static_cast<int>(child.pid);
      bool timed_out = false;
      const int status = supervise(options, child, start, result, timed_out);
      fill_status(status, result);
      // A child killed at its deadline counts as timed out, whether or not its end was seen.
      if (timed_out) result.outcome = RunResult::Outcome::kTimedOut;
    }
  }
  result.elapsed_seconds = seconds_since(start);
  notify_observer(options, result);
  return result;
}

ProcessRunner& system_process_runner() {
  static SystemProcessRunner runner;
  return runner;
}

void set_process_observer(ProcessObserver observer) {
  auto shared = observer ? std::make_shared<const ProcessObserver>(std::move(observer)) : nullptr;
  std::lock_guard<std::mutex> lock(observer_slot().mu);
  observer_slot().observer = std::move(shared);
}

}  // namespace base
