#include "corvane/store/local_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/polling.h"
#include "tests/support/previous_store_schema.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using base::json::Layout;
using base::json::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// 2024-05-01T10:00:00Z
constexpr base::UnixMicros kMay1At10 = 1'714'557'600'000'000;
constexpr base::UnixMicros kDay = 86'400'000'000;
constexpr base::UnixMicros kHour = 3'600'000'000;

class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(std::uint8_t first = 0x12) : next_(first) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
  }

 private:
  std::uint8_t next_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "corvane-localdb-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A second, plain connection to the file, to set up rows the store would never write and to
// read columns the store does not hand out.
class RawDb {
 public:
  explicit RawDb(const fs::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
  }
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string message = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(message);
    }
  }
  // Column `index` of every row, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql, int index = 0) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, index));
      out.push_back(t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(st, index)))
                      : "NULL");
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class StoreTest : public ::testing::Test {
 protected:
  fs::path db_path() const { return dir_.path() / "activity.db"; }
  LocalActivityDB& open() {
    store_ = std::make_unique<LocalActivityDB>(db_path(), clock_, &random_, 200);
    return *store_;
  }
  std::int64_t append(const std::string& type, const std::string& app,
                      std::optional<std::string> recorded_at = std::nullopt,
                      double duration = 0.0) {
    NewEvent e;
    e.event_type = type;
    e.app_name = app;
    e.duration_seconds = duration;
    e.recorded_at = std::move(recorded_at);
    return store_->append_event(e);
  }

  TempDir dir_;
  corvane_test::ManualClock clock_{kMay1At10};
  FixedRandom random_;
  std::unique_ptr<LocalActivityDB> store_;
};

// ---- uuid7 -----------------------------------------------------------------------------------

TEST(Uuid7, BitLayoutFromInjectedBytes) {
  struct Case {
    base::UnixMicros now;
    Uuid7Bytes bytes;
    const char* text;
  };
  const Case cases[] = {
      {1'700'000'000'123'456,
       {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11, 0x22},
       "018bcfe5-687b-7234-9678-9abcdef01122"},
      {1'700'000'000'123'999,  // truncated, not rounded, to the millisecond
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "018bcfe5-687b-7fff-bfff-ffffffffffff"},
      {0, {}, "00000000-0000-7000-8000-000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(uuid7_with(c.now, c.bytes), c.text) << c.now;
}

TEST(Uuid7, VersionVariantAndTimeOrder) {
  std::set<std::string> seen;
  base::UnixMicros t = base::system_clock().now_utc();
  std::string previous;
  for (int k = 0; k < 200; ++k) {
    Uuid7Bytes bytes{};
    os_random().fill(bytes);
    const std::string id = uuid7_with(t, bytes);
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '7') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    if (!previous.empty()) {
      EXPECT_LT(previous, id);
    }
    previous = id;
    seen.insert(uuid7());
    t += 1000;
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid7, ParsesIsoTimestamps) {
  ::setenv("TZ", "XYZ-2", 1);  // local time is UTC+2, no summer time
  ::tzset();
  struct Case {
    const char* text;
    std::optional<base::UnixMicros> micros;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00+00:00", kMay1At10},
      {"2024-05-01T10:00:00Z", kMay1At10},
      {"2024-05-01 10:00Z", kMay1At10},
      {"2024-05-01T10:00:00.25+00:00", kMay1At10 + 250'000},
      {"2024-05-01T10:00:00.000001Z", kMay1At10 + 1},
      {"2024-05-01T12:30:00+02:30", kMay1At10},
      {"2024-05-01T07:00:00-03:00", kMay1At10},
      {"2024-05-01T12:00:00", kMay1At10},  // local
      {"2024-05-01", kMay1At10 - 12 * kHour},
      {"2024-02-29T00:00:00Z", kMay1At10 - 62 * kDay - 10 * kHour},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T10:00:00.1234567Z", std::nullopt},
      {"2024-05-01T10:00:00+0000", std::nullopt},
      {"2024-05-01T10", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iso_timestamp(c.text), c.micros) << c.text;
  ::unsetenv("TZ");
  ::tzset();

  EXPECT_EQ(uuid7_from_timestamp("2023-11-14T22:13:20.123Z").substr(0, 13), "018bcfe5-687b");
  // Unreadable text takes the current time.
  const auto before = uuid7_with(base::system_clock().now_utc(), {});
  const auto fallback = uuid7_from_timestamp("not a time");
  const auto after = uuid7_with(base::system_clock().now_utc() + 1000, {});
  EXPECT_LE(before.substr(0, 13), fallback.substr(0, 13));
  EXPECT_GE(after.substr(0, 13), fallback.substr(0, 13));
}

// ---- schema, ids and files -------------------------------------------------------------------

TEST_F(StoreTest, LocalIdsStartAtOneAndAreNeverReused) {
  open();
  EXPECT_EQ(append("app_switch", "Finder", "2020-01-01T00:00:00+00:00"), 1);
  EXPECT_EQ(append("app_switch", "Finder", "2020-01-02T00:00:00+00:00"), 2);
  EXPECT_EQ(append("app_switch", "Finder", "2020-01-03T00:00:00+00:00"), 3);
  EXPECT_EQ(store_->cleanup_old_records(365), 3);
  EXPECT_EQ(store_->get_total_count(), 0);
  EXPECT_EQ(append("app_switch", "Finder"), 4);
}

TEST_F(StoreTest, NewFileIsWalWithTheColumnsInOrderThePartialIndexAndOneRowTables) {
  open();
  RawDb raw(db_path());
  EXPECT_THAT(raw.column("PRAGMA journal_mode"), ElementsAre("wal"));
  EXPECT_THAT(raw.column("SELECT sql FROM sqlite_master WHERE name = 'idx_unsynced'"),
              ElementsAre("CREATE INDEX idx_unsynced ON activity_log(is_synced) WHERE "
                          "is_synced = 0"));
  EXPECT_THAT(
      raw.column("SELECT name FROM pragma_table_info('activity_log')"),
      ElementsAre("local_id", "event_uuid", "event_type", "app_name", "bundle_id", "window_title",
                  "url", "url_domain", "duration_seconds", "metadata", "recorded_at", "is_synced"));
  EXPECT_THROW(raw.exec("INSERT INTO sync_state (id) VALUES (2)"), std::runtime_error);
  EXPECT_THROW(raw.exec("INSERT INTO settings_cache (id, fetched_at) VALUES (2, 'x')"),
               std::runtime_error);
}

// The first column of the first row of `sql` on `db`, as text.
std::string first_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return "<error>";
  std::string out = "<none>";
  if (sqlite3_step(st) == SQLITE_ROW) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    out = t != nullptr ? t : "NULL";
  }
  sqlite3_finalize(st);
  return out;
}

// Every connection SQLite opens while the spy lives, seen through an automatic extension (the
// store keeps its handle to itself). Each starts with synchronous OFF, as a build of SQLite
// with that default would give it.
class ConnectionSpy final {
 public:
  ConnectionSpy() { sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&on_open)); }
  ~ConnectionSpy() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(&on_open)); }
  ConnectionSpy(const ConnectionSpy&) = delete;
  ConnectionSpy& operator=(const ConnectionSpy&) = delete;
  static std::vector<sqlite3*> opened() {
    std::lock_guard<std::mutex> lock(mu());
    return handles();
  }

 private:
  static int on_open(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(mu());
    handles().push_back(db);
    return SQLITE_OK;
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<sqlite3*>& handles() {
    static std::vector<sqlite3*> h;
    return h;
  }
};

// While it lives, the default file system of SQLite offers no shared memory (as some network
// file systems), so a database there cannot use WAL.
class NoSharedMemoryVfs final {
 public:
  NoSharedMemoryVfs() : real_(sqlite3_vfs_find(nullptr)) {
    real() = real_;
    vfs_ = *real_;
    vfs_.zName = "corvane-test-noshm";
    vfs_.xOpen = &open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~NoSharedMemoryVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  NoSharedMemoryVfs(const NoSharedMemoryVfs&) = delete;
  NoSharedMemoryVfs& operator=(const NoSharedMemoryVfs&) = delete;

 private:
  static sqlite3_vfs*& real() {
    static sqlite3_vfs* r = nullptr;
    return r;
  }
  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    const int rc = real()->xOpen(real(), name, file, flags, out_flags);
    if (rc != SQLITE_OK || file->pMethods == nullptr) return rc;
    static std::mutex mu;
    static std::map<const sqlite3_io_methods*, sqlite3_io_methods> without_shm;
    std::lock_guard<std::mutex> lock(mu);
    auto [it, added] = without_shm.try_emplace(file->pMethods, *file->pMethods);
    if (added) {
      it->second.iVersion = 1;
      it->second.xShmMap = nullptr;
      it->second.xShmLock = nullptr;
      it->second.xShmBarrier = nullptr;
      it->second.xShmUnmap = nullptr;
    }
    file->pMethods = &it->second;
    return rc;
  }

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_{};
};

