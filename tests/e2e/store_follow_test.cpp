// Black-box tests of both companions following the store's file: corvane-monitor taking page
// reports over loopback while its file is replaced, moved away or set aside, and corvane-sync
// uploading the fresh store after a set-aside. Every report answered 200 must end in a store
// that reads as intact.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "corvane/store/local_db.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/loopback_http.h"
#include "tests/support/polling.h"
#include "tests/support/process_driver.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_hooks.h"

namespace corvane_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kFollowPort = 19876;
constexpr const char* kListening =
    "[corvane.browser_receiver] INFO: Browser receiver listening on 127.0.0.1:19876";
// The monitor's note at its next pass.
constexpr const char* kNoticed = "is no longer the file this monitor opened";
constexpr const char* kFollowed =
    "is no longer the file this store opened (set aside, moved or "
    "replaced); now using the file at the path";

// Column 0 of every row of `sql` on `file`, and whether the file could be read at all.
std::vector<std::string> column_of(const fs::path& file, const char* sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << file;
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << file << ": " << sqlite3_errmsg(db);
  } else {
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      out.emplace_back(text != nullptr ? text : "<null>");
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << file << ": " << sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::string integrity_of(const fs::path& file) {
  const auto verdict = column_of(file, "PRAGMA integrity_check");
  return verdict.empty() ? "<unreadable>" : verdict[0];
}

std::set<std::string> urls_in(const fs::path& file) {
  const auto urls = column_of(file, "SELECT url FROM activity_log WHERE url LIKE 'https://%'");
  return {urls.begin(), urls.end()};
}

// An exclusive flock on a directory, as the companions take it around a set-aside.
class DirectoryFlock {
 public:
  explicit DirectoryFlock(const fs::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~DirectoryFlock() { ::close(fd_); }
  DirectoryFlock(const DirectoryFlock&) = delete;
  DirectoryFlock& operator=(const DirectoryFlock&) = delete;

 private:
  int fd_;
};

// A damaged store set aside as a companion's open does it: under the directory's flock, the
// file and its -wal and -shm renamed to DB.damaged-STAMP(-wal, -shm) and a fresh store made at
// the path, which `fill` may write to before the flock goes. Returns the set-aside path.
fs::path set_aside(const fs::path& db,
                   const std::function<void(corvane::LocalActivityDB&)>& fill = {}) {
  const fs::path aside = db.string() + ".damaged-20250301T101500Z";
  std::unique_ptr<corvane::LocalActivityDB> fresh;
  {
    DirectoryFlock lock(db.parent_path());
    for (const char* suffix : {"-wal", "-shm", ""}) {
      std::error_code ec;
      fs::rename(db.string() + suffix, aside.string() + suffix, ec);
    }
    fresh = std::make_unique<corvane::LocalActivityDB>(db);
    if (fill) fill(*fresh);
  }
  fresh.reset();  // its close takes the flock again
  return aside;
}

// Page reports sent to the monitor's receiver one after the other, on a thread of its own, until
// stop(): report n has the URL https://r.example/n; those answered 200 are kept.
class ReportSender {
 public:
  ReportSender() : thread_([this] { run(); }) {}
  ~ReportSender() { stop(); }
  ReportSender(const ReportSender&) = delete;
  ReportSender& operator=(const ReportSender&) = delete;

  void stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // How many reports were begun so far: every later one has a higher number.
  int begun() const { return begun_.load(); }
  std::size_t answered_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return answered_.size();
  }
  // Each report answered 200: its number and URL.
  std::vector<std::pair<int, std::string>> answered() const {
    std::lock_guard<std::mutex> lock(mu_);
    return answered_;
  }
  bool wait_for_answers(std::size_t n, double seconds = 30.0) const {
    return wait_until([&] { return answered_count() >= n; }, seconds);
  }

 private:
  void run() {
    for (int n = 0; !done_.load(); ++n) {
      const std::string url = "https://r.example/" + std::to_string(n);
      begun_.store(n + 1);
      if (post_browser_event(kFollowPort,
                             R"({"event_type": "browser_navigation", "url": ")" + url +
                                 R"(", "title": "T", "metadata": {"browser": "chrome"}})")) {
        std::lock_guard<std::mutex> lock(mu_);
        answered_.emplace_back(n, url);
      }
    }
  }

  std::atomic<bool> done_{false};
  std::atomic<int> begun_{0};
  mutable std::mutex mu_;
  std::vector<std::pair<int, std::string>> answered_;  // guarded by mu_
  std::thread thread_;
};

