#include "base/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace base {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds for poll() until `deadline`, rounded up so a wait never ends a hair early and
// spins; clamped to what poll() takes.
int poll_timeout_ms(SteadyClock::time_point deadline) {
  const auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  const double ms = std::ceil(std::chrono::duration<double, std::milli>(left).count());
  if (ms >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(ms);
}

SteadyClock::time_point deadline_after(double seconds) {
  // Very long waits (days) are capped rather than overflowing the clock's representation.
  constexpr double kMaxSeconds = 100.0 * 365 * 24 * 3600;
  const double capped = std::min(seconds, kMaxSeconds);
  return SteadyClock::now() +
         std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(capped));
}

// Polls `fds` until one is ready or `deadline` passes. Returns the number of ready descriptors
// (0 on time-out). EINTR from a stop signal's handler just re-enters the wait with the time left.
int poll_until(pollfd* fds, nfds_t count, SteadyClock::time_point deadline) {
  for (;;) {
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
    const int n = ::poll(fds, count, poll_timeout_ms(deadline));
    if (n >= 0) {
      if (n == 0 && SteadyClock::now() < deadline) continue;  // capped timeout, keep waiting
      return n;
    }
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
  }
}

StopToken* g_process_token = nullptr;  // set once before any handler is installed

void on_stop_signal(int sig) {
  const int saved_errno = errno;
  if (g_process_token != nullptr) g_process_token->request_stop(sig);
  errno = saved_errno;
}

}  // namespace

StopToken::StopToken() {
  if (::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "stop token pipe");
  }
}

StopToken::~StopToken() {
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void StopToken::request_stop(int signal) noexcept {
  if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
  signal_.store(signal, std::memory_order_release);
  stopped_.store(true, std::memory_order_release);
  // One byte is enough: nobody reads it until reset(), so the pipe stays readable. A full pipe
  // (EAGAIN) is readable too; write() is async-signal-safe.
  const char byte = 1;
  ssize_t rc;
  do {
    rc = ::write(pipe_[1], &byte, 1);
  } while (rc < 0 && errno == EINTR);
}

void StopToken::throw_if_stopped() const {
  if (stop_requested()) throw Interrupted{stop_signal()};
}

bool StopToken::wait_for(double seconds) const {
  if (stop_requested()) return true;
  if (!(seconds > 0)) return false;
  pollfd fd{pipe_[0], POLLIN, 0};
  poll_until(&fd, 1, deadline_after(seconds));
  return stop_requested();
}

void StopToken::reset() noexcept {
  char buf[64];
  while (::read(pipe_[0], buf, sizeof buf) > 0) {
  }
  stopped_.store(false, std::memory_order_release);
  signal_.store(0, std::memory_order_release);
  claimed_.store(false, std::memory_order_release);
}

StopToken& process_stop_token() {
  // Leaked on purpose: signal handlers and detached threads may use it until _exit.
  static StopToken* const token = new StopToken();
  return *token;
}

void install_stop_signal_handlers() {
  g_process_token = &process_stop_token();

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&action.sa_mask, sig);
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(sig, &action, nullptr);
  ignore_sigpipe();
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

Waker::Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!fd_.valid()) throw std::system_error(errno, std::generic_category(), "waker eventfd");
}

Waker::~Waker() = default;

void Waker::wake() noexcept {
  const std::uint64_t one = 1;
  ssize_t rc;
  do {
    rc = ::write(fd_.get(), &one, sizeof one);
  } while (rc < 0 && errno == EINTR);
}

Waker::Result Waker::wait_for(double seconds, const StopToken& stop) {
  stop.throw_if_stopped();
  pollfd fds[2] = {{stop.wait_fd(), POLLIN, 0}, {fd_.get(), POLLIN, 0}};
  const auto deadline = deadline_after(seconds > 0 ? seconds : 0.0);
  poll_until(fds, 2, deadline);
  // The stop wins over a wake that arrived at the same time.
  stop.throw_if_stopped();
  std::uint64_t count = 0;
  if (::read(fd_.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
    return Result::kWoken;
  }
  return Result::kTimedOut;
}

}  // namespace base