TEST_F(StoreTest, EveryCommitIsSyncedWhateverSQLiteDefaultsTo) {
  ConnectionSpy spy;
  open();
  const std::vector<sqlite3*> opened = ConnectionSpy::opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(first_text(opened[0], "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(first_text(opened[0], "PRAGMA synchronous"), "2");  // FULL
  EXPECT_EQ(first_text(opened[0], "PRAGMA fullfsync"), "1");
  EXPECT_EQ(first_text(opened[0], "PRAGMA journal_size_limit"),
            std::to_string(WAL_SIZE_LIMIT_BYTES));
}

TEST_F(StoreTest, AFileThatCannotUseWalIsWarnedAboutAndStillWorks) {
  corvane_test::LogCapture log;
  NoSharedMemoryVfs vfs;
  open();
  EXPECT_EQ(log.count("[corvane.local_db] WARNING: Database " + db_path().string() +
                      " is in journal mode delete, not WAL"),
            1);
  append("app_switch", "Finder");
  EXPECT_EQ(store_->get_unsynced_count(), 1);
  store_.reset();
}

TEST_F(StoreTest, MigratesFileWithoutEventUuid) {
  {
    RawDb raw(db_path());
    raw.exec(
        "CREATE TABLE activity_log (local_id INTEGER PRIMARY KEY AUTOINCREMENT, event_type TEXT "
        "NOT NULL, app_name TEXT NOT NULL, bundle_id TEXT, window_title TEXT, url TEXT, "
        "url_domain TEXT, duration_seconds REAL, metadata TEXT, recorded_at TEXT NOT NULL, "
        "is_synced INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO activity_log (event_type, app_name, bundle_id, window_title, url, "
        "url_domain, duration_seconds, metadata, recorded_at) VALUES ('app_switch', 'Finder', "
        "'com.apple.finder', '', '', '', 0.0, '{}', '2024-04-30T10:00:00+00:00');");
  }
  open();
  append("session_start", "Finder");
  store_->close();
  open();  // reopening a migrated file changes nothing

  const auto rows = store_->get_unsynced_batch();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].local_id, 1);
  EXPECT_EQ(rows[0].event_uuid, std::nullopt);
  EXPECT_TRUE(rows[0].to_json()["event_uuid"].is_null());
  ASSERT_TRUE(rows[1].event_uuid.has_value());
  EXPECT_EQ(rows[1].event_uuid->size(), 36u);
  RawDb raw(db_path());
  EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('activity_log')").back(), "event_uuid");
}

// The SQL text of every statement the connection steps while the trace is on.
int collect_statement(unsigned, void* out, void* stmt, void*) {
  static_cast<std::set<std::string>*>(out)->insert(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
  return 0;
}

// The usage rules' read and the extension counts run every minute and at every checkpoint on a
// table that keeps a year of rows: each must seek its window through an index, never scan the
// table, and a file made before the index must gain it when it is opened.
TEST_F(StoreTest, WindowReadsSeekAnIndexThatOlderFilesGainOnOpen) {
  {
    RawDb raw(db_path());
    raw.exec(
        "CREATE TABLE activity_log (local_id INTEGER PRIMARY KEY AUTOINCREMENT, event_uuid TEXT, "
        "event_type TEXT NOT NULL, app_name TEXT NOT NULL, bundle_id TEXT, window_title TEXT, "
        "url TEXT, url_domain TEXT, duration_seconds REAL, metadata TEXT, recorded_at TEXT NOT "
        "NULL, is_synced INTEGER NOT NULL DEFAULT 0);"
        "CREATE INDEX idx_unsynced ON activity_log(is_synced) WHERE is_synced = 0;"
        "INSERT INTO activity_log (event_type, app_name, duration_seconds, recorded_at) VALUES "
        "('session_end', 'Google Chrome', 5.0, '2024-05-01T08:00:00+00:00');");
  }
  ConnectionSpy spy;
  open();
  sqlite3* handle = ConnectionSpy::opened().back();  // the store's, opened last
  RawDb raw(db_path());
  EXPECT_THAT(raw.column("SELECT sql FROM sqlite_master WHERE name = 'idx_type_recorded'"),
              ElementsAre("CREATE INDEX idx_type_recorded ON activity_log(event_type, "
                          "recorded_at)"));
  EXPECT_THAT(raw.column("SELECT sql FROM sqlite_master WHERE name = 'idx_session_end_app'"),
              ElementsAre("CREATE INDEX idx_session_end_app ON activity_log(app_name, "
                          "recorded_at) WHERE event_type = 'session_end'"));

  std::set<std::string> statements;
  sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &collect_statement, &statements);
  EXPECT_EQ(store_->browser_capture_counts().browser_sessions_since, 1);  // never delivered
  // The later of the two kinds is the last delivery, whichever kind it is.
  append("browser_navigation", "chrome", "2024-05-01T09:00:00+00:00");
  append("browser_tab_change", "chrome", "2024-05-01T09:30:00+00:00");
  append("session_end", "Firefox", "2024-05-01T09:15:00+00:00", 1.0);
  append("session_end", "Firefox", "2024-05-01T09:45:00+00:00", 1.0);
  const CaptureCounts counts = store_->browser_capture_counts();
  EXPECT_EQ(counts.last_extension_at, "2024-05-01T09:30:00+00:00");
  EXPECT_EQ(counts.browser_sessions_since, 1);
  sqlite3_trace_v2(handle, 0, nullptr, nullptr);

  int reads = 0;
  for (const std::string& sql : statements) {
    if (!sql.starts_with("SELECT")) continue;
    ++reads;
    std::string plan;
    for (const auto& step : raw.column("EXPLAIN QUERY PLAN " + sql, 3)) plan += step + "\n";
    // The session counts range over the extension browsers' sessions alone, one range a name.
    const bool session_count = sql.find("app_name IN") != std::string::npos;
    EXPECT_THAT(plan, HasSubstr(session_count ? "INDEX idx_session_end_app (app_name=? AND "
                                              : "INDEX idx_type_recorded"))
        << sql << "\n"
        << plan;
    EXPECT_THAT(plan, ::testing::Not(HasSubstr("SCAN activity_log"))) << sql << "\n" << plan;
    // The present bounds the range itself, and the rows come in the index's order.
    EXPECT_THAT(plan, HasSubstr("recorded_at<?")) << sql << "\n" << plan;
    EXPECT_THAT(plan, ::testing::Not(HasSubstr("TEMP B-TREE"))) << sql << "\n" << plan;
  }
  // The last delivery and both session counts.
  EXPECT_EQ(reads, 3);
}

// ---- opening beside the other companion -------------------------------------------------------

// A file with the whole schema is opened with reads alone: another connection's write lock,
// however long it is held, never holds up the open.
TEST_F(StoreTest, OpeningAFileWithTheWholeSchemaTakesNoWriteLock) {
  open();
  store_->close();
  RawDb other(db_path());
  other.exec("BEGIN IMMEDIATE");
  for (OpenCheck check : {OpenCheck::kWholeFile, OpenCheck::kSchemaOnly}) {
    EXPECT_NO_THROW(LocalActivityDB(db_path(), clock_, &random_, 0, check));
  }
  other.exec("ROLLBACK");
}

// A store the previous version made: the whole schema but idx_type_recorded, `rows` rows over
// the year before kMay1At10 in the mix of kinds a day of use leaves. Built with SQLite alone,
// checkpointed and closed, so the file is all there is.
void write_previous_version_store(const fs::path& path, long rows) {
  RawDb raw(path);
  raw.exec(corvane_test::kPreviousVersionSchemaSql);
  const long long step = 365LL * 86400 / rows + 1;  // seconds between rows
  raw.exec(
      "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < " +
      std::to_string(rows - 1) +
      ") INSERT INTO activity_log (event_uuid, event_type, app_name, bundle_id, window_title, "
      "url, url_domain, duration_seconds, metadata, recorded_at, is_synced) SELECT "
      "printf('%08x-%04x-7%03x-8%03x-%012x', k / 65536, k % 65536, k % 4096, k * 7 % 4096, k), "
      "CASE k % 5 WHEN 0 THEN 'session_start' WHEN 1 THEN 'session_end' WHEN 2 THEN "
      "'browser_navigation' WHEN 3 THEN 'app_switch' ELSE 'url_change' END, "
      "CASE k % 3 WHEN 0 THEN 'Google Chrome' WHEN 1 THEN 'Xcode' ELSE 'Firefox' END, "
      "'com.example.app', 'Page ' || (k % 977), 'https://news.example.com/a/' || (k % 5003), "
      "'news.example.com', k % 600, '{}', strftime('%Y-%m-%dT%H:%M:%S+00:00', " +
      std::to_string(kMay1At10 / 1'000'000 - 365LL * 86400) + " + k * " + std::to_string(step) +
      ", 'unixepoch'), 1 FROM n;"
      "PRAGMA wal_checkpoint(TRUNCATE);");
}

// One previous-version store of a million rows for the tests below, each of which works on its
// own copy.
class PreviousVersionStoreTest : public StoreTest {
 protected:
  static constexpr long kRows = 1'000'000;

  static void SetUpTestSuite() {
    template_dir_ = new TempDir();
    write_previous_version_store(template_path(), kRows);
  }
  static void TearDownTestSuite() {
    delete template_dir_;
    template_dir_ = nullptr;
  }
  static fs::path template_path() { return template_dir_->path() / "previous.db"; }

  void SetUp() override { fs::copy_file(template_path(), db_path()); }

  std::vector<std::string> indexes() {
    return RawDb(db_path()).column(
        "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name");
  }

  static TempDir* template_dir_;
};
TempDir* PreviousVersionStoreTest::template_dir_ = nullptr;

// The other companion is building idx_type_recorded over the million rows when this one opens.
// The build holds the write lock far longer than this opener's busy time-out (none at all
// here): the open waits for it, says so, finds the work done, and the first row goes in.
TEST_F(PreviousVersionStoreTest, OpeningWaitsForTheOtherConnectionsSchemaWorkPastTheBusyTimeOut) {
  RawDb other(db_path());
  other.exec("BEGIN IMMEDIATE");  // the other companion's upgrade has begun
  corvane_test::LogCapture log;
  std::exception_ptr failure;
  std::int64_t first_row = 0;
  std::atomic<bool> ended = false;
  std::thread monitor([&] {
    try {
      LocalActivityDB store(db_path(), clock_, &random_, 0, OpenCheck::kSchemaOnly);
      first_row = store.append_event({.event_type = "session_start", .app_name = "Xcode"});
    } catch (...) {
      failure = std::current_exception();
    }
    ended = true;
  });
  const std::string waiting = "[corvane.local_db] INFO: Database " + db_path().string() +
                              " is locked by another connection, which may be upgrading its "
                              "schema; waiting for it to finish";
  corvane_test::wait_until([&] { return ended || log.count(waiting) == 1; }, 60.0);
  const bool waited = log.count(waiting) == 1;
  if (waited) {
    other.exec("CREATE INDEX idx_type_recorded ON activity_log(event_type, recorded_at)");
    other.exec("COMMIT");
  } else {
    other.exec("ROLLBACK");
  }
  monitor.join();
  ASSERT_TRUE(waited);
  ASSERT_FALSE(failure);
  EXPECT_EQ(first_row, kRows + 1);
  EXPECT_EQ(log.count("Database " + db_path().string() +
                      ": the other connection's schema work ended after "),
            1);
  EXPECT_THAT(indexes(), ElementsAre("idx_session_end_app", "idx_sessions_ended",
                                     "idx_type_recorded", "idx_unsynced"));
}