ChildProcess start_monitor(const TempHome& home) {
  return ChildProcess(
      ProcessSpec{{bin("corvane-monitor").string()}, child_environment(home.path())});
}

// The monitor's stop, once its next pass has taken note of the switch, and what it must not have
// logged whatever happened to its file.
void stop_monitor(ChildProcess& monitor, long errors = 0) {
  EXPECT_TRUE(monitor.wait_for_stderr(kNoticed, 20));
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(30), 0);
  monitor.wait_for_output_end();
  const std::string err = monitor.stderr_text();
  EXPECT_THAT(err, Not(HasSubstr("malformed")));
  EXPECT_THAT(err, Not(HasSubstr("no such table")));
  EXPECT_THAT(err, Not(HasSubstr("Bad browser event")));
  EXPECT_THAT(err, Not(HasSubstr("Failed to start browser receiver")));
  EXPECT_EQ(count_of(err, "ERROR"), errors) << err;
  EXPECT_EQ(count_of(err, kFollowed), 1) << err;
  EXPECT_EQ(count_of(err, kNoticed), 1);
}

// Another valid store renamed onto the path, or the main file moved away with its -wal and -shm
// left at their names, while reports keep coming: the monitor switches to the file at the path
// without damaging either, and every report answered 200 is in one of them; with a copy put in
// its place, every one begun after the copy was (the replaced file's are gone with it).
TEST(StoreFollowing, AReplacedOrMovedFileLosesNoReport) {
  struct Case {
    const char* name;
    // Replaces the store; gives the other files that keep reports.
    std::function<std::vector<fs::path>(const TempHome&)> replace;
    bool keeps_earlier;
  };
  const Case cases[] = {
      {"a copy renamed onto the path",
       [](const TempHome& home) {
         const fs::path copy = home.data_file("restore.db");
         {
           corvane::LocalActivityDB restore(copy);
           restore.append_event(corvane::NewEvent{.event_type = "browser_navigation",
                                                  .app_name = "chrome",
                                                  .url = "https://restored.example/"});
         }
         fs::rename(copy, home.data_file("activity.db"));
         return std::vector<fs::path>{};
       },
       false},
      {"the main file moved away alone",
       [](const TempHome& home) {
         fs::rename(home.data_file("activity.db"), home.data_file("moved.db"));
         return std::vector<fs::path>{home.data_file("moved.db")};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    ChildProcess monitor = start_monitor(home);
    ASSERT_TRUE(monitor.wait_for_stderr(kListening));
    ReportSender sender;
    ASSERT_TRUE(sender.wait_for_answers(40));
    const std::vector<fs::path> others = c.replace(home);
    const int first_after = sender.begun();
    const std::size_t at_replace = sender.answered_count();
    ASSERT_TRUE(monitor.wait_for_stderr(kNoticed, 20));
    ASSERT_TRUE(sender.wait_for_answers(at_replace + 41));  // one may have begun before
    sender.stop();
    stop_monitor(monitor);

    const fs::path db = home.data_file("activity.db");
    EXPECT_EQ(integrity_of(db), "ok");
    std::set<std::string> stored = urls_in(db);
    for (const fs::path& other : others) {
      EXPECT_EQ(integrity_of(other), "ok") << other;
      const auto more = urls_in(other);
      stored.insert(more.begin(), more.end());
    }
    std::size_t missing = 0, counted = 0;
    for (const auto& [n, url] : sender.answered()) {
      if (n < first_after && !c.keeps_earlier) continue;
      ++counted;
      missing += stored.count(url) == 0 ? 1 : 0;
    }
    EXPECT_EQ(missing, 0u) << "of " << counted << " reports answered 200";
    EXPECT_GE(counted, 40u);
    if (others.empty()) {
      EXPECT_EQ(urls_in(db).count("https://restored.example/"), 1u);
    }
  }
}

// The other companion sets the store aside while reports keep coming: a report begun after the
// fresh store exists is in the fresh store, not in the set-aside file, and no report answered
// 200 is lost.
TEST(StoreFollowing, ReportsAfterASetAsideLandInTheFreshStore) {
  TempHome home;
  const fs::path db = home.data_file("activity.db");
  ChildProcess monitor = start_monitor(home);
  ASSERT_TRUE(monitor.wait_for_stderr(kListening));
  ReportSender sender;
  ASSERT_TRUE(sender.wait_for_answers(40));
  const fs::path aside = set_aside(db);
  const int first_after = sender.begun();
  const std::size_t at_set_aside = sender.answered_count();
  ASSERT_TRUE(monitor.wait_for_stderr(kNoticed, 20));
  ASSERT_TRUE(sender.wait_for_answers(at_set_aside + 41));  // one may have begun before
  sender.stop();
  stop_monitor(monitor);

  EXPECT_EQ(integrity_of(db), "ok");
  EXPECT_EQ(integrity_of(aside), "ok");
  const std::set<std::string> fresh = urls_in(db);
  const std::set<std::string> old = urls_in(aside);
  std::size_t missing = 0, after_in_fresh = 0, after_elsewhere = 0;
  for (const auto& [n, url] : sender.answered()) {
    if (n >= first_after) {
      (fresh.count(url) == 1 ? after_in_fresh : after_elsewhere)++;
    } else if (fresh.count(url) == 0 && old.count(url) == 0) {
      ++missing;
    }
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(after_elsewhere, 0u);
  EXPECT_GE(after_in_fresh, 40u);
}

// A directory where the file was, while reports keep coming: the monitor says once that it
// cannot open the path (not at every report or pass), the reports go on into the old file, and
// once the directory is gone the monitor records at the path again, the reports of the meantime
// with it.
TEST(StoreFollowing, APathThatCannotBeOpenedIsLoggedOnceAndRecordedAgainWhenFree) {
  TempHome home;
  const fs::path db = home.data_file("activity.db");
  ChildProcess monitor = start_monitor(home);
  ASSERT_TRUE(monitor.wait_for_stderr(kListening));
  ReportSender sender;
  ASSERT_TRUE(sender.wait_for_answers(20));
  fs::rename(db, home.data_file("moved.db"));
  fs::create_directory(db);
  const std::string failing = "[corvane.local_db] ERROR: Database " + db.string() +
                              " is no longer the file this store opened, and the path cannot be "
                              "opened (the path is a directory)";
  ASSERT_TRUE(monitor.wait_for_stderr(failing, 20));
  const int first_blocked = sender.begun();
  // Reports, and more than a pass of the monitor (5 s), while the path stays blocked.
  const std::size_t at_block = sender.answered_count();
  const auto blocked_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until(
      [&] {
        return sender.answered_count() >= at_block + 61 &&
               std::chrono::steady_clock::now() - blocked_at > std::chrono::seconds(6);
      },
      30));
  const int last_blocked = sender.begun();
  fs::remove(db);
  ASSERT_TRUE(monitor.wait_for_stderr(kFollowed, 20));
  ASSERT_TRUE(sender.wait_for_answers(sender.answered_count() + 20));
  sender.stop();
  stop_monitor(monitor, 1);

  EXPECT_THAT(monitor.stderr_text(), HasSubstr(" s of failing; carried over the "));
  EXPECT_EQ(integrity_of(db), "ok");
  EXPECT_EQ(integrity_of(home.data_file("moved.db")), "ok");
  const std::set<std::string> at_path = urls_in(db);
  std::set<std::string> stored = at_path;
  const auto moved = urls_in(home.data_file("moved.db"));
  stored.insert(moved.begin(), moved.end());
  std::size_t missing = 0, blocked_at_path = 0;
  for (const auto& [n, url] : sender.answered()) {
    missing += stored.count(url) == 0 ? 1 : 0;
    if (n >= first_blocked && n < last_blocked) blocked_at_path += at_path.count(url);
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_GE(blocked_at_path, 60u);
}

// A running sync whose store is set aside (the monitor made a fresh one and records there)
// uploads the fresh store's rows at its next pass, without a restart, and says so.
TEST(StoreFollowing, TheSyncUploadsTheFreshStoreAfterASetAside) {
  CORVANE_SKIP_WITHOUT_TEST_HOOKS();
  constexpr const char* kCheckpoint = "/api/v1/sync/checkpoint";
  TempHome home;
  FakeHttpService service;
  home.write_data_file("config.json", "{\"server_url\": \"" + service.origin() +
                                          "\", \"api_key\": \"key-1\", \"device_id\": \"dev-1\"}");
  const fs::path db = home.data_file("activity.db");
  const auto add_rows = [](corvane::LocalActivityDB& store, const std::string& app, int n) {
    for (int i = 0; i < n; ++i) {
      store.append_event(corvane::NewEvent{.event_type = "app_switch", .app_name = app});
    }
  };
  {
    corvane::LocalActivityDB store(db);
    add_rows(store, "Before", 3);
  }
  // Acknowledges what each request carried.
  std::mutex mu;
  std::set<std::string> uploaded_apps;
  service.respond(kCheckpoint, [&](const RecordedRequest& request) {
    base::json::Value body = base::json::parse(request.body).value_or(base::json::Value::object());
    std::int64_t highest = 0;
    for (const base::json::Value& row : body["activities"]) {
      highest = std::max(highest, row["local_id"].get<std::int64_t>());
      std::lock_guard<std::mutex> lock(mu);
      uploaded_apps.insert(row["app_name"].get<std::string>());
    }
    return ScriptedAnswer{200, "{\"highest_local_id\": " + std::to_string(highest) + "}", {}, 0.0};
  });
  Environment env = child_environment(home.path());
  env["CORVANE_SYNC_START_DELAY_MAX"] = "0";
  ChildProcess sync(ProcessSpec{{bin("corvane-sync").string()}, env});
  ASSERT_TRUE(
      wait_until([&] { return corvane::LocalActivityDB(db).get_unsynced_count() == 0; }, 30));
  const std::size_t before = service.count(kCheckpoint);

  set_aside(db, [&](corvane::LocalActivityDB& fresh) { add_rows(fresh, "Fresh", 5); });
  // The next pass comes after the 30-second wait of a pass that succeeded.
  ASSERT_TRUE(service.wait_for_requests(kCheckpoint, before + 1, 90));
  EXPECT_TRUE(
      wait_until([&] { return corvane::LocalActivityDB(db).get_unsynced_count() == 0; }, 30));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(uploaded_apps, (std::set<std::string>{"Before", "Fresh"}));
  }
  sync.signal(SIGTERM);
  EXPECT_EQ(sync.wait(30), 0);
  sync.wait_for_output_end();
  const std::string err = sync.stderr_text();
  EXPECT_THAT(err,
              HasSubstr("[corvane.local_db] WARNING: Database " + db.string() + " " + kFollowed));
  EXPECT_THAT(err,
              HasSubstr("[corvane.sync] INFO: Uploading from the store now at " + db.string()));
  EXPECT_THAT(err, Not(HasSubstr("ERROR")));
  EXPECT_EQ(integrity_of(db), "ok");
}

}  // namespace
}  // namespace corvane_test
