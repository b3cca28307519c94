// Black-box tests of corvane-monitor's engine: the built program in a temporary home, with fake
// `osascript` and `ioreg` first on PATH, read through the rows it leaves in the activity store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "corvane/store/local_db.h"
#include "tests/support/fake_tools.h"
#include "tests/support/polling.h"
#include "tests/support/process_driver.h"
#include "tests/support/temp_home.h"

namespace corvane_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct Row {
  std::string event_type;
  std::string app_name;
  std::string bundle_id;
  std::string metadata;
  double duration_seconds = 0.0;
};

// The activity store's rows, oldest first.
std::vector<Row> read_rows(const std::filesystem::path& db_path) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db_path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* sql =
      "SELECT event_type, app_name, COALESCE(bundle_id, ''), COALESCE(metadata, ''), "
      "COALESCE(duration_seconds, 0.0) FROM activity_log ORDER BY local_id";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot read activity_log: " << sqlite3_errmsg(db);
  } else {
    const auto text = [&](int col) {
      const unsigned char* v = sqlite3_column_text(stmt, col);
      return v == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(v));
    };
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      rows.push_back(Row{text(0), text(1), text(2), text(3), sqlite3_column_double(stmt, 4)});
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

std::vector<std::string> event_types(const std::vector<Row>& rows) {
  std::vector<std::string> types;
  for (const Row& row : rows) types.push_back(row.event_type);
  return types;
}

class MonitorEngineProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    add_desktop_probe_fakes(tools_);
    home_.write_data_file("config.json", R"({"check_interval_seconds": 1})");
  }

  ChildProcess start() {
    return ChildProcess(ProcessSpec{{bin("corvane-monitor").string()},
                                    child_environment(home_.path(), tools_.bin_dir())});
  }

  // Waits until `tool` was called at least `count` times.
  bool wait_for_calls(const std::string& tool, std::size_t count, double timeout_seconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (tools_.calls(tool).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits until the store holds a row of `event_type` whose metadata contains `fragment`.
  std::optional<Row> wait_for_row(const std::string& event_type, const std::string& fragment,
                                  double timeout_seconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(home_.data_file("activity.db"))) {
        for (const Row& row : read_rows(home_.data_file("activity.db"))) {
          if (row.event_type == event_type && row.metadata.find(fragment) != std::string::npos) {
            return row;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  FakeTools tools_;
  TempHome home_;
};

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(MonitorEngineProcess, OnePassThenStopRecordsTheSessionInOrder) {
  ChildProcess monitor = start();
  ASSERT_TRUE(monitor.wait_for_stdout("Press Ctrl+C to stop"));
  // The session check at the loop start and every pass ask for the frontmost application: a
  // third call means the first pass ran and the loop came back from its one-second wait.
  const std::size_t at_banner = tools_.calls("osascript").size();
  ASSERT_TRUE(wait_for_calls("osascript", at_banner + 3, 8.0));
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(), 0);
  monitor.wait_for_output_end();
  EXPECT_THAT(monitor.stderr_text(), HasSubstr("Monitor shutdown complete"));
  EXPECT_THAT(monitor.stderr_text(), Not(HasSubstr("Monitor crashed")));

  const std::vector<Row> rows = read_rows(home_.data_file("activity.db"));
  EXPECT_THAT(event_types(rows),
              ElementsAre("monitoring_start", "session_start", "session_end", "monitoring_end"));
  ASSERT_EQ(rows.size(), 4u);
  // The session is the fake's application, opened and closed once.
  for (const Row& row : {rows[1], rows[2]}) {
    EXPECT_EQ(row.app_name, "Editor") << row.event_type;
    EXPECT_EQ(row.bundle_id, "com.example.editor") << row.event_type;
  }
  EXPECT_EQ(rows[0].app_name, "system");
  EXPECT_EQ(rows[3].app_name, "system");
  // Idle time came from the fake ioreg, not from a native probe.
  EXPECT_FALSE(tools_.calls("ioreg").empty());
}

// A config.json that cannot be read or parsed is taken as absent at the start: the monitor logs
// why, starts with the defaults and records, instead of ending into a restart loop. The file
// stays as it was, for a sign-in to rewrite.
TEST_F(MonitorEngineProcess, ADamagedConfigAtStartIsTakenAsAbsentAndTheMonitorRecords) {
  const std::filesystem::path config = home_.data_file("config.json");
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string reason;
  } const cases[] = {
      {"cut short",
       [&] { home_.write_data_file("config.json", R"({"api_key": "k-secret-1", "device_id": )"); },
       "Config file " + config.string() + " is not valid JSON: "},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); },
       "Cannot read config file: Refused " + config.string() + ": it is a FIFO"},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", config); },
       "Cannot read config file: Refused " + config.string() + ": it is a character device"},
      {"100 MB",
       [&] {
         home_.write_data_file("config.json", R"({"api_key": "k-secret-1"})");
         std::filesystem::resize_file(config, 100 * 1000 * 1000);
       },
       "Cannot read config file: Refused " + config.string() + ": larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(config);
    std::filesystem::remove(home_.data_file("activity.db"));
    c.plant();
    const auto type_before = std::filesystem::symlink_status(config).type();
    ChildProcess monitor = start();
    ASSERT_TRUE(monitor.wait_for_stdout("Press Ctrl+C to stop"));
    ASSERT_TRUE(wait_for_row("session_start", "", 8.0));
    monitor.signal(SIGTERM);
    EXPECT_EQ(monitor.wait(), 0);
    monitor.wait_for_output_end();

    const std::string err = monitor.stderr_text();
    EXPECT_THAT(err, HasSubstr("[corvane.config] ERROR: " + c.reason));
    EXPECT_THAT(err, HasSubstr("; starting with the defaults"));
    EXPECT_THAT(err, Not(HasSubstr("k-secret-1")));
    EXPECT_THAT(err, Not(HasSubstr("Monitor failed to start")));
    EXPECT_THAT(event_types(read_rows(home_.data_file("activity.db"))),
                ElementsAre("monitoring_start", "session_start", "session_end", "monitoring_end"));
    EXPECT_EQ(std::filesystem::symlink_status(config).type(), type_before);
  }
  EXPECT_EQ(std::filesystem::file_size(config), 100u * 1000 * 1000);
}