// The two companions start together on the store, each as it opens it, with a busy time-out
// far below what the index takes to build: whichever builds it, the other waits, and both
// record.
TEST_F(PreviousVersionStoreTest, BothCompanionsOpenTogetherAndRecord) {
  std::unique_ptr<LocalActivityDB> stores[2];
  std::exception_ptr failures[2];
  const OpenCheck checks[2] = {OpenCheck::kSchemaOnly, OpenCheck::kWholeFile};
  std::vector<std::thread> companions;
  for (int k = 0; k < 2; ++k) {
    companions.emplace_back([&, k] {
      try {
        stores[k] = std::make_unique<LocalActivityDB>(db_path(), clock_, nullptr, 50, checks[k]);
        stores[k]->append_event({.event_type = "monitoring_start", .app_name = "system"});
      } catch (...) {
        failures[k] = std::current_exception();
      }
    });
  }
  for (auto& t : companions) t.join();
  for (int k = 0; k < 2; ++k) {
    try {
      if (failures[k]) std::rethrow_exception(failures[k]);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "companion " << k << ": " << e.what();
    }
  }
  ASSERT_TRUE(stores[0] && stores[1]);
  EXPECT_EQ(stores[0]->get_total_count(), kRows + 2);
  EXPECT_THAT(indexes(), ElementsAre("idx_session_end_app", "idx_sessions_ended",
                                     "idx_type_recorded", "idx_unsynced"));
}

TEST_F(StoreTest, FilesArePrivateWhateverTheUmask) {
  const mode_t old_umask = ::umask(0);
  const fs::path nested = dir_.path() / "home" / ".corvane" / "activity.db";
  {
    LocalActivityDB store(nested, clock_, &random_);
    store.append_event({.event_type = "monitoring_start", .app_name = "system"});
    auto mode = [](const fs::path& p) {
      struct stat st {};
      EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
      return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(nested), 0600u);
    EXPECT_EQ(mode(nested.string() + "-wal"), 0600u);
    EXPECT_EQ(mode(nested.string() + "-shm"), 0600u);
    EXPECT_EQ(mode(nested.parent_path()), 0700u);
    EXPECT_EQ(mode(nested.parent_path().parent_path()), 0700u);
  }
  ::umask(old_umask);
}

TEST_F(StoreTest, UnopenableFileRaisesDbError) {
  fs::create_directories(db_path());  // a directory where the file should be
  EXPECT_THROW(open(), DbError);
}

// ---- events in and out -----------------------------------------------------------------------

// ---- a damaged file ---------------------------------------------------------------------------

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A store of 300 rows with the whole schema, so opening it writes nothing; closed, and in
// rollback mode so that every page sits in the file.
void write_full_store(const fs::path& path) {
  { LocalActivityDB(path).close(); }
  RawDb raw(path);
  raw.exec(
      "PRAGMA journal_mode=DELETE;"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300) "
      "INSERT INTO activity_log (event_type, app_name, window_title, recorded_at) "
      "SELECT 'app_switch', 'Finder', printf('%.200c', 'x'), '2024-04-30T10:00:00+00:00' FROM c;");
}

TEST_F(StoreTest, DamagedFileIsMovedAsideWithItsSideFilesAndAFreshStoreStarts) {
  struct Case {
    const char* name;
    void (*damage)(const fs::path& db);
  };
  const Case cases[] = {
      {"random bytes",  // not a database at all
       [](const fs::path& db) {
         std::string noise(8192, '\0');
         for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 37 + 11);
         write_bytes(db, noise);
       }},
      {"truncated",  // its header counts pages the file no longer has
       [](const fs::path& db) {
         write_full_store(db);
         fs::resize_file(db, fs::file_size(db) / 2);
       }},
      {"a broken page",  // schema and header intact: only the quick check sees it
       [](const fs::path& db) {
         write_full_store(db);
         std::string bytes = bytes_of(db);
         bytes.replace(4 * 4096, 16, 16, '\xff');  // the header of the fifth page
         write_bytes(db, bytes);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = dir.path() / "activity.db";
    c.damage(db);
    const std::string damaged = bytes_of(db);
    write_bytes(db.string() + "-wal", "wal bytes");
    write_bytes(db.string() + "-shm", "shm bytes");

    corvane_test::LogCapture log;
    {
      LocalActivityDB store(db, clock_, &random_, 200);
      EXPECT_EQ(store.append_event({.event_type = "monitoring_start", .app_name = "system"}), 1);
      EXPECT_EQ(store.get_total_count(), 1);
    }
    const std::string aside = db.string() + ".damaged-20240501T100000Z";
    EXPECT_EQ(bytes_of(aside), damaged);
    EXPECT_EQ(bytes_of(aside + "-wal"), "wal bytes");
    EXPECT_TRUE(fs::exists(aside + "-shm"));
    EXPECT_EQ(log.count("[corvane.local_db] ERROR: Database " + db.string() + " is damaged ("), 1);
    EXPECT_EQ(log.count("moved it aside to " + aside + " and started a fresh store"), 1);
    EXPECT_THAT(RawDb(db).column("SELECT event_type FROM activity_log"),
                ElementsAre("monitoring_start"));

    // Damaged again within the same second: the first copy stays, the second gets a counter.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    c.damage(db);
    LocalActivityDB again(db, clock_, &random_, 200);
    EXPECT_EQ(bytes_of(aside), damaged);
    EXPECT_TRUE(fs::exists(aside + "-1"));
    EXPECT_EQ(again.get_total_count(), 0);
  }
}

TEST_F(StoreTest, EmptyFileIsANewStoreAndNothingIsMoved) {
  write_bytes(db_path(), "");
  corvane_test::LogCapture log;
  open();
  EXPECT_EQ(append("monitoring_start", "system"), 1);
  EXPECT_EQ(log.count("damaged"), 0);
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr("damaged")));
  }
}

TEST_F(StoreTest, TwoOpenersFindingTheSameDamageMoveItOnce) {
  write_bytes(db_path(), std::string(4096, 'z'));
  std::unique_ptr<LocalActivityDB> stores[2];
  std::thread other([&] { stores[1] = std::make_unique<LocalActivityDB>(db_path(), clock_); });
  stores[0] = std::make_unique<LocalActivityDB>(db_path(), clock_);
  other.join();
  stores[0]->append_event({.event_type = "a", .app_name = "x"});
  stores[1]->append_event({.event_type = "b", .app_name = "y"});
  EXPECT_EQ(stores[0]->get_total_count(), 2);  // one fresh file, shared
  int moved = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    if (name.find(".damaged-") != std::string::npos && name.find("-wal") == std::string::npos &&
        name.find("-shm") == std::string::npos) {
      ++moved;
      EXPECT_EQ(bytes_of(entry.path()), std::string(4096, 'z'));
    }
  }
  EXPECT_EQ(moved, 1);
}

// The monitor's open reads only what opening needs: damage deep in the table is left for the
// sync companion's open, which reads the whole file and sets it aside.
TEST_F(StoreTest, SchemaOnlyOpenLeavesABrokenPageToTheWholeFileCheck) {
  write_full_store(db_path());
  std::string bytes = bytes_of(db_path());
  bytes.replace(4 * 4096, 16, 16, '\xff');  // the header of the fifth page, in activity_log
  write_bytes(db_path(), bytes);
  const fs::path aside = db_path().string() + ".damaged-20240501T100000Z";
  corvane_test::LogCapture log;
  { LocalActivityDB monitor(db_path(), clock_, &random_, 200, OpenCheck::kSchemaOnly); }
  EXPECT_EQ(log.count("damaged"), 0);
  EXPECT_FALSE(fs::exists(aside));
  LocalActivityDB sync(db_path(), clock_, &random_, 200, OpenCheck::kWholeFile);
  EXPECT_EQ(log.count("is damaged ("), 1);
  EXPECT_TRUE(fs::exists(aside));
  EXPECT_EQ(sync.get_total_count(), 0);
}

TEST_F(StoreTest, EventRowJsonIsExact) {
  open();
  Value metadata = Value::object();
  metadata["from_app"] = "Finder";
  metadata["note"] = "d\u00e9j\u00e0 vu";
  store_->append_event({.event_type = "app_switch",
                        .app_name = "Safari",
                        .bundle_id = "com.apple.Safari",
                        .window_title = "Caf\u00e9 \u2014 menu \U0001F600",
                        .metadata = metadata});

  const auto rows = store_->get_unsynced_batch();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(base::json::write(rows[0].to_json(), Layout::kSpaced),
            "{\"local_id\": 1, \"event_uuid\": \"018f3398-c100-7213-9415-161718191a1b\", "
            "\"event_type\": \"app_switch\", \"app_name\": \"Safari\", \"bundle_id\": "
            "\"com.apple.Safari\", \"window_title\": \"Caf\\u00e9 \\u2014 menu "
            "\\ud83d\\ude00\", \"url\": \"\", \"url_domain\": \"\", \"duration_seconds\": 0.0, "
            "\"metadata\": {\"from_app\": \"Finder\", \"note\": \"d\\u00e9j\\u00e0 vu\"}, "
            "\"recorded_at\": \"2024-05-01T10:00:00+00:00\"}");
  RawDb raw(db_path());
  EXPECT_THAT(raw.column("SELECT metadata FROM activity_log"),
              ElementsAre("{\"from_app\": \"Finder\", \"note\": \"d\\u00e9j\\u00e0 vu\"}"));
}

