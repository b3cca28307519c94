/*
 * Checks the stop token and the waker through their public calls: time-outs, a stop or wake from a
 * second thread, the kept first signal, the level-triggered descriptor, reset, and a stop that
 * beats a pending wake. Waits of 30 s are bounded by 10 s so a slow machine still passes, while
 * the 50 ms lower bound proves a real wait took place.
 */
#include "base/stop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <exception>
#include <thread>
#include <type_traits>

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A pass's `catch (const std::exception&)` must never swallow the stop.
static_assert(!std::is_base_of_v<std::exception, base::Interrupted>);

// A zero timeout makes poll only sample the descriptor and read nothing, so sampling twice sees
// the same state; 1 means the single descriptor given is ready.
bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(StopToken, WaitTimesOutUntilAStopArrivesFromAnotherThread) {
  base::StopToken stop;
  EXPECT_FALSE(stop.wait_for(0));
  EXPECT_FALSE(stop.wait_for(-1));
  const auto before = SteadyClock::now();
  EXPECT_FALSE(stop.wait_for(0.05));
  EXPECT_GE(SteadyClock::now() - before, 50ms);
  EXPECT_NO_THROW(stop.throw_if_stopped());

  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop(SIGHUP);
  });
  const auto start = SteadyClock::now();
  // The 30 s wait ends once the other thread's request lands after about 50 ms, and a stop shows
  // here as true, not as an exception.
  EXPECT_TRUE(stop.wait_for(30));
  EXPECT_LT(SteadyClock::now() - start, 10s);
  stopper.join();
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_EQ(stop.stop_signal(), SIGHUP);
}

TEST(StopToken, FirstSignalIsKeptAndTheFdStaysReadableUntilReset) {
  base::StopToken stop;
  EXPECT_FALSE(readable_now(stop.wait_fd()));
  stop.request_stop(SIGTERM);
  // SIGINT arrives second and leaves SIGTERM in place, since only the first request since
  // construction or reset sets the number.
  stop.request_stop(SIGINT);
  EXPECT_EQ(stop.stop_signal(), SIGTERM);
  EXPECT_TRUE(readable_now(stop.wait_fd()));
  EXPECT_TRUE(readable_now(stop.wait_fd())) << "level-triggered: a second poller sees it too";
  EXPECT_TRUE(stop.wait_for(0));
  try {
    stop.throw_if_stopped();
    ADD_FAILURE() << "no Interrupted";
  } catch (const base::Interrupted& e) {
    EXPECT_EQ(e.signal, SIGTERM);
  }

  stop.reset();
  EXPECT_FALSE(stop.stop_requested());
  EXPECT_EQ(stop.stop_signal(), 0);
  EXPECT_FALSE(readable_now(stop.wait_fd()));
  EXPECT_FALSE(stop.wait_for(0.01));

  stop.request_stop();  // a programmatic stop after a reset counts again
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_EQ(stop.stop_signal(), 0);
}

TEST(Waker, PendingWakeIsConsumedOnce) {
  base::StopToken stop;
  base::Waker waker;
  waker.wake();
  // Two wakes before any wait count as one: the first wait consumes both, and the next two waits
  // time out.
  waker.wake();
  EXPECT_EQ(waker.wait_for(5, stop), base::Waker::Result::kWoken);
  EXPECT_EQ(waker.wait_for(0.02, stop), base::Waker::Result::kTimedOut);
  EXPECT_EQ(waker.wait_for(0, stop), base::Waker::Result::kTimedOut);
}

TEST(Waker, WakeFromAnotherThreadEndsTheWait) {
  base::StopToken stop;
  base::Waker waker;
  std::thread other([&] {
    std::this_thread::sleep_for(50ms);
    waker.wake();
  });
  const auto start = SteadyClock::now();
  EXPECT_EQ(waker.wait_for(30, stop), base::Waker::Result::kWoken);
  EXPECT_LT(SteadyClock::now() - start, 10s);
  other.join();
}

TEST(Waker, StopThrowsBeforeAndDuringTheWait) {
  base::StopToken stop;
  base::Waker waker;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop(SIGTERM);
  });
  const auto start = SteadyClock::now();
  try {
    waker.wait_for(30, stop);
    ADD_FAILURE() << "no Interrupted";
  } catch (const base::Interrupted& e) {
    EXPECT_EQ(e.signal, SIGTERM);
  }
  EXPECT_LT(SteadyClock::now() - start, 10s);
  stopper.join();

  // Already stopped, even with a wake pending: the stop wins.
  waker.wake();
  EXPECT_THROW(waker.wait_for(0, stop), base::Interrupted);
}

}  // namespace
