#include "shell/src/update.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace corvane_lib {
namespace {

using namespace std::chrono_literals;

// The shared state's pending version as the tray keeps it, with what reached it.
class PendingState {
 public:
  UpdateFlagHooks hooks() {
    return {[this](const std::optional<std::string>& version) {
              std::lock_guard<std::mutex> lock(mu_);
              reads_.push_back(version);
              cv_.notify_all();
              if (pending_ == version) return false;
              pending_ = version;
              return true;
            },
            [this] {
              std::lock_guard<std::mutex> lock(mu_);
              ++refreshes_;
              cv_.notify_all();
            }};
  }
  void set(std::optional<std::string> v) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = std::move(v);
  }
  std::optional<std::string> pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return pending_;
  }
  int refreshes() {
    std::lock_guard<std::mutex> lock(mu_);
    return refreshes_;
  }
  std::vector<std::optional<std::string>> reads() {
    std::lock_guard<std::mutex> lock(mu_);
    return reads_;
  }
  // Waits until the tray was refreshed `n` times in all (a refresh follows its read).
  bool wait_refreshes(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return refreshes_ >= n; });
  }
  // Waits until the flag was read `n` times in all.
  bool wait_reads(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return reads_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> pending_;             // guarded by mu_
  int refreshes_ = 0;                              // guarded by mu_
  std::vector<std::optional<std::string>> reads_;  // guarded by mu_
};

TEST(UpdateFlagPath, InTheDataDirectoryOfTheHome) {
  corvane_test::TempHome home;
  EXPECT_EQ(update_flag_path(), home.path() / ".corvane" / "update_pending.json");
}

TEST(SetPendingUpdate, FollowsTheFlagAndRefreshesOnlyOnAChange) {
  struct Case {
    const char* what;
    std::optional<std::string> flag;  // file content, nullopt: no file
    std::optional<std::string> before;
    std::optional<std::string> after;
    int refreshes;
  };
  const Case cases[] = {
      {"missing, none kept", std::nullopt, std::nullopt, std::nullopt, 0},
      {"missing, one kept", std::nullopt, "3.0.0", std::nullopt, 1},
      {"not JSON", "{\"version\": \"3.0", "3.0.0", std::nullopt, 1},
      {"numeric version", R"({"version": 3})", "3.0.0", std::nullopt, 1},
      {"no version", R"({"update_available": true})", std::nullopt, std::nullopt, 0},
      {"a list", R"(["3.0.0"])", std::nullopt, std::nullopt, 0},
      {"same version", R"({"version": "3.0.0", "notes": "x"})", "3.0.0", "3.0.0", 0},
      {"new version", R"({"version": "3.1.0"})", "3.0.0", "3.1.0", 1},
      {"first version", R"({"version": "3.0.0"})", std::nullopt, "3.0.0", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    corvane_test::TempHome home;
    if (c.flag) home.write_data_file("update_pending.json", *c.flag);
    PendingState state;
    state.set(c.before);
    set_pending_update(state.hooks());
    EXPECT_EQ(state.pending(), c.after);
    EXPECT_EQ(state.refreshes(), c.refreshes);
  }
}

class FlagWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    flag_ = home_.data_file("update_pending.json");
    watcher_ = watch_for_update_flag(state_.hooks(), flag_);
    ASSERT_NE(watcher_, nullptr);
  }
  corvane_test::TempHome home_;
  corvane_test::LogCapture logs_;
  PendingState state_;
  std::filesystem::path flag_;
  std::unique_ptr<fw::DirectoryWatcher> watcher_;
};