TEST_F(StoreTest, MissingOrEmptyMetadataIsStoredAsEmptyObject) {
  open();
  store_->append_event({.event_type = "a", .app_name = "x"});
  store_->append_event({.event_type = "b", .app_name = "x", .metadata = Value::object()});
  store_->append_event({.event_type = "c", .app_name = "x", .metadata = Value(nullptr)});
  RawDb raw(db_path());
  EXPECT_THAT(raw.column("SELECT metadata FROM activity_log"), ElementsAre("{}", "{}", "{}"));
  for (const auto& row : store_->get_unsynced_batch()) {
    EXPECT_EQ(base::json::write(row.to_json()["metadata"], Layout::kSpaced), "{}");
  }
}

TEST_F(StoreTest, GivenRecordedAtIsKeptAndDefaultIsNow) {
  open();
  clock_.set(kMay1At10 + 123'456);
  append("a", "x");
  append("b", "x", "2024-01-01T00:00:00.5+00:00");
  const auto rows = store_->get_unsynced_batch();
  EXPECT_EQ(rows[0].recorded_at, "2024-05-01T10:00:00.123456+00:00");
  EXPECT_EQ(rows[1].recorded_at, "2024-01-01T00:00:00.5+00:00");
}

TEST_F(StoreTest, UnstorableValuesAreRefusedBeforeWriting) {
  open();
  Value nan_meta = Value::object();
  nan_meta["ratio"] = std::numeric_limits<double>::quiet_NaN();
  Value inf_meta = Value::object();
  inf_meta["nested"] = Value::object();
  inf_meta["nested"]["x"] = std::numeric_limits<double>::infinity();

  EXPECT_THROW(store_->append_event({.event_type = "a", .app_name = "x", .metadata = nan_meta}),
               DbError);
  EXPECT_THROW(store_->append_event({.event_type = "a", .app_name = "x", .metadata = inf_meta}),
               DbError);
  EXPECT_THROW(store_->append_event({.event_type = "a", .app_name = "x", .metadata = Value(3)}),
               DbError);
  EXPECT_THROW(
      store_->append_event({.event_type = "a", .app_name = "x", .duration_seconds = std::nan("")}),
      DbError);
  EXPECT_THROW(store_->cache_settings(nan_meta, Value::array()), DbError);
  EXPECT_THROW(store_->cache_settings(Value::array(), Value::array()), DbError);
  EXPECT_EQ(store_->get_total_count(), 0);
  EXPECT_EQ(store_->get_cached_settings(), std::nullopt);
  EXPECT_EQ(append("a", "x"), 1);  // nothing was half-written either
}

TEST_F(StoreTest, InvalidUtf8IsRepairedOnTheWayInAndOut) {
  open();
  store_->append_event({.event_type = "app_switch",
                        .app_name = "Fin\xff"
                                    "der",
                        .window_title = "ab\xc3"});
  RawDb raw(db_path());
  raw.exec(
      "INSERT INTO activity_log (event_type, app_name, window_title, metadata, recorded_at) "
      "VALUES ('x', 'y', CAST(X'41FE42' AS TEXT), CAST(X'7B2261223A2022C3227D' AS TEXT), "
      "'2024-05-01T10:00:00+00:00')");

  const auto rows = store_->get_unsynced_batch();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].app_name,
            "Fin\xef\xbf\xbd"
            "der");
  EXPECT_EQ(rows[0].window_title, "ab\xef\xbf\xbd");
  EXPECT_EQ(rows[1].window_title,
            "A\xef\xbf\xbd"
            "B");
  EXPECT_EQ(base::json::write(rows[1].metadata, Layout::kSpaced), "{\"a\": \"\\ufffd\"}");
}

TEST_F(StoreTest, UnreadableMetadataDoesNotStallTheBatch) {
  open();
  std::vector<std::string> lines;
  std::mutex lines_mu;
  base::log::configure_companion(base::log::Level::kInfo);
  base::log::set_line_sink([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(lines_mu);
    lines.push_back(line);
  });
  append("a", "x");
  RawDb raw(db_path());
  raw.exec(
      "INSERT INTO activity_log (event_type, app_name, metadata, recorded_at) VALUES "
      "('b', 'x', 'not json', '2024-05-01T10:00:00+00:00'), "
      "('c', 'x', '[1, 2]', '2024-05-01T10:00:00+00:00'), "
      "('d', 'x', NULL, '2024-05-01T10:00:00+00:00'), "
      "('e', 'x', '', '2024-05-01T10:00:00+00:00')");
  append("f", "x");

  const auto rows = store_->get_unsynced_batch();
  base::log::set_line_sink(nullptr);
  ASSERT_EQ(rows.size(), 6u);
  for (const auto& row : rows) {
    EXPECT_TRUE(row.metadata.is_object() && row.metadata.empty()) << row.local_id;
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("[corvane.local_db] WARNING"));
  EXPECT_THAT(lines[0], HasSubstr("Row 2 "));
  EXPECT_THAT(lines[1], HasSubstr("Row 3 "));
}

TEST_F(StoreTest, BatchesMarkingAndCounts) {
  open();
  for (int k = 0; k < 5; ++k) append("a", "x");
  EXPECT_EQ(store_->get_unsynced_batch(2).size(), 2u);
  EXPECT_TRUE(store_->get_unsynced_batch(0).empty());
  EXPECT_EQ(store_->mark_synced(3), 3);
  EXPECT_EQ(store_->mark_synced(3), 0);  // again: harmless
  EXPECT_EQ(store_->mark_synced(0), 0);

  std::vector<std::int64_t> ids;
  for (const auto& row : store_->get_unsynced_batch()) ids.push_back(row.local_id);
  EXPECT_THAT(ids, ElementsAre(4, 5));
  EXPECT_EQ(store_->get_unsynced_count(), 2);
  EXPECT_EQ(store_->get_total_count(), 5);
  EXPECT_EQ(store_->mark_synced(100), 2);
  EXPECT_TRUE(store_->get_unsynced_batch().empty());
  EXPECT_EQ(store_->get_unsynced_count(), 0);
}

// ---- extension evidence ---------------------------------------------------------------------

TEST_F(StoreTest, BrowserCaptureCounts) {
  open();
  auto counts = store_->browser_capture_counts();
  EXPECT_FALSE(counts.ever_delivered);
  EXPECT_EQ(counts.browser_sessions_since, 0);
  EXPECT_EQ(counts.last_extension_at, std::nullopt);

  for (int k = 0; k < 20; ++k) append("session_end", "Safari");
  append("browser_event", "chrome");  // not one of the extension's evidence kinds
  EXPECT_EQ(store_->browser_capture_counts().browser_sessions_since, 0);
  EXPECT_FALSE(store_->browser_capture_counts().ever_delivered);
  for (int k = 0; k < 20; ++k) append("session_end", "Google Chrome");
  append("app_switch", "Firefox");
  EXPECT_EQ(store_->browser_capture_counts().browser_sessions_since, 20);

  const std::string at = "2024-05-01T10:00:00.000001+00:00";
  append("browser_tab_change", "chrome", "2024-05-01T09:00:00+00:00");
  append("browser_navigation", "chrome", at);
  append("session_end", "Firefox", at);  // the same microsecond is not later
  append("session_end", "Brave Browser", "2024-05-01T10:00:00.000002+00:00");
  append("session_end", "Safari", "2024-05-01T11:00:00+00:00");
  append("session_end", "Microsoft Edge", "2024-05-01T11:00:00+00:00");
  clock_.set(kMay1At10 + 2 * kHour);
  counts = store_->browser_capture_counts();
  EXPECT_TRUE(counts.ever_delivered);
  EXPECT_EQ(counts.last_extension_at, at);
  EXPECT_EQ(counts.browser_sessions_since, 2);
}

// A bound on the count stops it there and changes nothing else: with or without a delivery, the
// bounded count is the full one cut to the bound, so a comparison with the bound reads the same.
TEST_F(StoreTest, BrowserCaptureCountsStopAtTheBound) {
  open();
  const auto check = [&](const char* what, long long full) {
    const CaptureCounts all = store_->browser_capture_counts();
    EXPECT_EQ(all.browser_sessions_since, full) << what;
    for (const long long bound : {0LL, 1LL, 19LL, 20LL, 21LL, 1000LL}) {
      const CaptureCounts cut = store_->browser_capture_counts(bound);
      EXPECT_EQ(cut.browser_sessions_since, std::min(full, bound)) << what << ", at most " << bound;
      EXPECT_EQ(cut.ever_delivered, all.ever_delivered) << what << ", at most " << bound;
      EXPECT_EQ(cut.last_extension_at, all.last_extension_at) << what << ", at most " << bound;
    }
  };
  for (int k = 0; k < 30; ++k) {
    append("session_end", k % 2 == 0 ? "Google Chrome" : "Safari",
           base::iso_utc(kMay1At10 - (60 - k) * kHour));
  }
  check("15 browser sessions, never delivered", 15);
  append("browser_navigation", "chrome", base::iso_utc(kMay1At10 - 41 * kHour));
  check("5 browser sessions since the delivery", 5);
  for (int k = 0; k < 30; ++k) {
    append("session_end", "Firefox", base::iso_utc(kMay1At10 - (30 - k) * kHour));
  }
  check("35 browser sessions since the delivery", 35);
}

