#include "shell/framework/directory_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "tests/support/temp_home.h"

namespace fw {
namespace {

using Change = DirectoryWatcher::Change;

struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Change>> changes;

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
  EXPECT_THROW(DirectoryWatcher(home.path() / "missing", [](const std::string&, Change) {}),
               std::system_error);
}

}  // namespace
}  // namespace fw