// A limit of -1e308 minutes is -inf seconds, which no JSON row can hold. The rule matches the
// application in front, so the row comes at the loop start: it is stored with a null limit, and
// the monitor goes on recording instead of ending at every start.
TEST_F(MonitorEngineProcess, ALimitThatOverflowsIsStoredAsNullAndTheLoopGoesOn) {
  {
    corvane::LocalActivityDB db(home_.data_file("activity.db"));
    db.cache_settings(base::json::Value::object(),
                      *base::json::parse(R"([{"name": "Editor time", "patterns": ["editor"],
                                             "time_limit_minutes": -1e308}])"));
  }
  tools_.add("open", "exit 0\n");
  ChildProcess monitor = start();
  ASSERT_TRUE(monitor.wait_for_stdout("Press Ctrl+C to stop"));
  const std::optional<Row> exceeded = wait_for_row("limit_exceeded", "", 8.0);
  ASSERT_TRUE(exceeded.has_value());
  EXPECT_THAT(exceeded->metadata, HasSubstr(R"("rule_name": "Editor time", "usage_seconds": )"));
  EXPECT_THAT(exceeded->metadata, HasSubstr(R"(, "limit_seconds": null})"));
  // Passes follow the start: two more frontmost look-ups take one of the one-second waits.
  const std::size_t at_row = tools_.calls("osascript").size();
  ASSERT_TRUE(wait_for_calls("osascript", at_row + 2, 8.0));
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(), 0);
  monitor.wait_for_output_end();
  EXPECT_THAT(monitor.stderr_text(), Not(HasSubstr("Monitor crashed")));
  EXPECT_THAT(monitor.stderr_text(), Not(HasSubstr("Error in monitoring loop")));
  EXPECT_THAT(event_types(read_rows(home_.data_file("activity.db"))),
              ElementsAre("monitoring_start", "session_start", "limit_exceeded", "session_end",
                          "monitoring_end"));
}

// This machine's bridge offers nothing: no context capture and no workspace observer, so the
// rows carry empty snapshots, no context script reaches osascript and pmset never runs.
TEST_F(MonitorEngineProcess, WithoutADesktopBridgeThereIsNoContextAndNoPowerRead) {
  tools_.add("pmset", "printf \"Now drawing from 'AC Power'\\n\"\n");
  ChildProcess monitor = start();
  ASSERT_TRUE(monitor.wait_for_stdout("Press Ctrl+C to stop"));
  const std::size_t at_banner = tools_.calls("osascript").size();
  ASSERT_TRUE(wait_for_calls("osascript", at_banner + 2, 8.0));
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(), 0);
  monitor.wait_for_output_end();

  const std::vector<Row> rows = read_rows(home_.data_file("activity.db"));
  ASSERT_THAT(event_types(rows),
              ElementsAre("monitoring_start", "session_start", "session_end", "monitoring_end"));
  EXPECT_EQ(rows[1].metadata, "{}");
  EXPECT_THAT(rows[2].metadata, HasSubstr(R"("context": {}, "outcome_labels": {}})"));
  for (const auto& call : tools_.calls("osascript")) {
    const std::string script = call.size() > 1 ? call[1] : "";
    for (const char* marker :
         {"-- corvane:window-title", "-- corvane:media-player", "-- corvane:page-media"}) {
      EXPECT_THAT(script, Not(HasSubstr(marker)));
    }
  }
  EXPECT_TRUE(tools_.calls("pmset").empty());
}