// A clock that ran ahead and was set back leaves rows dated in the future: they are no evidence
// until their time comes, neither as the last delivery nor as browsing since it.
TEST_F(StoreTest, BrowserCaptureCountsStopAtThePresent) {
  struct Row {
    const char* type;
    base::UnixMicros offset;  // from now
  };
  struct Case {
    const char* what;
    std::vector<Row> rows;
    bool ever_delivered;
    long long sessions_since;
  };
  constexpr base::UnixMicros kYear = 365 * kDay;
  const Case cases[] = {
      {"a delivery ahead only: none yet",
       {{"browser_navigation", kYear}, {"session_end", -kHour}, {"session_end", kHour}},
       false,
       1},
      {"a delivery before and one ahead: the one before is the last",
       {{"browser_tab_change", -2 * kHour},
        {"browser_navigation", kYear},
        {"session_end", -kHour},
        {"session_end", 0},
        {"session_end", kHour},
        {"session_end", kYear}},
       true,
       2},
      {"sessions before the last delivery and ahead of now are not since it",
       {{"session_end", -3 * kHour},
        {"browser_navigation", -2 * kHour},
        {"session_end", 1},
        {"session_end", kDay}},
       true,
       0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LocalActivityDB store(dir.path() / "activity.db", clock_, &random_);
    for (const Row& row : c.rows) {
      store.append_event(
          {.event_type = row.type,
           .app_name = std::string_view(row.type) == "session_end" ? "Firefox" : "chrome",
           .duration_seconds = 1.0,
           .recorded_at = base::iso_utc(kMay1At10 + row.offset)});
    }
    const CaptureCounts counts = store.browser_capture_counts();
    EXPECT_EQ(counts.ever_delivered, c.ever_delivered) << c.what;
    EXPECT_EQ(counts.browser_sessions_since, c.sessions_since) << c.what;
    if (c.ever_delivered) {
      EXPECT_EQ(counts.last_extension_at, "2024-05-01T08:00:00+00:00") << c.what;
    }
  }
}

// ---- clean-up ---------------------------------------------------------------------------------

TEST_F(StoreTest, CleanupDeletesWholeUtcDaysBeforeTheCutoffDay) {
  open();
  clock_.set(kMay1At10);
  const base::UnixMicros cutoff = kMay1At10 - 365 * kDay;   // 2023-05-02T10:00:00Z
  append("a", "x", base::iso_utc(cutoff - kHour));          // 09:00 that day: kept
  append("b", "x", "2023-05-02T00:00:00+00:00");            // start of that day: kept
  append("c", "x", base::iso_utc(kMay1At10 - 366 * kDay));  // the day before: deleted
  append("d", "x", "2023-05-01T23:59:59.999999+00:00");     // deleted
  append("e", "x");                                         // now: kept
  RawDb(db_path()).exec("UPDATE activity_log SET is_synced = 1 WHERE local_id = 4");

  EXPECT_EQ(store_->cleanup_old_records(), 2);
  std::vector<std::string> kept;
  for (const auto& row : store_->get_unsynced_batch()) kept.push_back(row.event_type);
  EXPECT_THAT(kept, ElementsAre("a", "b", "e"));

  EXPECT_THROW(store_->cleanup_old_records(-1), DbError);
  EXPECT_EQ(store_->cleanup_old_records(std::numeric_limits<int>::max()), 0);
  EXPECT_EQ(store_->get_total_count(), 3);
}

// A backlog far larger than one transaction's range, old rows interleaved with new ones and
// local_id with gaps: every old row goes, every new one stays, over several transactions.
TEST_F(StoreTest, CleanupDeletesABacklogInShortTransactions) {
  open();
  RawDb raw(db_path());
  const std::string old_at = base::iso_utc(kMay1At10 - 400 * kDay);
  const std::string new_at = base::iso_utc(kMay1At10 - kDay);
  // 30 000 rows: every third one new; ids from 10 in steps of 2.
  raw.exec(
      "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < 29999) "
      "INSERT INTO activity_log (local_id, event_type, app_name, recorded_at) SELECT "
      "10 + 2 * k, 'e', CASE WHEN k % 3 = 2 THEN 'new' ELSE 'old' END, CASE WHEN k % 3 = 2 "
      "THEN '" +
      new_at + "' ELSE '" + old_at + "' END FROM n");
  EXPECT_EQ(store_->cleanup_old_records(), 20000);
  EXPECT_EQ(store_->get_total_count(), 10000);
  EXPECT_THAT(raw.column("SELECT DISTINCT app_name FROM activity_log"), ElementsAre("new"));
  EXPECT_EQ(store_->cleanup_old_records(), 0);
}

// A stop during the pauses between transactions ends the clean-up; what was committed stays
// deleted, and the next clean-up takes the rest.
TEST_F(StoreTest, CleanupStopsBetweenTransactionsKeepingWhatItDeleted) {
  base::StopToken stop;
  store_ = std::make_unique<LocalActivityDB>(db_path(), clock_, &random_, 200,
                                             OpenCheck::kWholeFile, &stop);
  RawDb(db_path()).exec(
      "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 20000) "
      "INSERT INTO activity_log (local_id, event_type, app_name, recorded_at) SELECT k, 'e', "
      "'old', '" +
      base::iso_utc(kMay1At10 - 400 * kDay) + "' FROM n");
  stop.request_stop(SIGTERM);
  EXPECT_THROW(store_->cleanup_old_records(), base::Interrupted);
  const long long left = store_->get_total_count();
  EXPECT_GT(left, 0);
  EXPECT_LT(left, 20000);
  stop.reset();
  EXPECT_EQ(store_->cleanup_old_records(), left);
  EXPECT_EQ(store_->get_total_count(), 0);
}

// Counts the statements a connection steps while the trace is on.
int count_statement(unsigned, void* out, void*, void*) {
  ++*static_cast<int*>(out);
  return 0;
}

// Ids that jump (another tool's rows, a restored file): the clean-up walks the rows that exist,
// so it takes as many steps as the rows need, however far apart the ids lie, and deletes
// exactly the old rows.
TEST_F(StoreTest, CleanupStepsByTheRowsThatExistWhateverTheirIds) {
  constexpr std::int64_t k2To62 = std::int64_t{1} << 62;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    std::vector<std::int64_t> firsts;  // each the first id of a run of 500 rows
    std::vector<std::int64_t> singles;
  };
  const Case cases[] = {
      {"rows 1-500, then ids from 2^62", {1, k2To62}, {}},
      {"one row at -2^62 before rows 1-500", {1}, {-k2To62}},
      {"the first and the last id there are", {1}, {kMin, kMax}},
  };
  const std::string old_at = base::iso_utc(kMay1At10 - 400 * kDay);
  const std::string new_at = base::iso_utc(kMay1At10 - kDay);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_.reset();
    fs::remove(db_path());
    ConnectionSpy spy;
    open();
    sqlite3* handle = ConnectionSpy::opened().back();
    RawDb raw(db_path());
    long long old_rows = 0, rows = 0;
    const auto insert = [&](std::int64_t id, bool old) {
      raw.exec("INSERT INTO activity_log (local_id, event_type, app_name, recorded_at) VALUES (" +
               std::to_string(id) + ", 'e', '" + (old ? "old" : "new") + "', '" +
               (old ? old_at : new_at) + "')");
      old_rows += old ? 1 : 0;
      ++rows;
    };
    raw.exec("BEGIN");
    for (const std::int64_t first : c.firsts) {
      for (std::int64_t k = 0; k < 500; ++k) insert(first + k, k % 2 == 0);
    }
    for (const std::int64_t id : c.singles) insert(id, true);
    raw.exec("COMMIT");

    int statements = 0;
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &count_statement, &statements);
    EXPECT_EQ(store_->cleanup_old_records(), old_rows);
    sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    EXPECT_EQ(store_->get_total_count(), rows - old_rows);
    EXPECT_THAT(raw.column("SELECT DISTINCT app_name FROM activity_log"), ElementsAre("new"));
    // The range read, then one step of a read, a delete and its transaction (one step covers
    // all the rows here), and the record's old sessions in a transaction of their own.
    EXPECT_LE(statements, 10);
    EXPECT_EQ(store_->cleanup_old_records(), 0);
  }
}

// Steps over new rows only write nothing and make no pause; a stop is still seen after the
// first of them.
TEST_F(StoreTest, CleanupSeesAStopAfterEveryStepAlsoWhenItDeletesNothing) {
  base::StopToken stop;
  store_ = std::make_unique<LocalActivityDB>(db_path(), clock_, &random_, 200,
                                             OpenCheck::kWholeFile, &stop);
  RawDb(db_path()).exec(
      "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 20000) "
      "INSERT INTO activity_log (local_id, event_type, app_name, recorded_at) SELECT "
      "k * 1000000000, 'e', 'new', '" +
      base::iso_utc(kMay1At10 - kDay) + "' FROM n");
  stop.request_stop(SIGTERM);
  EXPECT_THROW(store_->cleanup_old_records(), base::Interrupted);
  stop.reset();
  EXPECT_EQ(store_->cleanup_old_records(), 0);
  EXPECT_EQ(store_->get_total_count(), 20000);
}

// The row kinds of the store, oldest first.
std::vector<std::string> row_types(LocalActivityDB& store) {
  std::vector<std::string> types;
  for (const EventRow& row : store.get_unsynced_batch()) types.push_back(row.event_type);
  return types;
}

RecordedSession session_of(const std::string& bundle_id, base::UnixMicros started_at,
                           const std::string& url) {
  return RecordedSession{.run_id = "run-1",
                         .bundle_id = bundle_id,
                         .app_name = "App " + bundle_id,
                         .started_at = started_at,
                         .recovery = Value{{"url", url}},
                         .pages = {RecordedPage{.url = url, .title = "T " + url}}};
}

