// stop.h
//
// The cooperative stop. Stop signals (SIGTERM, SIGHUP, SIGINT) set a StopToken from an
// async-signal-safe handler (an atomic store and a self-pipe write); every interruptible wait
// (loop waits, sleeps, child-process waits, HTTP transfers) watches the token and throws
// base::Interrupted when it is set. Interrupted deliberately does not derive from std::exception,
// so a pass's `catch (const std::exception&)` never swallows the stop.
// Thread safety: all StopToken members are safe from any thread; request_stop() also from a
// signal handler.
#pragma once

#include <atomic>

#include "base/unique_fd.h"

namespace base {

// Thrown by interruptible waits once a stop was requested. Not a std::exception.
struct Interrupted {
  int signal = 0;  // the stop signal that caused it, or 0 for a programmatic stop
};

class StopToken {
 public:
  StopToken();  // creates the self-pipe (non-blocking, close-on-exec); std::system_error on failure
  ~StopToken();  // closes it
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;

  // Async-signal-safe. Idempotent; the first signal number given is kept.
  void request_stop(int signal = 0) noexcept;
  bool stop_requested() const noexcept { return stopped_.load(std::memory_order_acquire); }
  int stop_signal() const noexcept { return signal_.load(std::memory_order_acquire); }

  // Throws Interrupted{stop_signal()} when a stop was requested.
  void throw_if_stopped() const;

  // A descriptor that becomes readable (and stays so) once a stop was requested; for poll().
  int wait_fd() const noexcept { return pipe_[0]; }

  // Waits up to `seconds` (<= 0: no wait). Returns true when the stop was requested (does not
  // throw); false on time-out.
  bool wait_for(double seconds) const;

  // Clears the stop and drains the pipe, for tests and for a program that reuses its token
  // between runs. Not meant to race with request_stop().
  void reset() noexcept;

 private:
  std::atomic<bool> claimed_{false};  // the first request_stop() since the last reset
  std::atomic<bool> stopped_{false};  // published after signal_, so readers see its number
  std::atomic<int> signal_{0};
  int pipe_[2] = {-1, -1};
};

// The process-wide token that the stop signals set. Never destroyed, so a late signal or a
// detached thread never touches a closed pipe.
StopToken& process_stop_token();

// Installs sigaction handlers that turn SIGTERM, SIGHUP and SIGINT into
// process_stop_token().request_stop(sig), and ignores SIGPIPE. SIGCHLD stays default.
void install_stop_signal_handlers();

// Ignores SIGPIPE (a write to a dead pipe becomes an EPIPE error). Every program calls it first.
void ignore_sigpipe();

// A wake-up that another thread (or a signal handler) can give to a waiting thread, e.g. "an
// application was activated, end the loop's wait early". Level-triggered until consumed.
class Waker {
 public:
  Waker();  // std::system_error when no eventfd can be made
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void wake() noexcept;  // async-signal-safe
  enum class Result { kWoken, kTimedOut };
  // Waits up to `seconds` for wake() or the stop; consumes a pending wake. Throws Interrupted
  // when `stop` is requested before or during the wait.
  Result wait_for(double seconds, const StopToken& stop);

 private:
  UniqueFd fd_;  // eventfd
};

}  // namespace base
