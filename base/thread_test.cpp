/*
 * Runs small bodies through spawn_thread, joins them, then checks what they recorded: the thread
 * names, which escaped errors reach the exception hook, and the stack size of a SizedThread. The
 * exception hook is process-wide. HookScope installs a recording hook and puts the previous one
 * back when it is destroyed, so a test that uses it leaves the hook as it found it. The test that
 * chains hooks restores the hook by hand instead.
 */
#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "base/stop.h"

namespace {

// Holds the last name and message the recording hook saw, and how many calls it got, so a test can
// also prove the hook was not called.
struct Seen {
  std::string name;
  std::string what;
  int calls = 0;
};

// Installs a recording hook for one test and puts the previous one back.
class HookScope {
 public:
  // The lambda captures `seen` by reference, so Seen must outlive the scope. The hook writes on
  // the spawned thread, and the test reads only after join(), which orders those writes before the
  // reads.
  explicit HookScope(Seen& seen) {
    previous_ =
        base::set_thread_exception_hook([&seen](const std::string& name, std::exception_ptr error) {
          ++seen.calls;
          seen.name = name;
          try {
            // Rethrowing is the only way to look inside an exception_ptr. The catch-all branch
            // records a throw that is not a std::exception, such as the int below.
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            seen.what = e.what();
          } catch (...) {
            seen.what = "(not a std::exception)";
          }
        });
  }
  ~HookScope() { base::set_thread_exception_hook(previous_); }

 private:
  base::ThreadExceptionHook previous_;
};

TEST(SpawnThread, KeepsTheFullNameAndGivesTheOsTheFirst15Bytes) {
  std::string full;
  char os_name[32] = {};
  // The name is 20 bytes long, so the full name comes back intact from current_thread_name() while
  // the OS name keeps only its first 15 bytes.
  base::spawn_thread("corvane-macos-system", [&] {
    full = base::current_thread_name();
    pthread_getname_np(pthread_self(), os_name, sizeof os_name);
  }).join();
  EXPECT_EQ(full, "corvane-macos-system");
  EXPECT_STREQ(os_name, "corvane-macos-s");

  // The test's own thread reads "MainThread". A plain std::thread is not in the registry and reads
  // "unnamed".
  EXPECT_EQ(base::current_thread_name(), "MainThread");
  std::string plain;
  std::thread([&] { plain = base::current_thread_name(); }).join();
  EXPECT_EQ(plain, "unnamed");
}

TEST(SpawnThread, EscapedErrorsGoToTheHookButAStopDoesNot) {
  Seen seen;
  HookScope scope(seen);

  base::spawn_thread("parent-watch", [] { throw std::runtime_error("boom"); }).join();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.name, "parent-watch");
  EXPECT_EQ(seen.what, "boom");

  base::spawn_thread("odd", [] { throw 42; }).join();
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(seen.name, "odd");
  EXPECT_EQ(seen.what, "(not a std::exception)");

  // Interrupted is an orderly end, so neither this body nor the empty one raises the count above
  // 2.
  base::spawn_thread("stopping", [] { throw base::Interrupted{15}; }).join();
  base::spawn_thread("quiet", [] {}).join();
  EXPECT_EQ(seen.calls, 2);
}

TEST(SpawnThread, HookSeesTheThreadNameAndHooksChain) {
  std::string outer_saw;
  std::string name_inside_hook;
  const auto previous = base::set_thread_exception_hook(
      [&](const std::string& name, std::exception_ptr) { outer_saw = name; });
  // A second hook that calls the one it replaced, as the telemetry client does.
  auto first = base::set_thread_exception_hook(nullptr);
  base::set_thread_exception_hook([&, first](const std::string& name, std::exception_ptr e) {
    // Read inside the hook to show the hook runs on the failing thread while that thread's name is
    // still set.
    name_inside_hook = base::current_thread_name();
    if (first) first(name, e);
  });

  base::spawn_thread("browser-receiver", [] { throw std::logic_error("x"); }).join();
  EXPECT_EQ(name_inside_hook, "browser-receiver");
  EXPECT_EQ(outer_saw, "browser-receiver");
  // Restores the hook from before the test, which drops both hooks installed here.
  base::set_thread_exception_hook(previous);
}

}  // namespace

// 8 MiB is asked for. The stack the thread reports may be rounded up, hence EXPECT_GE rather than
// equality.
TEST(SpawnThread, SizedThreadGetsItsStackAndName) {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  std::size_t stack = 0;
  std::string name;
  base::SizedThread thread = base::spawn_thread("generated vellum context creation", kStack, [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    name = base::current_thread_name();
  });
  ASSERT_TRUE(thread.joinable());
  thread.join();
  EXPECT_FALSE(thread.joinable());
  EXPECT_GE(stack, kStack);
  EXPECT_EQ(name, "generated vellum context creation");
}

TEST(SpawnThread, SizedThreadWithAnImpossibleStackThrows) {
  // A one-byte stack is below the minimum pthread accepts, so creation fails and spawn_thread
  // throws instead of returning a thread that never started.
  EXPECT_THROW(base::spawn_thread("x", 1, [] {}), std::system_error);
}