// The monitor's record: a session opens with its start row and first page, changes page with
// its url_change row, beats with no row, and ends with its session_end row, each in one
// transaction. Once closed (here by another connection, as another monitor's recovery would),
// no write of it goes through: neither the record nor the row.
TEST_F(StoreTest, TheRecordOfASessionIsWrittenWithItsRowsAndEndsOnce) {
  open();
  const std::int64_t id =
      store_->begin_session(session_of("b.app", kMay1At10, "u1"), {.event_type = "session_start"});
  EXPECT_TRUE(store_->change_session_page(
      id, 40.0, RecordedPage{.url = "u2", .title = "T u2", .offset_seconds = 40.0},
      kMay1At10 + 41'000'000, 40.0, Value{{"url", "u2"}}, {.event_type = "url_change"}));
  EXPECT_TRUE(store_->refresh_session(id, kMay1At10 + 61'000'000, 60.0, Value{{"url", "u2"}},
                                      std::nullopt));
  std::vector<RecordedSession> open = store_->open_sessions();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].id, id);
  EXPECT_EQ(open[0].run_id, "run-1");
  EXPECT_EQ(open[0].beat_at, kMay1At10 + 61'000'000);
  EXPECT_DOUBLE_EQ(open[0].beat_offset_seconds, 60.0);
  EXPECT_EQ(open[0].recovery, (Value{{"url", "u2"}}));
  ASSERT_EQ(open[0].pages.size(), 2u);
  EXPECT_EQ(open[0].pages[0].seconds, 40.0);
  EXPECT_EQ(open[0].pages[1].url, "u2");
  EXPECT_EQ(open[0].pages[1].seconds, std::nullopt);

  {
    LocalActivityDB other(db_path(), clock_);
    EXPECT_TRUE(other.end_session(id, "monitor_lost", 60.0, "u2", "Lost title",
                                  {.event_type = "session_end"}));
  }
  EXPECT_TRUE(store_->open_sessions().empty());
  EXPECT_FALSE(
      store_->end_session(id, "app_switch", 90.0, "u2", "T u2", {.event_type = "session_end"}));
  EXPECT_FALSE(store_->change_session_page(id, 1.0, RecordedPage{.url = "u3"}, kMay1At10, 1.0,
                                           Value::object(), {.event_type = "url_change"}));
  EXPECT_FALSE(store_->refresh_session(id, kMay1At10, 1.0, Value::object(),
                                       NewEvent{.event_type = "context_snapshot"}));
  EXPECT_THAT(row_types(*store_), ElementsAre("session_start", "url_change", "session_end"));

  std::vector<RecordedSession> ended;
  store_->ended_sessions_between(kMay1At10, kMay1At10 + kHour,
                                 [&](const RecordedSession& s) { ended.push_back(s); });
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].ended_at, kMay1At10 + 60'000'000);
  EXPECT_EQ(ended[0].end_reason, "monitor_lost");
  EXPECT_DOUBLE_EQ(ended[0].duration_seconds, 60.0);
  ASSERT_EQ(ended[0].pages.size(), 2u);
  // The last page: what the pages before it left, with the session's texts at its end.
  EXPECT_EQ(ended[0].pages[1].seconds, 20.0);
  EXPECT_EQ(ended[0].pages[1].title, "Lost title");
}

// The rules' read: the ended sessions that overlap [since, until], in the order they ended,
// and a mark that changes with a session ended, deleted, or reached by the present.
TEST_F(StoreTest, EndedSessionsBetweenReadTheRecordAndItsMarkFollowsIt) {
  open();
  const base::UnixMicros t0 = kMay1At10;
  const auto whole = [&](const char* bundle, base::UnixMicros at, double seconds) {
    RecordedSession s = session_of(bundle, at, "u");
    s.duration_seconds = seconds;
    return store_->record_ended_session(s, {.event_type = "session_end"});
  };
  whole("before", t0 - 2 * kHour, 60);            // ended before the window
  whole("across", t0 - 30 * 60'000'000LL, 3600);  // across its start
  whole("inside", t0 + 10 * 60'000'000LL, 60);    // in it
  whole("ahead", t0 + 2 * kHour, 60);             // begins after `until`
  const std::int64_t open_id =
      store_->begin_session(session_of("open", t0, "u"), {.event_type = "session_start"});
  std::vector<std::string> seen;
  store_->ended_sessions_between(t0, t0 + kHour, [&](const RecordedSession& s) {
    seen.push_back(s.bundle_id);
    store_->get_total_count();  // the visitor may use the store
  });
  EXPECT_THAT(seen, ElementsAre("inside", "across"));  // in the order they ended
  const UsageRowsMark mark = store_->usage_rows_mark(t0, t0 + kHour);
  EXPECT_EQ(mark.rows, 2);
  EXPECT_EQ(store_->usage_rows_mark(t0, t0 + kHour), mark);
  store_->end_session(open_id, "app_switch", 30, "u", "t", {.event_type = "session_end"});
  EXPECT_NE(store_->usage_rows_mark(t0, t0 + kHour), mark);
  EXPECT_EQ(store_->usage_rows_mark(t0, t0 + 3 * kHour).rows, 4);

  // One range of its index, in the index's order.
  RawDb raw(db_path());
  std::string plan;
  for (const auto& step :
       raw.column("EXPLAIN QUERY PLAN SELECT id FROM sessions WHERE ended_at >= 1 AND "
                  "started_at <= 2 ORDER BY ended_at, id",
                  3)) {
    plan += step + "\n";
  }
  EXPECT_THAT(plan, HasSubstr("idx_sessions_ended"));
  EXPECT_THAT(plan, ::testing::Not(HasSubstr("TEMP B-TREE")));
}

// A store made before the record: at the upgrade its ended sessions of positive duration join
// the record as whole sessions of one page, ending at their row's time; rows written later
// (a page report naming itself session_end among them) never do.
TEST_F(StoreTest, AnOlderStoresSessionsJoinTheRecordWholeAtTheUpgrade) {
  {
    RawDb raw(db_path());
    raw.exec(corvane_test::kPreviousVersionSchemaSql);
    raw.exec(
        "INSERT INTO activity_log (event_type, app_name, bundle_id, window_title, url, "
        "duration_seconds, metadata, recorded_at) VALUES "
        "('session_end', 'Google Chrome', 'com.google.Chrome', 'Watch', 'https://v.example/w', "
        "600.0, '{\"end_reason\": \"app_switch\"}', '2024-05-01T09:00:00+00:00'),"
        "('session_start', 'Slack', 'com.slack', '', '', 0.0, '{}', '2024-05-01T09:01:00+00:00'),"
        "('session_end', 'Slack', 'com.slack', '', '', 0.0, 'not json', "
        "'2024-05-01T09:02:00+00:00'),"
        "('session_end', 'Mail', NULL, NULL, NULL, 30.0, 'not json', 'not a time')");
  }
  open();
  std::vector<RecordedSession> seen;
  store_->ended_sessions_between(0, kMay1At10 + kHour,
                                 [&](const RecordedSession& s) { seen.push_back(s); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].app_name, "Google Chrome");
  EXPECT_EQ(seen[0].bundle_id, "com.google.Chrome");
  EXPECT_EQ(seen[0].end_reason, "app_switch");
  EXPECT_EQ(seen[0].ended_at, *parse_iso_timestamp("2024-05-01T09:00:00+00:00"));
  EXPECT_EQ(seen[0].started_at, *seen[0].ended_at - 600'000'000);
  ASSERT_EQ(seen[0].pages.size(), 1u);
  EXPECT_EQ(seen[0].pages[0].url, "https://v.example/w");
  EXPECT_EQ(seen[0].pages[0].title, "Watch");
  EXPECT_TRUE(store_->open_sessions().empty());

  append("session_end", "chrome", "2024-05-01T09:30:00+00:00", 100.0);
  store_.reset();
  open();
  int count = 0;
  store_->ended_sessions_between(0, kMay1At10 + kHour, [&](const RecordedSession&) { ++count; });
  EXPECT_EQ(count, 1);
}

// The age clean-up drops the record's sessions that ended on the days it drops, pages and all,
// in a step of its own after the rows.
TEST_F(StoreTest, CleanupDropsTheRecordsOldSessions) {
  open();
  clock_.set(kMay1At10);
  const auto whole = [&](base::UnixMicros ended_at) {
    RecordedSession s = session_of("a.app", ended_at - 60'000'000, "u");
    s.duration_seconds = 60;
    store_->record_ended_session(s, {.event_type = "session_end"});
  };
  whole(kMay1At10 - 366 * kDay);                             // the day before the cutoff day
  whole(*parse_iso_timestamp("2023-05-02T00:00:30+00:00"));  // on the cutoff day: kept
  whole(kMay1At10);
  store_->begin_session(session_of("open.app", kMay1At10 - 400 * kDay, "u"),
                        {.event_type = "session_start"});
  store_->cleanup_old_records();
  int ended = 0;
  store_->ended_sessions_between(0, kMay1At10, [&](const RecordedSession&) { ++ended; });
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(store_->open_sessions().size(), 1u);  // the recovery's, not the clean-up's
  RawDb raw(db_path());
  EXPECT_THAT(raw.column("SELECT COUNT(*) FROM session_pages"), ElementsAre("3"));
}

