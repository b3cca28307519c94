/*
 * Tests the panic runtime through a hook that records every PanicInfo it receives. It covers
 * panics and escaping exceptions on spawned threads, the exit and abort paths in death tests, and
 * PoisonMutex poisoning. Death tests run in a child process, so the hooks they install do not
 * carry over into other tests.
 */
#include "shell/framework/panic.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>
#include <vector>

#include "base/thread.h"
#include "shell/framework/poison_mutex.h"

namespace fw {
namespace {

// Installs a recording hook for one test and puts the previous one back.
class RecordingHook {
 public:
  RecordingHook() {
    install_panic_runtime();
    // The destructor restores the taken hook, so tests do not see each other's recorders.
    previous_ = take_panic_hook();
    set_panic_hook([this](const PanicInfo& info) { seen.push_back(info); });
  }
  ~RecordingHook() { set_panic_hook(previous_); }
  std::vector<PanicInfo> seen;

 private:
  PanicHook previous_;
};

TEST(Panic, HookRunsAtTheRaisePointWithMessageLocationAndThread) {
  RecordingHook hook;
  unsigned line = 0;
  // seen is only read after join(), so the writes the hook makes from the worker thread need no
  // lock.
  base::spawn_thread("worker", [&] {
    // The panic call is on the next line, which is the line source_location reports.
    line = __LINE__ + 1;
    panic("boom");
  }).join();
  ASSERT_EQ(hook.seen.size(), 1u);
  EXPECT_EQ(hook.seen[0].payload, "boom");
  EXPECT_EQ(hook.seen[0].thread, "worker");
  EXPECT_EQ(hook.seen[0].location.line, line);
  EXPECT_NE(hook.seen[0].location.file.find("panic_test.cpp"), std::string::npos);
  EXPECT_EQ(hook.seen[0].description(), "panicked at " + hook.seen[0].location.text() + ": boom");
}

TEST(Panic, EscapingExceptionsArePanicsOfTheirThread) {
  RecordingHook hook;
  base::spawn_thread("std", [] { throw std::out_of_range("index 3"); }).join();
  // throw 42 has no what(), so its payload stays empty.
  base::spawn_thread("other", [] { throw 42; }).join();
  // The empty name is reported as "unnamed".
  base::spawn_thread("", [] { throw std::runtime_error("x"); }).join();
  ASSERT_EQ(hook.seen.size(), 3u);
  EXPECT_EQ(hook.seen[0].payload, "index 3");
  EXPECT_EQ(hook.seen[0].thread, "std");
  EXPECT_EQ(hook.seen[1].payload, std::nullopt);
  EXPECT_EQ(hook.seen[2].thread, "unnamed");
  // The process lives on: only those threads ended.
}

TEST(PanicDeathTest, APanicOnMainEndsTheProcessWith101) {
  EXPECT_EXIT(run_main_guarded([] { panic("main boom"); }), ::testing::ExitedWithCode(101),
              "panicked at .*: main boom");
  EXPECT_EXIT(run_main_guarded([] { throw std::logic_error("escaped"); }),
              ::testing::ExitedWithCode(101), "escaped");
}

TEST(PanicDeathTest, APanicInsideTheHookAborts) {
  EXPECT_EXIT(
      {
        set_panic_hook([](const PanicInfo&) { panic("again"); });
        try {
          panic("first");
        } catch (const Panic&) {
        }
      },
      ::testing::KilledBySignal(SIGABRT), "panic while processing a panic");
}

TEST(PanicDeathTest, TerminateRunsTheHook) {
  // No recorder is installed here, so the default report writes the made-up terminate message to
  // standard error, where the matcher finds it.
  EXPECT_EXIT(
      {
        install_panic_runtime();
        std::terminate();
      },
      ::testing::KilledBySignal(SIGABRT), "terminate called without an active exception");
}

TEST(PoisonMutex, APanicWhileHoldingPoisonsItForEveryLaterLock) {
  RecordingHook hook;
  PoisonMutex<int> value(1);
  *value.lock() = 2;
  EXPECT_EQ(*value.lock(), 2);
  base::spawn_thread("holder", [&] {
    auto guard = value.lock();
    *guard = 3;
    panic("while holding");
  }).join();
  EXPECT_TRUE(value.is_poisoned());
  EXPECT_THROW(value.lock(), Panic);
  // There are two reports: the panic while holding the lock, then the one raised by lock() on the
  // poisoned mutex.
  ASSERT_EQ(hook.seen.size(), 2u);
  EXPECT_NE(hook.seen[1].payload->find("poisoned"), std::string::npos);
}

}  // namespace
}  // namespace fw
