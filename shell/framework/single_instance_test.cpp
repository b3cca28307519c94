/*
 * Checks the single-instance channel from end to end: where the instance directory lands and its
 * 0700 mode, with or without XDG_RUNTIME_DIR; one lock per directory; arguments and working
 * directory carried from hand_off to the serve callback; refusal of an oversized message; and that
 * releasing the lock frees it. The callback runs on a connection thread, so its results come back
 * through a mutex and a condition variable.
 */
#include "shell/framework/single_instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace fw::single_instance {
namespace {

using ::testing::ElementsAre;

TEST(SingleInstance, OneLockPerDirectoryAndArgumentsHandedOver) {
  corvane_test::TempHome home;
  corvane_test::ScopedEnv runtime("XDG_RUNTIME_DIR", (home.path() / "run").string());
  const std::filesystem::path dir = instance_dir("corvane");
  EXPECT_EQ(dir, home.path() / "run" / "corvane");
  EXPECT_EQ(corvane_test::mode_of(dir), 0700);

  std::optional<InstanceLock> first = InstanceLock::try_acquire(dir);
  ASSERT_TRUE(first);
  // The second acquisition is refused even from this same process, because the lock belongs to the
  // open descriptor that `first` holds.
  EXPECT_FALSE(InstanceLock::try_acquire(dir));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got_args;
  std::string got_cwd;
  serve(dir, [&](std::vector<std::string> args, std::string cwd) {
    std::lock_guard<std::mutex> lock(mu);
    got_args = std::move(args);
    got_cwd = std::move(cwd);
    cv.notify_all();
  });
  // hand_off returns once "ok" arrives, and the handler runs only after that answer, so the wait
  // below is needed before the results are read.
  EXPECT_TRUE(
      hand_off(dir, {"corvane", "corvane://auth?api_key=k"}, "/tmp", std::chrono::seconds(5)));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got_args.empty(); }));
  }
  EXPECT_THAT(got_args, ElementsAre("corvane", "corvane://auth?api_key=k"));
  EXPECT_EQ(got_cwd, "/tmp");
  EXPECT_EQ(corvane_test::mode_of(dir / "instance.sock") & 0777, 0600);

  // A message beyond 64 KiB is never sent.
  EXPECT_FALSE(hand_off(dir, {std::string(kMaxMessageBytes, 'x')}, "/", std::chrono::seconds(1)));

  // Destroying the lock closes its descriptor, which frees the flock for the next acquisition.
  first.reset();
  EXPECT_TRUE(InstanceLock::try_acquire(dir));
}

TEST(SingleInstance, WithoutARuntimeDirectoryTheDataDirectory) {
  corvane_test::TempHome home;
  corvane_test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(instance_dir("corvane"), home.data_dir());
  EXPECT_EQ(corvane_test::mode_of(home.data_dir()), 0700);
}

}  // namespace
}  // namespace fw::single_instance