// The newest page report of a browser family, as the receiver stored it: reports only (no
// bundle id, the extension's kinds), dated no later than now.
TEST_F(StoreTest, LatestPageReportIsTheNewestOfTheFamilysReports) {
  open();
  clock_.set(kMay1At10);
  const auto report = [&](const char* type, const char* app, const char* url, const char* at,
                          const char* bundle = "") {
    store_->append_event({.event_type = type,
                          .app_name = app,
                          .bundle_id = bundle,
                          .window_title = std::string("T ") + url,
                          .url = url,
                          .recorded_at = std::string("2024-05-01T") + at + "+00:00"});
  };
  report("browser_navigation", "chrome", "c1", "09:00:00");
  report("browser_tab_change", "browser", "c2", "09:10:00");
  report("browser_navigation", "firefox", "f1", "09:20:00");
  report("session_start", "chrome", "forged", "09:30:00");
  report("browser_navigation", "chrome", "monitor", "09:40:00", "com.google.Chrome");
  report("browser_navigation", "chrome", "ahead", "11:00:00");
  const auto latest = store_->latest_page_report({"chrome", "browser"});
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->url, "c2");
  EXPECT_EQ(latest->title, "T c2");
  EXPECT_EQ(latest->recorded_at, *parse_iso_timestamp("2024-05-01T09:10:00+00:00"));
  EXPECT_EQ(store_->latest_page_report({"firefox"})->url, "f1");
  EXPECT_FALSE(store_->latest_page_report({"safari"}).has_value());

  const base::UnixMicros at = latest->recorded_at;
  EXPECT_FALSE(store_->last_recorded_url_after({"com.google.Chrome"}, at).has_value());
  const std::int64_t id = store_->begin_session(session_of("com.google.Chrome", at - kHour, "old"),
                                                {.event_type = "session_start"});
  EXPECT_FALSE(store_->last_recorded_url_after({"com.google.Chrome"}, at).has_value());
  store_->change_session_page(id, 3600.0 + 60, RecordedPage{.url = "later", .offset_seconds = 3660},
                              at + 60'000'000, 3660, Value::object(), {.event_type = "url_change"});
  EXPECT_EQ(store_->last_recorded_url_after({"com.google.Chrome", "com.brave.Browser"}, at),
            "later");
  EXPECT_FALSE(store_->last_recorded_url_after({"org.mozilla.firefox"}, at).has_value());
}

TEST_F(StoreTest, FileReplacedWhenThePathNamesAnotherFileOrNone) {
  open();
  EXPECT_FALSE(store_->file_replaced());
  append("kept", "x");
  EXPECT_FALSE(store_->file_replaced());
  fs::rename(db_path(), dir_.path() / "aside.db");
  EXPECT_TRUE(store_->file_replaced());  // nothing at the path
  LocalActivityDB fresh(db_path(), clock_, &random_);
  EXPECT_TRUE(store_->file_replaced());  // a fresh file at the path
  EXPECT_FALSE(fresh.file_replaced());
}

// ---- following a replaced file ------------------------------------------------------------------

// The event types of a file's rows in local_id order, and its integrity verdict.
std::vector<std::string> types_in(const fs::path& file) {
  return RawDb(file).column("SELECT event_type FROM activity_log ORDER BY local_id");
}
std::string integrity_of(const fs::path& file) {
  return RawDb(file).column("PRAGMA integrity_check").at(0);
}

// A row "before" that a later append saw confirmed at the path, then a row "last" that nothing
// saw there (it may have gone in after the replacement), then the replacement, the follow and a
// row "after". The file at the path ends with "last" once and "after"; a file moved away keeps
// what it held, whole without its -wal; every file reads as intact.
TEST_F(StoreTest, AReplacedFileIsFollowedAndTheRowsWrittenSinceAreKept) {
  struct Case {
    const char* name;
    // Replaces `db`; gives the file that keeps the old rows, when one does.
    std::function<std::optional<fs::path>(const fs::path& db)> replace;
    std::vector<std::string> at_path;
    std::vector<std::string> kept;  // in the returned file
    const char* logged;
  };
  const Case cases[] = {
      {"a copy renamed onto the path",
       [](const fs::path& db) -> std::optional<fs::path> {
         const fs::path copy = db.parent_path() / "restore.db";
         {
           corvane_test::ManualClock clock{kMay1At10};
           LocalActivityDB restore(copy, clock);
           restore.append_event(NewEvent{.event_type = "restored", .app_name = "x"});
         }
         fs::rename(copy, db);
         return std::nullopt;
       },
       {"restored", "last", "after"},
       {},
       "carried over the 1 rows written to the old file since the path was last seen (0 of them "
       "already there)"},
      {"a copy made after the last row, renamed onto the path",
       [](const fs::path& db) -> std::optional<fs::path> {
         const fs::path copy = db.parent_path() / "restore.db";
         RawDb(db).exec("PRAGMA wal_checkpoint(FULL)");
         fs::copy_file(db, copy);
         fs::rename(copy, db);
         return std::nullopt;
       },
       {"before", "last", "after"},
       {},
       "(1 of them already there)"},
      {"the main file moved away alone",
       [](const fs::path& db) -> std::optional<fs::path> {
         const fs::path moved = db.parent_path() / "moved.db";
         fs::rename(db, moved);
         return moved;
       },
       {"last", "after"},
       {"before", "last"},
       "now using the file at the path; carried over the 1 rows"},
      {"set aside with its -wal and -shm, a fresh store made in its place",
       [](const fs::path& db) -> std::optional<fs::path> {
         const std::string aside = db.string() + ".damaged-20240501T100000Z";
         for (const char* suffix : {"-wal", "-shm", ""}) {
           fs::rename(db.string() + suffix, aside + suffix);
         }
         corvane_test::ManualClock clock{kMay1At10};
         LocalActivityDB(db, clock).close();
         return fs::path(aside);
       },
       {"last", "after"},
       {"before", "last"},
       "now using the file at the path; carried over the 1 rows"},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_.path() / std::to_string(k);
    fs::create_directories(dir);
    const fs::path db = dir / "activity.db";
    corvane_test::LogCapture log;
    std::optional<fs::path> kept;
    {
      LocalActivityDB store(db, clock_, &random_, 200);
      store.append_event(NewEvent{.event_type = "before", .app_name = "x"});
      store.append_event(NewEvent{.event_type = "last", .app_name = "x"});
      kept = c.replace(db);
      EXPECT_EQ(store.follow_file(), FileFollow::kReopened);
      EXPECT_EQ(store.file_generation(), 1u);
      EXPECT_FALSE(store.file_replaced());
      store.append_event(NewEvent{.event_type = "after", .app_name = "x"});
      EXPECT_EQ(store.follow_file(), FileFollow::kUnchanged);
    }
    EXPECT_EQ(types_in(db), c.at_path);
    EXPECT_EQ(integrity_of(db), "ok");
    if (kept) {
      EXPECT_EQ(types_in(*kept), c.kept);
      EXPECT_EQ(integrity_of(*kept), "ok");
    }
    EXPECT_EQ(log.count("WARNING: Database " + db.string() +
                        " is no longer the file this store opened (set aside, moved or replaced)"),
              1);
    EXPECT_EQ(log.count(c.logged), 1);
    EXPECT_EQ(log.count("ERROR"), 0);
  }
}

// Both companions on one file, a copy renamed onto the path: the first to see it switches and
// the second joins the new file without removing the log the first made there, so each sees
// the other's rows, before and after either closes.
TEST_F(StoreTest, TwoStoresOnAReplacedFileMeetInTheNewOne) {
  open();
  LocalActivityDB other(db_path(), clock_, &random_, 200);
  append("old", "x");
  { LocalActivityDB restore(dir_.path() / "restore.db", clock_, &random_, 200); }
  fs::rename(dir_.path() / "restore.db", db_path());
  append("first", "x");                   // the switch, carrying "old" along
  EXPECT_EQ(other.get_total_count(), 1);  // still the old file
  EXPECT_EQ(other.follow_file(), FileFollow::kReopened);
  EXPECT_EQ(other.get_total_count(), 2);
  append("second", "x");
  EXPECT_EQ(other.get_total_count(), 3);
  other.close();
  append("third", "x");
  EXPECT_EQ(types_in(db_path()), (std::vector<std::string>{"old", "first", "second", "third"}));
  store_.reset();
  EXPECT_EQ(types_in(db_path()), (std::vector<std::string>{"old", "first", "second", "third"}));
  EXPECT_EQ(integrity_of(db_path()), "ok");
}

// A store closed after a copy was renamed onto its path, its rows all seen at the path before:
// SQLite's close leaves a moved file's -wal and -shm where they are, and the next open of the
// copy would read the old file's log as its own. The close removes them, so the copy opens as
// it was.
TEST_F(StoreTest, ClosingAStoreWhoseFileWasReplacedLeavesNoLogForTheCopy) {
  open();
  for (int i = 0; i < 3; ++i) append("old", "x");
  EXPECT_EQ(store_->follow_file(), FileFollow::kUnchanged);  // the rows are confirmed there
  {
    LocalActivityDB restore(dir_.path() / "restore.db", clock_, &random_, 200);
    restore.append_event(NewEvent{.event_type = "restored", .app_name = "x"});
  }
  fs::rename(dir_.path() / "restore.db", db_path());
  store_->close();
  EXPECT_FALSE(fs::exists(db_path().string() + "-wal"));
  EXPECT_EQ(types_in(db_path()), std::vector<std::string>{"restored"});
  EXPECT_EQ(integrity_of(db_path()), "ok");
}