TEST_F(FlagWatch, AtomicRenameAndDeleteAreActedOnOtherNamesIgnored) {
  EXPECT_TRUE(std::filesystem::is_directory(home_.data_dir()));
  base::write_file_atomic(home_.data_dir() / "sync.heartbeat", "1.5");
  base::write_file_atomic(home_.data_dir() / "last_sync", "1.5");
  base::write_file_atomic(flag_, R"({"version": "3.0.0"})");
  ASSERT_TRUE(state_.wait_refreshes(1));
  EXPECT_EQ(state_.pending(), "3.0.0");

  // Rewritten with the same version, as each checkpoint carrying the notice does: no refresh.
  base::write_file_atomic(flag_, R"({"version": "3.0.0"})");
  ASSERT_TRUE(state_.wait_reads(2));
  EXPECT_EQ(state_.refreshes(), 1);

  base::remove_file(flag_);
  ASSERT_TRUE(state_.wait_refreshes(2));
  EXPECT_EQ(state_.pending(), std::nullopt);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(state_.reads().size(), 3u);  // the other files were never a reason to read
  EXPECT_EQ(logs_.count("Update flag Create(moved-in), surfacing in tray"), 2);
  EXPECT_EQ(logs_.count("Update flag Remove(deleted-or-moved-out), surfacing in tray"), 1);
}

TEST_F(FlagWatch, AnInPlaceWriteIsReadOnceWhenClosed) {
  const int fd = ::open(flag_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "{\"version\": ", 12), 12);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::write(fd, "\"3.2.0\"}", 8), 8);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(state_.reads().empty());  // nothing read while the file was being written
  ::close(fd);
  ASSERT_TRUE(state_.wait_refreshes(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(state_.reads(), (std::vector<std::optional<std::string>>{"3.2.0"}));
  EXPECT_EQ(state_.refreshes(), 1);
  EXPECT_EQ(logs_.count("Update flag Modify(close-write), surfacing in tray"), 1);
}

TEST(FlagWatchStart, AFlagPresentAtStartIsShownBeforeAnyEvent) {
  corvane_test::TempHome home;
  corvane_test::LogCapture logs;
  home.write_data_file("update_pending.json", R"({"version": "3.0.0"})");
  PendingState state;
  auto watcher = watch_for_update_flag(state.hooks());
  EXPECT_NE(watcher, nullptr);
  EXPECT_EQ(state.pending(), "3.0.0");  // before watch_for_update_flag returned
  EXPECT_EQ(state.refreshes(), 1);
  EXPECT_EQ(logs.count("Update flag present at startup, surfacing in tray"), 1);
}

TEST(FlagWatchStart, NoWatchWhereTheDataDirectoryCannotBe) {
  corvane_test::TempHome home;
  corvane_test::LogCapture logs;
  base::write_file_atomic(home.path() / "blocker", "a file");
  PendingState state;
  const std::filesystem::path dir = home.path() / "blocker" / ".corvane";
  EXPECT_EQ(watch_for_update_flag(state.hooks(), dir / "update_pending.json"), nullptr);
  EXPECT_EQ(logs.count("Failed to create watch dir \"" + dir.string() + "\": "), 1);
  EXPECT_TRUE(state.reads().empty());
}

TEST(FlagWatchStart, LostEventsAreReportedAndTheFlagReadAgain) {
  corvane_test::TempHome home;
  corvane_test::LogCapture logs;
  const std::filesystem::path flag = home.data_file("update_pending.json");
  PendingState state;
  // The first read blocks the watcher's thread while the kernel's queue overflows.
  std::mutex gate;
  std::unique_lock<std::mutex> closed(gate);
  UpdateFlagHooks hooks = state.hooks();
  UpdateFlagHooks blocking{
      [&, store = hooks.store_pending_update](const std::optional<std::string>& v) {
        std::lock_guard<std::mutex> wait(gate);
        return store(v);
      },
      hooks.update_tray};
  auto watcher = watch_for_update_flag(blocking, flag);
  ASSERT_NE(watcher, nullptr);
  base::write_file_atomic(flag, R"({"version": "3.0.0"})");
  std::this_thread::sleep_for(200ms);
  const std::filesystem::path other = home.data_dir() / "other";
  for (int i = 0; i < 9000; ++i) {  // two events each: more than the queue's 16384
    base::remove_file(other);
    std::ofstream(other) << "";
  }
  base::write_file_atomic(flag, R"({"version": "3.1.0"})");
  closed.unlock();
  ASSERT_TRUE(state.wait_reads(2));
  std::this_thread::sleep_for(200ms);
  EXPECT_GE(logs.count("Watch event error: "), 1);
  EXPECT_EQ(state.pending(), "3.1.0");
}

}  // namespace
}  // namespace corvane_lib