// The only long test here: the process is frozen for a little over the 90-second sleep gap, in
// real time. The first pass after it clips the session at the last pass before the freeze, and
// the heartbeat duty, not yet due before the freeze, writes monitor.heartbeat in the same pass.
TEST_F(MonitorEngineProcess, AFrozenProcessClipsTheSessionAndBeatsOnWaking) {
  ChildProcess monitor = start();
  ASSERT_TRUE(monitor.wait_for_stdout("Press Ctrl+C to stop"));
  ASSERT_TRUE(wait_for_row("session_start", "", 8.0));
  const std::size_t at_session = tools_.calls("osascript").size();
  ASSERT_TRUE(wait_for_calls("osascript", at_session + 1, 8.0));  // a pass ran with it open
  EXPECT_FALSE(home_.data_file_exists("monitor.heartbeat"));      // 30 s have not passed

  monitor.signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(92));
  const double woken_at = unix_now();
  monitor.signal(SIGCONT);

  const std::optional<Row> clipped = wait_for_row("session_end", "\"system_gap\"", 10.0);
  ASSERT_TRUE(clipped.has_value());
  // Ended at the last pass before the freeze: none of the 92 s is counted.
  EXPECT_GE(clipped->duration_seconds, 0.0);
  EXPECT_LT(clipped->duration_seconds, 10.0);
  EXPECT_EQ(clipped->app_name, "Editor");

  std::optional<std::string> beat;
  for (int i = 0; i < 100 && !beat; ++i) {
    beat = home_.read_data_file("monitor.heartbeat");
    if (!beat) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(beat.has_value());
  // Unix seconds with a fraction, in the shortest text that reads back as the same double.
  EXPECT_TRUE(std::regex_match(*beat, std::regex("[0-9]{10}\\.[0-9]+"))) << *beat;
  const double beat_seconds = std::strtod(beat->c_str(), nullptr);
  EXPECT_EQ(base::json::float_text(beat_seconds), *beat);
  EXPECT_GE(beat_seconds, woken_at - 1.0);
  EXPECT_LE(beat_seconds, unix_now() + 1.0);

  // The heartbeat may land before that pass's context duty has committed the next session.
  ASSERT_TRUE(wait_until(
      [&] {
        const std::vector<std::string> types =
            event_types(read_rows(home_.data_file("activity.db")));
        return std::count(types.begin(), types.end(), "session_start") >= 2;
      },
      15.0));
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(), 0);
  // The context duty of the same pass opened the next session, which the stop closed.
  const std::vector<Row> rows = read_rows(home_.data_file("activity.db"));
  EXPECT_THAT(event_types(rows), ElementsAre("monitoring_start", "session_start", "session_end",
                                             "session_start", "session_end", "monitoring_end"));
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_THAT(rows[2].metadata, HasSubstr(R"("end_reason": "system_gap")"));
  EXPECT_THAT(rows[4].metadata, HasSubstr(R"("end_reason": "monitor_stop")"));
}

// A plain connection of the test's own that holds the store's write lock, as another
// companion's long write would.
class WriteLockHolder {
 public:
  explicit WriteLockHolder(const std::filesystem::path& db_path) {
    if (sqlite3_open(db_path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
    exec("BEGIN IMMEDIATE");
  }
  ~WriteLockHolder() {
    release();
    sqlite3_close(db_);
  }
  WriteLockHolder(const WriteLockHolder&) = delete;
  WriteLockHolder& operator=(const WriteLockHolder&) = delete;
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    }
  }
  void release() {
    if (held_) exec("COMMIT");
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = true;
};

// Another connection holds the write lock for 12 s, more than twice the busy time-out, as the
// start writes its first row on an up-to-date store. The start waits it out, saying so, and the
// monitor records as usual once the lock is gone, instead of ending with "database is locked".
TEST_F(MonitorEngineProcess, AStartRidesOutAWriteLockOfTwelveSeconds) {
  corvane::LocalActivityDB(home_.data_file("activity.db")).close();
  WriteLockHolder lock(home_.data_file("activity.db"));
  ChildProcess monitor = start();
  ASSERT_TRUE(monitor.wait_for_stdout("Press Ctrl+C to stop"));
  std::this_thread::sleep_for(std::chrono::seconds(12));
  EXPECT_THAT(monitor.stderr_text(),
              HasSubstr("[corvane.monitor] WARNING: Database is locked by another connection "
                        "(database is locked); trying again: writing monitoring_start"));
  lock.release();
  ASSERT_TRUE(wait_for_row("session_start", "", 8.0));
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(), 0);
  monitor.wait_for_output_end();
  EXPECT_THAT(monitor.stderr_text(), Not(HasSubstr("Monitor crashed")));
  EXPECT_THAT(monitor.stderr_text(), Not(HasSubstr("ERROR")));
  EXPECT_THAT(event_types(read_rows(home_.data_file("activity.db"))),
              ElementsAre("monitoring_start", "session_start", "session_end", "monitoring_end"));
}

