/*
 * Exercises DirectoryWatcher in a temporary home directory. A callback records each reported
 * change under a mutex and wakes the waiters, and the test thread blocks on a condition variable
 * until an expected change, error or rewatch appears or five seconds pass. One test checks a
 * rename into the directory, a removal, and the throw for a missing directory. The other removes,
 * recreates and moves the watched directory and checks that the watcher follows the name rather
 * than the old directory.
 */
#include "shell/framework/directory_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "tests/support/temp_home.h"

namespace fw {
namespace {

using Change = DirectoryWatcher::Change;

// Shared between the watcher's thread, which appends and notifies, and the test thread, which
// waits; both sides take mu for every access to changes.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Change>> changes;

  // True as soon as a change of that name and kind has been recorded, even one recorded before the
  // call; false after five seconds without one.
  bool wait_for(const std::string& name, Change change) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] {
      for (auto& c : changes) {
        if (c.first == name && c.second == change) return true;
      }
      return false;
    });
  }
};

TEST(DirectoryWatcher, ReportsCreatedWrittenRenamedAndRemovedEntries) {
  corvane_test::TempHome home;
  Seen seen;
  {
    // Scoped so the watcher is destroyed before the constructor is tried on a path that does not
    // exist.
    DirectoryWatcher watcher(home.path(), [&](const std::string& name, Change change) {
      std::lock_guard<std::mutex> lock(seen.mu);
      seen.changes.emplace_back(name, change);
      seen.cv.notify_all();
    });
    // An atomic write arrives as a rename into the directory.
    base::write_file_atomic(home.path() / "update_pending.json", "{}");
    EXPECT_TRUE(seen.wait_for("update_pending.json", Change::kCreated));
    base::remove_file(home.path() / "update_pending.json");
    EXPECT_TRUE(seen.wait_for("update_pending.json", Change::kRemoved));
  }
  // Nothing named missing is created under the temporary home, so construction must throw rather
  // than report anything.
  EXPECT_THROW(DirectoryWatcher(home.path() / "missing", [](const std::string&, Change) {}),
               std::system_error);
}

TEST(DirectoryWatcher, WatchesTheDirectoryAgainOnceItComesBack) {
  corvane_test::TempHome home;
  const std::filesystem::path dir = home.path() / "data";
  std::filesystem::create_directories(dir);
  Seen seen;
  std::vector<std::string> errors;
  int rewatched = 0;
  DirectoryWatcher::Options options;
  options.on_error = [&](const std::string& error) {
    std::lock_guard<std::mutex> lock(seen.mu);
    errors.push_back(error);
    seen.cv.notify_all();
  };
  options.on_rewatched = [&] {
    std::lock_guard<std::mutex> lock(seen.mu);
    ++rewatched;
    seen.cv.notify_all();
  };
  const auto wait = [&](const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(seen.mu);
    return seen.cv.wait_for(lock, std::chrono::seconds(5), done);
  };
  DirectoryWatcher watcher(
      dir,
      [&](const std::string& name, Change change) {
        std::lock_guard<std::mutex> lock(seen.mu);
        seen.changes.emplace_back(name, change);
        seen.cv.notify_all();
      },
      std::move(options));

  // Removed and made again, twice: each time the loss is reported, the new directory is watched
  // and what is written into it afterwards is seen.
  for (const std::string name : {"first.json", "second.json"}) {
    std::filesystem::remove_all(dir);
    // Needs exactly one error more than rewatches so far, the newest about the loss: on the first
    // pass 1 error against 0 rewatches, on the second 2 against 1.
    EXPECT_TRUE(wait([&] {
      return !errors.empty() && errors.back().find("went away") != std::string::npos &&
             errors.size() == static_cast<std::size_t>(rewatched) + 1;
    })) << name;
    const int rewatches = rewatched;  // the watcher waits for the directory now
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(wait([&] { return rewatched > rewatches; })) << name;
    base::write_file_atomic(dir / name, "{}");
    EXPECT_TRUE(seen.wait_for(name, Change::kCreated)) << name;
  }

  // Moved away: the watch does not follow it; a directory of the old name takes its place.
  std::filesystem::rename(dir, home.path() / "moved");
  std::filesystem::create_directories(dir);
  // The loop accounted for two rewatches, so the third belongs to the directory made after the
  // move.
  EXPECT_TRUE(wait([&] { return rewatched == 3; }));
  base::write_file_atomic(home.path() / "moved" / "old.json", "{}");
  base::write_file_atomic(dir / "new.json", "{}");
  EXPECT_TRUE(seen.wait_for("new.json", Change::kCreated));
  std::lock_guard<std::mutex> lock(seen.mu);
  // old.json went only into the moved directory, so no change of that name may have been reported.
  for (const auto& change : seen.changes) EXPECT_NE(change.first, "old.json");
}

}  // namespace
}  // namespace fw