// A directory or a FIFO where the file was: nothing can open there (a FIFO would block), so the
// rows go on into the old file, the failure is logged at its start and then once a minute, and
// once the path is free the store records there again with every row of the meantime.
TEST_F(StoreTest, AReopenThatKeepsFailingLogsAtItsStartAndOncePerMinute) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> block;
    const char* reason;
  };
  const Case cases[] = {
      {"a directory", [](const fs::path& p) { fs::create_directory(p); },
       "the path is a directory"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "the path is a FIFO"},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_.path() / std::to_string(k);
    fs::create_directories(dir);
    const fs::path db = dir / "activity.db";
    corvane_test::LogCapture log;
    LocalActivityDB store(db, clock_, &random_, 200);
    const auto add = [&store](const char* type) {
      store.append_event(NewEvent{.event_type = type, .app_name = "x"});
    };
    add("a");
    fs::rename(db, dir / "moved.db");
    c.block(db);
    const std::string failing = "ERROR: Database " + db.string() +
                                " is no longer the file this store opened, and the path cannot "
                                "be opened (" +
                                c.reason + "); rows go on into the old file until it can";
    add("b");
    EXPECT_EQ(log.count(failing), 1);
    clock_.advance_seconds(30);
    add("c");
    EXPECT_EQ(store.follow_file(), FileFollow::kFailing);
    EXPECT_EQ(log.count("ERROR"), 1);
    clock_.advance_seconds(31);
    add("d");
    EXPECT_EQ(log.count("ERROR: Database " + db.string() + " still cannot be opened after 61 s (" +
                        c.reason + ")"),
              1);
    EXPECT_EQ(store.file_generation(), 0u);

    fs::remove(db);
    add("e");
    EXPECT_EQ(store.file_generation(), 1u);
    EXPECT_EQ(log.count("now using the file at the path, after 61 s of failing; carried over the "
                        "4 rows"),
              1);
    EXPECT_EQ(log.count("ERROR"), 2);
    store.close();
    EXPECT_EQ(types_in(db), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(types_in(dir / "moved.db"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(integrity_of(db), "ok");
    EXPECT_EQ(integrity_of(dir / "moved.db"), "ok");
  }
}

// The schema wait, on the store's steady clock: it logs at its start and every 30 s, ends
// with base::Interrupted at a stop, and fails as locked after ten minutes.
TEST_F(StoreTest, SchemaWaitEndsAtAStopOrAfterTenMinutes) {
  struct Case {
    const char* name;
    bool stop;
  };
  for (const Case c : {Case{"stop", true}, Case{"ten minutes", false}}) {
    SCOPED_TRACE(c.name);
    store_.reset();
    fs::remove(db_path());
    open();
    store_.reset();
    RawDb other(db_path());
    other.exec("DROP INDEX idx_type_recorded");
    other.exec("BEGIN IMMEDIATE");
    corvane_test::LogCapture log;
    base::StopToken stop;
    std::atomic<int> outcome = 0;  // 1 interrupted, 2 busy, 3 other
    std::thread opener([&] {
      try {
        LocalActivityDB store(db_path(), clock_, &random_, 0, OpenCheck::kSchemaOnly, &stop);
        outcome = 3;
      } catch (const base::Interrupted&) {
        outcome = 1;
      } catch (const DbError& e) {
        outcome = e.busy() ? 2 : 3;
      }
    });
    const std::string waiting = "is locked by another connection, which may be upgrading";
    EXPECT_TRUE(corvane_test::wait_until([&] { return log.count(waiting) == 1; }, 10.0));
    if (c.stop) {
      stop.request_stop(SIGTERM);
    } else {
      clock_.advance_seconds(31);
      EXPECT_TRUE(corvane_test::wait_until(
          [&] { return log.count("is still locked by another connection (31.0 s)") == 1; }, 10.0));
      clock_.advance_seconds(570);
    }
    EXPECT_TRUE(corvane_test::wait_until([&] { return outcome != 0; }, 10.0));
    opener.join();
    other.exec("ROLLBACK");
    EXPECT_EQ(outcome, c.stop ? 1 : 2);
    EXPECT_EQ(log.count("giving up the wait for its schema work"), c.stop ? 0 : 1);
  }
}

// ---- settings and sync state ------------------------------------------------------------------

TEST_F(StoreTest, SettingsCacheRoundTrip) {
  open();
  EXPECT_EQ(store_->get_cached_settings(), std::nullopt);

  store_->cache_settings(Value::object(), Value::array());
  auto cached = store_->get_cached_settings();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(base::json::write(cached->settings, Layout::kSpaced), "{}");
  EXPECT_EQ(base::json::write(cached->rules, Layout::kSpaced), "[]");

  const Value settings = Value::parse(R"({"_hash": "abc", "z": 1, "a": 0.5})");
  const Value rules = Value::parse(R"([{"name": "YouTube", "patterns": ["youtube"]}])");
  clock_.set(kMay1At10 + kHour);
  store_->cache_settings(settings, rules);
  cached = store_->get_cached_settings();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(base::json::write(cached->settings, Layout::kSpaced),
            R"({"_hash": "abc", "z": 1, "a": 0.5})");
  EXPECT_EQ(cached->rules, rules);
  RawDb raw(db_path());
  EXPECT_THAT(raw.column("SELECT fetched_at FROM settings_cache"),
              ElementsAre("2024-05-01T11:00:00+00:00"));
  EXPECT_THAT(raw.column("SELECT rules_json FROM settings_cache"),
              ElementsAre(R"([{"name": "YouTube", "patterns": ["youtube"]}])"));

  // A row damaged by another tool reads as the empty cache.
  raw.exec("UPDATE settings_cache SET settings_json = 'oops', rules_json = '{}'");
  base::log::set_line_sink([](const std::string&) {});
  cached = store_->get_cached_settings();
  base::log::set_line_sink(nullptr);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->settings, Value::object());
  EXPECT_EQ(cached->rules, Value::array());
}

TEST_F(StoreTest, SyncStateRoundTrip) {
  open();
  SyncState state = store_->get_sync_state();
  EXPECT_EQ(state.id, std::nullopt);
  EXPECT_EQ(state.last_synced_local_id, 0);
  EXPECT_EQ(state.last_sync_at, std::nullopt);

  store_->update_sync_state(7);
  clock_.set(kMay1At10 + 5);
  store_->update_sync_state(9);
  state = store_->get_sync_state();
  EXPECT_EQ(state.id, 1);
  EXPECT_EQ(state.last_synced_local_id, 9);
  EXPECT_EQ(state.last_sync_at, "2024-05-01T10:00:00.000005+00:00");
  EXPECT_EQ(state.device_id, std::nullopt);
  EXPECT_EQ(state.api_key, std::nullopt);
}

// ---- usage query ------------------------------------------------------------------------------

// The usage windows count from this reference: set once, it survives every new connection.
TEST_F(StoreTest, UsageWindowReferenceIsSetOnceAndKeptInTheFile) {
  open();
  EXPECT_EQ(store_->usage_window_reference(kMay1At10), kMay1At10);
  EXPECT_EQ(store_->usage_window_reference(kMay1At10 + kDay), kMay1At10);
  open();
  EXPECT_EQ(store_->usage_window_reference(kMay1At10 + 2 * kDay), kMay1At10);
  RawDb raw(db_path());
  EXPECT_THAT(raw.column("SELECT reference_at FROM usage_window"),
              ElementsAre("2024-05-01T10:00:00+00:00"));

  // Damaged by another tool: replaced, with a warning, and kept from then on.
  raw.exec("UPDATE usage_window SET reference_at = 'soon'");
  corvane_test::LogCapture logs;
  open();
  EXPECT_EQ(store_->usage_window_reference(kMay1At10 + kHour), kMay1At10 + kHour);
  EXPECT_EQ(logs.count("WARNING: The usage window's reference in"), 1);
  EXPECT_EQ(store_->usage_window_reference(kMay1At10), kMay1At10 + kHour);
}

// ---- lifecycle and concurrency ----------------------------------------------------------------

TEST_F(StoreTest, ClosedStoreRaisesDbError) {
  open();
  store_->close();
  store_->close();  // idempotent
  EXPECT_THROW(append("a", "x"), DbError);
  EXPECT_THROW(store_->get_unsynced_batch(), DbError);
  EXPECT_THROW(store_->mark_synced(1), DbError);
  EXPECT_THROW(store_->get_unsynced_count(), DbError);
  EXPECT_THROW(store_->get_total_count(), DbError);
  EXPECT_THROW(store_->browser_capture_counts(), DbError);
  EXPECT_THROW(store_->cache_settings(Value::object(), Value::array()), DbError);
  EXPECT_THROW(store_->get_cached_settings(), DbError);
  EXPECT_THROW(store_->get_sync_state(), DbError);
  EXPECT_THROW(store_->update_sync_state(1), DbError);
  EXPECT_THROW(store_->cleanup_old_records(), DbError);
  EXPECT_THROW(store_->ended_sessions_between(0, 0, [](const RecordedSession&) {}), DbError);
  EXPECT_THROW(store_->begin_session(session_of("a", 0, "u"), {.event_type = "session_start"}),
               DbError);
  EXPECT_THROW(store_->usage_window_reference(0), DbError);
}

TEST_F(StoreTest, LockHeldByAnotherConnectionFailsAfterTheWait) {
  open();  // 200 ms busy wait
  RawDb other(db_path());
  other.exec("BEGIN EXCLUSIVE");
  try {
    append("a", "x");
    ADD_FAILURE() << "append succeeded under an exclusive lock";
  } catch (const DbError& e) {
    EXPECT_THAT(e.what(), HasSubstr("locked"));
    EXPECT_EQ(e.code() & 0xff, SQLITE_BUSY);
  }
  other.exec("ROLLBACK");
  EXPECT_EQ(append("a", "x"), 1);
}

TEST_F(StoreTest, ConcurrentAppendsAllLand) {
  // The clock stands still, so the identifiers differ by their OS random bits alone.
  LocalActivityDB first(db_path(), clock_, nullptr, 5000);
  LocalActivityDB second(db_path(), clock_, nullptr, 5000);  // the other companion's connection
  constexpr int kPerThread = 150;
  std::vector<std::int64_t> ids[3];
  auto writer = [&](LocalActivityDB* db, int slot) {
    for (int k = 0; k < kPerThread; ++k) {
      ids[slot].push_back(db->append_event({.event_type = "t", .app_name = std::to_string(slot)}));
    }
  };
  std::thread a(writer, &first, 0), b(writer, &first, 1), c(writer, &second, 2);
  a.join();
  b.join();
  c.join();

  std::set<std::int64_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 3u * kPerThread);
  EXPECT_EQ(first.get_total_count(), 3 * kPerThread);
  std::set<std::string> uuids;
  for (const auto& row : first.get_unsynced_batch(1000)) uuids.insert(*row.event_uuid);
  EXPECT_EQ(uuids.size(), 3u * kPerThread);
}

}  // namespace
}  // namespace corvane