// A store that lacks an index waits for the other companion's schema work while that one holds
// the write lock. A stop signal ends the wait and the program at once, with nothing recorded.
TEST_F(MonitorEngineProcess, AStopSignalEndsTheWaitForTheOtherCompanionsSchemaWork) {
  {
    corvane::LocalActivityDB(home_.data_file("activity.db")).close();
    WriteLockHolder older(home_.data_file("activity.db"));
    older.exec("DROP INDEX idx_type_recorded");
  }
  WriteLockHolder lock(home_.data_file("activity.db"));
  ChildProcess monitor = start();
  ASSERT_TRUE(monitor.wait_for_stderr(
      "is locked by another connection, which may be upgrading its schema; waiting for it to "
      "finish"));
  const auto signalled = std::chrono::steady_clock::now();
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(5.0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
  monitor.wait_for_output_end();
  EXPECT_THAT(monitor.stderr_text(),
              HasSubstr("[corvane.monitor] INFO: Monitor shutdown complete"));
  EXPECT_THAT(monitor.stderr_text(), Not(HasSubstr("failed to start")));
  lock.release();
  EXPECT_THAT(read_rows(home_.data_file("activity.db")), ::testing::IsEmpty());
}

// The sync companion sets a damaged store aside (the file and its -wal and -shm renamed, a fresh
// store made at the path) while the monitor has it open. The monitor's next pass notices, says
// so once, and every row from then on lands in the fresh store.
TEST_F(MonitorEngineProcess, AStoreSetAsideUnderTheMonitorIsReopened) {
  const std::filesystem::path db = home_.data_file("activity.db");
  ChildProcess monitor = start();
  ASSERT_TRUE(monitor.wait_for_stdout("Press Ctrl+C to stop"));
  ASSERT_TRUE(wait_for_row("session_start", "", 8.0));
  // A pass after that row sees the file still at the path: no row is in doubt at the move (one
  // the store never saw confirmed there would be carried over into the fresh store too).
  const std::size_t at_row = tools_.calls("osascript").size();
  ASSERT_TRUE(wait_for_calls("osascript", at_row + 1, 8.0));
  const std::string aside = db.string() + ".damaged-20250301T101500Z";
  for (const char* suffix : {"-wal", "-shm", ""}) {
    std::error_code ec;
    std::filesystem::rename(db.string() + suffix, aside + suffix, ec);
  }
  corvane::LocalActivityDB(db).close();
  ASSERT_TRUE(monitor.wait_for_stderr("is no longer the file this monitor opened", 8.0));
  // A pass on the fresh store: one more frontmost look-up after the notice.
  const std::size_t at_notice = tools_.calls("osascript").size();
  ASSERT_TRUE(wait_for_calls("osascript", at_notice + 1, 8.0));
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(), 0);
  monitor.wait_for_output_end();

  const std::string notice = "[corvane.monitor] WARNING: Database " + db.string() +
                             " is no longer the file this monitor opened (set aside or "
                             "replaced); reopened it, and records there from now on";
  const std::string err = monitor.stderr_text();
  EXPECT_THAT(err, HasSubstr(notice));
  EXPECT_EQ(err.find(notice), err.rfind(notice));
  EXPECT_THAT(err, Not(HasSubstr("ERROR")));
  EXPECT_THAT(event_types(read_rows(aside)), ElementsAre("monitoring_start", "session_start"));
  EXPECT_THAT(event_types(read_rows(db)), ElementsAre("session_end", "monitoring_end"));
  // The session's start stayed with the file set aside: the fresh store's record takes it whole
  // at its end, once, and holds nothing open.
  EXPECT_THAT(err, Not(HasSubstr("closed meanwhile by another monitor")));
  corvane::LocalActivityDB fresh(db);
  std::vector<std::string> ended;
  fresh.ended_sessions_between(
      0, base::system_clock().now_utc(),
      [&](const corvane::RecordedSession& s) { ended.push_back(s.end_reason); });
  EXPECT_THAT(ended, ElementsAre("monitor_stop"));
  EXPECT_TRUE(fresh.open_sessions().empty());
}

}  // namespace
}  // namespace corvane_test
