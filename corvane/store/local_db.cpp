#include "corvane/store/local_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "corvane/store/browser_health.h"

namespace corvane {
namespace {

constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;

const base::log::Logger& logger() {
  static const base::log::Logger instance = base::log::get("corvane.local_db");
  return instance;
}

// ---- uuid7 and its time input ----------------------------------------------------------------

class OsRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == ENOSYS) {
        fill_from_urandom(out.subspan(done));
        return;
      } else {
        throw std::system_error(errno, std::generic_category(), "getrandom");
      }
    }
  }

 private:
  static void fill_from_urandom(std::span<std::uint8_t> out) {
    std::ifstream in("/dev/urandom", std::ios::binary);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!in) throw std::system_error(EIO, std::generic_category(), "/dev/urandom");
  }
};

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
std::int64_t days_from_civil(int y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

class IsoReader {
 public:
  explicit IsoReader(std::string_view text) : text_(text) {}

  bool digits(int count, int& out) {
    if (pos_ + static_cast<std::size_t>(count) > text_.size()) return false;
    int value = 0;
    for (int k = 0; k < count; ++k) {
      const char c = text_[pos_ + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(count);
    out = value;
    return true;
  }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // 1 to 6 digits of a second's fraction, as microseconds.
  bool fraction(int& micros) {
    int value = 0;
    int count = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (++count > 6) return false;
      value = value * 10 + (text_[pos_++] - '0');
    }
    if (count == 0) return false;
    for (int k = count; k < 6; ++k) value *= 10;
    micros = value;
    return true;
  }
  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---- SQL ----------------------------------------------------------------------------------

constexpr const char* kSchemaSql = R"sql(
CREATE TABLE IF NOT EXISTS activity_log (
  local_id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_uuid TEXT,
  event_type TEXT NOT NULL,
  app_name TEXT NOT NULL,
  bundle_id TEXT,
  window_title TEXT,
  url TEXT,
  url_domain TEXT,
  duration_seconds REAL,
  metadata TEXT,
  recorded_at TEXT NOT NULL,
  is_synced INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_unsynced ON activity_log(is_synced) WHERE is_synced = 0;
CREATE INDEX IF NOT EXISTS idx_type_recorded ON activity_log(event_type, recorded_at);
CREATE INDEX IF NOT EXISTS idx_session_end_app ON activity_log(app_name, recorded_at) WHERE event_type = 'session_end';
CREATE TABLE IF NOT EXISTS sync_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  last_synced_local_id INTEGER NOT NULL DEFAULT 0,
  last_sync_at TEXT,
  device_id TEXT,
  api_key TEXT
);
CREATE TABLE IF NOT EXISTS settings_cache (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  settings_json TEXT NOT NULL DEFAULT '{}',
  rules_json TEXT NOT NULL DEFAULT '[]',
  fetched_at TEXT NOT NULL
);
)sql";

// 1 when the file holds every table and index of kSchemaSql and activity_log has event_uuid.
// Names the same objects as kSchemaSql: one added there must be added here.
constexpr const char* kSchemaComplete =
    "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name IN "
    "('activity_log', 'sync_state', 'settings_cache')) OR (type = 'index' AND name IN "
    "('idx_unsynced', 'idx_type_recorded', 'idx_session_end_app'))) = 6 AND EXISTS (SELECT 1 FROM "
    "pragma_table_info('activity_log') WHERE name = 'event_uuid')";
constexpr const char* kHasEventUuid =
    "SELECT EXISTS (SELECT 1 FROM pragma_table_info('activity_log') WHERE name = 'event_uuid')";

constexpr const char* kInsertEvent =
    "INSERT INTO activity_log (event_uuid, event_type, app_name, bundle_id, window_title, url, "
    "url_domain, duration_seconds, metadata, recorded_at, is_synced) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0)";

// The literal 0 (not a parameter) lets SQLite use the partial index idx_unsynced.
constexpr const char* kUnsyncedBatch =
    "SELECT local_id, event_uuid, event_type, app_name, bundle_id, window_title, url, "
    "url_domain, duration_seconds, metadata, recorded_at FROM activity_log "
    "WHERE is_synced = 0 ORDER BY local_id LIMIT ?1";

constexpr const char* kMarkSynced =
    "UPDATE activity_log SET is_synced = 1 WHERE is_synced = 0 AND local_id <= ?1";

constexpr const char* kUnsyncedCount = "SELECT COUNT(*) FROM activity_log WHERE is_synced = 0";
constexpr const char* kTotalCount = "SELECT COUNT(*) FROM activity_log";

// One maximum per kind: with an equality on event_type, each is a single step into
// idx_type_recorded, where an IN over both kinds would read every extension row there is.
// Every read of a window stops at the present (?3 here, ?7 and ?8 below): rows dated later are
// what a clock that ran ahead left behind, and count for nothing until their time comes. The
// upper bound is one more limit of the same index range, never a filter after it.
constexpr const char* kLastExtensionAt =
    "SELECT MAX(last_at) FROM ("
    "SELECT MAX(recorded_at) AS last_at FROM activity_log WHERE event_type = ?1 "
    "AND recorded_at <= ?3 UNION ALL "
    "SELECT MAX(recorded_at) FROM activity_log WHERE event_type = ?2 AND recorded_at <= ?3)";
// Both counts range over idx_session_end_app, one range per browser name: they cost the
// extension browsers' session_end rows in their window (at most the LIMIT of them), never the
// sessions of other applications, which over idx_type_recorded were every session_end row of
// a store without a delivery. The index compares recorded_at as text with the column's own
// (binary) collation, as the plain comparison did. The literal event_type is what lets SQLite
// use the partial index; INDEXED BY keeps the planner from the wider idx_type_recorded, whose
// range looks as narrow to it without statistics.
// The LIMIT (?9, -1 for none) stops the scan once the count is known to reach what the caller
// compares it with.
constexpr const char* kBrowserSessionsAll =
    "SELECT COUNT(*) FROM (SELECT 1 FROM activity_log INDEXED BY idx_session_end_app "
    "WHERE event_type = 'session_end' AND app_name IN (?1, ?2, ?3, ?4, ?5, ?6) "
    "AND recorded_at <= ?7 LIMIT ?9)";
constexpr const char* kBrowserSessionsSince =
    "SELECT COUNT(*) FROM (SELECT 1 FROM activity_log INDEXED BY idx_session_end_app "
    "WHERE event_type = 'session_end' AND app_name IN (?1, ?2, ?3, ?4, ?5, ?6) "
    "AND recorded_at > ?7 AND recorded_at <= ?8 LIMIT ?9)";
static_assert(EXTENSION_EVENT_TYPES.size() == 2, "kLastExtensionAt binds two kinds");
static_assert(EXTENSION_BROWSER_APP_NAMES.size() == 6, "the session counts bind six names");

constexpr const char* kCacheSettings =
    "INSERT INTO settings_cache (id, settings_json, rules_json, fetched_at) VALUES (1, ?1, ?2, ?3) "
    "ON CONFLICT(id) DO UPDATE SET settings_json = excluded.settings_json, "
    "rules_json = excluded.rules_json, fetched_at = excluded.fetched_at";
constexpr const char* kCachedSettings =
    "SELECT settings_json, rules_json FROM settings_cache WHERE id = 1";

constexpr const char* kSyncState =
    "SELECT id, last_synced_local_id, last_sync_at, device_id, api_key FROM sync_state "
    "WHERE id = 1";
constexpr const char* kUpdateSyncState =
    "INSERT INTO sync_state (id, last_synced_local_id, last_sync_at) VALUES (1, ?1, ?2) "
    "ON CONFLICT(id) DO UPDATE SET last_synced_local_id = excluded.last_synced_local_id, "
    "last_sync_at = excluded.last_sync_at";

constexpr const char* kLocalIdRange = "SELECT MIN(local_id), MAX(local_id) FROM activity_log";
// The age clean-up's next step: the local_id of the last of the next ?3 rows from ?1 (none
// past ?2), and whether any of them is older than the cut-off ?4. One walk of the rows that
// exist, whatever their ids are.
constexpr const char* kCleanupStep =
    "SELECT MAX(local_id), MAX(recorded_at < ?4) FROM (SELECT local_id, recorded_at "
    "FROM activity_log WHERE local_id >= ?1 AND local_id <= ?2 ORDER BY local_id LIMIT ?3)";
constexpr const char* kDeleteOldInRange =
    "DELETE FROM activity_log WHERE local_id >= ?1 AND local_id <= ?2 AND recorded_at < ?3";

// The session a killed monitor left open. The last session_start is one walk over that kind in
// idx_type_recorded (local_id is the index's last column); what follows it is a range of local_id.
constexpr const char* kLastSessionStart =
    "SELECT MAX(local_id) FROM activity_log WHERE event_type = 'session_start'";
constexpr const char* kSessionEndAfter =
    "SELECT 1 FROM activity_log WHERE event_type = 'session_end' AND local_id > ?1 LIMIT 1";
constexpr const char* kNextMonitoringStart =
    "SELECT local_id, recorded_at FROM activity_log WHERE event_type = 'monitoring_start' "
    "AND local_id > ?1 ORDER BY local_id LIMIT 1";
constexpr const char* kSessionRowsInRange =
    "SELECT local_id, event_uuid, event_type, app_name, bundle_id, window_title, url, "
    "url_domain, duration_seconds, metadata, recorded_at FROM activity_log "
    "WHERE local_id >= ?1 AND local_id < ?2 AND (local_id = ?1 OR event_type IN "
    "('url_change', 'context_snapshot')) ORDER BY local_id";
constexpr const char* kLastRecordedInRange =
    "SELECT MAX(recorded_at) FROM activity_log WHERE local_id >= ?1 AND local_id < ?2";

// The session ends of the window (kind 0) with the session starts (1) and page changes (2)
// from the last session start before it: three ranges of idx_type_recorded, each in the index's
// own order (recorded_at, then the rowid), merged after the read; the lookback is one step into
// the index. A metadata text that is not JSON gives no old page rather than failing the read.
constexpr const char* kSessionEndsBetween =
    "SELECT 0, local_id, app_name, bundle_id, window_title, url, recorded_at, duration_seconds, "
    "NULL FROM activity_log WHERE event_type = 'session_end' AND duration_seconds > 0 "
    "AND recorded_at >= ?1 AND recorded_at <= ?2 "
    "UNION ALL SELECT 1, local_id, app_name, bundle_id, window_title, url, recorded_at, 0.0, "
    "NULL FROM activity_log WHERE event_type = 'session_start' "
    "AND recorded_at >= COALESCE((SELECT MAX(recorded_at) FROM activity_log "
    "WHERE event_type = 'session_start' AND recorded_at < ?1), ?1) AND recorded_at <= ?2 "
    "UNION ALL SELECT 2, local_id, app_name, bundle_id, window_title, url, recorded_at, 0.0, "
    "CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.old_url') END "
    "FROM activity_log WHERE event_type = 'url_change' "
    "AND recorded_at >= COALESCE((SELECT MAX(recorded_at) FROM activity_log "
    "WHERE event_type = 'session_start' AND recorded_at < ?1), ?1) AND recorded_at <= ?2";

constexpr const char* kUsageRowsMark =
    "SELECT COUNT(*), TOTAL(local_id) FROM activity_log "
    "WHERE event_type IN ('session_end', 'session_start', 'url_change') "
    "AND recorded_at >= COALESCE((SELECT MAX(recorded_at) FROM activity_log "
    "WHERE event_type = 'session_start' AND recorded_at < ?1), ?1) AND recorded_at <= ?2";

// Made on first use, not with the schema at open: only the monitor asks for it.
constexpr const char* kUsageWindowTable =
    "CREATE TABLE IF NOT EXISTS usage_window ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), reference_at TEXT NOT NULL)";
constexpr const char* kUsageWindowReference = "SELECT reference_at FROM usage_window WHERE id = 1";
// Another monitor on the same file may set it first: whichever came first stays.
constexpr const char* kSetUsageWindowReference =
    "INSERT OR IGNORE INTO usage_window (id, reference_at) VALUES (1, ?1)";
constexpr const char* kReplaceUsageWindowReference =
    "INSERT OR REPLACE INTO usage_window (id, reference_at) VALUES (1, ?1)";

// ---- values in and out ------------------------------------------------------------------------

[[noreturn]] void throw_sqlite(sqlite3* db, int rc) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw DbError(message != nullptr ? message : "unknown database error", rc);
}

// ---- a damaged file -----------------------------------------------------------------------

// What says the file itself is unreadable, as opposed to a lock, a full disk or a permission.
bool is_damage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// An exclusive flock on a directory, held for the object's life. The companions share no other
// lock that both take before the store exists.
class DirectoryLock final {
 public:
  explicit DirectoryLock(const std::filesystem::path& dir) {
    const std::string name = dir.empty() ? std::string(".") : dir.string();
    fd_.reset(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_.valid()) throw_errno("unable to lock directory " + name);
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      throw_errno("unable to lock directory " + name);  // fd_ closes as the throw leaves
    }
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  [[noreturn]] static void throw_errno(const std::string& what) {
    throw DbError(what + ": " + std::strerror(errno), SQLITE_CANTOPEN);
  }
  base::UniqueFd fd_;  // closing the descriptor releases the lock
};

// rename(2) that fails with EEXIST instead of replacing `to`.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: the check below leaves a window, the best it can do.
#endif
  std::error_code ec;
  if (std::filesystem::symlink_status(to, ec).type() != std::filesystem::file_type::not_found) {
    return EEXIST;
  }
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// "20250301T101500Z": sorts in time order and has no character a file name may not carry.
std::string damaged_stamp(base::UnixMicros now) {
  const std::time_t seconds = static_cast<std::time_t>(now / 1'000'000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// Renames the database and its -wal and -shm files to DB.damaged-STAMP, DB.damaged-STAMP-wal
// and DB.damaged-STAMP-shm, one stamp for the three, so that the set opens as one database
// again for recovery. A stamp that any existing file already carries gets a counter; nothing is
// replaced. The side files go first: a -wal left beside a fresh database would be replayed
// into it. Returns the database's new path; raises DbError (naming `damage`) when a move fails.
std::filesystem::path move_damaged_aside(const std::filesystem::path& db, base::UnixMicros now,
                                         const std::string& damage) {
  const std::string stamp = damaged_stamp(now);
  const char* const suffixes[] = {"-wal", "-shm", ""};
  for (int attempt = 0;; ++attempt) {
    const std::string target_base =
        db.string() + ".damaged-" + stamp + (attempt == 0 ? "" : "-" + std::to_string(attempt));
    bool taken = false;
    for (const char* suffix : suffixes) {
      std::error_code ec;
      const auto status = std::filesystem::symlink_status(target_base + suffix, ec);
      taken = taken || status.type() != std::filesystem::file_type::not_found;
    }
    if (taken) continue;
    bool collided = false;
    for (const char* suffix : suffixes) {
      const std::string from = db.string() + suffix;
      const int error = rename_no_replace(from, target_base + suffix);
      if (error == 0 || (error == ENOENT && *suffix != '\0')) continue;
      if (error == EEXIST) {
        collided = true;  // made meanwhile by someone else: the next counter for the rest
        break;
      }
      throw DbError("database " + db.string() + " is damaged (" + damage +
                        ") and could not be moved aside: " + from + ": " + std::strerror(error),
                    SQLITE_CORRUPT);
    }
    if (!collided) return target_base;
  }
}

// Text as bound: valid UTF-8 is bound as it is, anything else repaired first, so every stored
// text column is readable by the JSON writer of the upload.
class CleanText {
 public:
  explicit CleanText(std::string_view text) : view_(text) {
    if (!base::utf8::is_valid(text)) {
      fixed_ = base::utf8::repair(text);
      view_ = fixed_;
    }
  }
  CleanText(const CleanText&) = delete;
  CleanText& operator=(const CleanText&) = delete;
  std::string_view view() const { return view_; }

 private:
  std::string fixed_;
  std::string_view view_;
};

std::string clean(std::string_view text) {
  return base::utf8::is_valid(text) ? std::string(text) : base::utf8::repair(text);
}

std::string write_json_column(const base::json::Value& value, std::string_view what) {
  try {
    return base::json::write(value, base::json::Layout::kSpaced);
  } catch (const base::json::JsonError& e) {
    throw DbError(std::string(what) + " cannot be stored as JSON: " + e.what());
  }
}

// The busy handler of an open's schema work: it waits while another connection holds the write
// lock, since that connection may be building an index over millions of rows. The first call
// logs the wait, and so does every SCHEMA_WAIT_LOG_SECONDS of it. It gives up (SQLite then
// reports the lock) when a stop is requested or after SCHEMA_WAIT_LIMIT_SECONDS. Time is the
// store's steady clock. While the object lives it is the connection's busy handler; the busy
// time-out `restore_ms` takes its place again when the object goes.
class SchemaWait final {
 public:
  SchemaWait(sqlite3* db, const std::filesystem::path& path, int restore_ms,
             const base::Clock& clock, const base::StopToken& stop)
      : db_(db), path_(path), restore_ms_(restore_ms), clock_(clock), stop_(stop) {
    sqlite3_busy_handler(db_, &SchemaWait::on_busy, this);
  }
  ~SchemaWait() { sqlite3_busy_timeout(db_, restore_ms_); }
  SchemaWait(const SchemaWait&) = delete;
  SchemaWait& operator=(const SchemaWait&) = delete;

  // Logs how long the wait took, when there was one.
  void log_end() const {
    if (!started_) return;
    logger().info("Database " + path_.string() +
                  ": the other connection's schema work ended after " + seconds_text(elapsed()) +
                  " s of waiting");
  }

  // After the lock was not taken: a stop during the wait raises base::Interrupted; a wait that
  // ran out is logged (the caller raises SQLite's "database is locked").
  void after_failure() const {
    if (stopped_) throw base::Interrupted{stop_.stop_signal()};
    if (gave_up_) {
      logger().error("Database " + path_.string() +
                     " is still locked by another connection after " + seconds_text(elapsed()) +
                     " s; giving up the wait for its schema work");
    }
  }

 private:
  static std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
  }
  double elapsed() const { return started_ ? clock_.steady_seconds() - *started_ : 0.0; }

  static int on_busy(void* self, int count) {
    auto& wait = *static_cast<SchemaWait*>(self);
    // Nothing may be thrown through SQLite: the verdict is kept for after_failure().
    if (wait.stop_.stop_requested()) {
      wait.stopped_ = true;
      return 0;
    }
    if (!wait.started_) {
      wait.started_ = wait.clock_.steady_seconds();
      wait.last_log_ = *wait.started_;
      logger().info("Database " + wait.path_.string() +
                    " is locked by another connection, which may be upgrading its schema; "
                    "waiting for it to finish");
    }
    const double now = wait.clock_.steady_seconds();
    if (now - *wait.started_ >= SCHEMA_WAIT_LIMIT_SECONDS) {
      wait.gave_up_ = true;
      return 0;
    }
    if (now - wait.last_log_ >= SCHEMA_WAIT_LOG_SECONDS) {
      wait.last_log_ = now;
      logger().info("Database " + wait.path_.string() + " is still locked by another connection (" +
                    seconds_text(now - *wait.started_) + " s); waiting for its schema work");
    }
    // Short steps first, as SQLite's own handler takes them, then a tenth of a second; the stop
    // is seen within one step.
    static constexpr int kStepsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50};
    const int step = count < static_cast<int>(std::size(kStepsMs))
                         ? kStepsMs[static_cast<std::size_t>(count)]
                         : 100;
    sqlite3_sleep(step);
    return 1;
  }

  sqlite3* db_;
  const std::filesystem::path& path_;
  int restore_ms_;
  const base::Clock& clock_;
  const base::StopToken& stop_;
  std::optional<double> started_;
  double last_log_ = 0.0;
  bool stopped_ = false;
  bool gave_up_ = false;
};

}  // namespace

// A cached prepared statement in use: bindings and step results for one operation. Resetting
// on scope exit ends the statement's read of the file, so no snapshot outlives the call.
class LocalActivityDB::Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // The text must stay alive until the statement is done (SQLITE_STATIC).
  void bind_text(int index, std::string_view text) {
    check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
  }
  void bind_int64(int index, std::int64_t value) { check(sqlite3_bind_int64(stmt_, index, value)); }
  void bind_double(int index, double value) { check(sqlite3_bind_double(stmt_, index, value)); }

  // True while there is a row; false when done.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw_sqlite(db_, rc);
  }
  void run() {
    while (step()) {
    }
  }

  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  double real(int col) const { return sqlite3_column_double(stmt_, col); }
  std::string_view raw_text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p != nullptr
               ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
               : std::string_view();
  }
  std::string text(int col) const { return clean(raw_text(col)); }
  std::optional<std::string> opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw_sqlite(db_, rc);
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// ---- uuid7 ------------------------------------------------------------------------------------

RandomSource& os_random() {
  static OsRandom instance;
  return instance;
}

std::string uuid7_with(base::UnixMicros now, const Uuid7Bytes& b) {
  // Times before the epoch have no 48-bit millisecond form; they sort first.
  const std::uint64_t ms =
      (now > 0 ? static_cast<std::uint64_t>(now / 1000) : 0) & ((std::uint64_t{1} << 48) - 1);
  const std::uint64_t rand_a = ((std::uint64_t{b[0]} << 8) | b[1]) & 0x0FFF;
  std::uint64_t rand_b = 0;
  for (std::size_t k = 2; k < b.size(); ++k) rand_b = (rand_b << 8) | b[k];
  rand_b &= (std::uint64_t{1} << 62) - 1;
  const std::uint64_t hi = (ms << 16) | (std::uint64_t{0x7} << 12) | rand_a;
  const std::uint64_t lo = (std::uint64_t{0b10} << 62) | rand_b;

  char hex[33];
  std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(hi),
                static_cast<unsigned long long>(lo));
  std::string out;
  out.reserve(36);
  out.append(hex, 8).append(1, '-').append(hex + 8, 4).append(1, '-').append(hex + 12, 4);
  out.append(1, '-').append(hex + 16, 4).append(1, '-').append(hex + 20, 12);
  return out;
}

namespace {
Uuid7Bytes random_bytes(RandomSource& source) {
  Uuid7Bytes bytes{};
  source.fill(bytes);
  return bytes;
}
}  // namespace

std::string uuid7() {
  return uuid7_with(base::system_clock().now_utc(), random_bytes(os_random()));
}

std::string uuid7_from_timestamp(std::string_view text) {
  const auto when = parse_iso_timestamp(text);
  return uuid7_with(when ? *when : base::system_clock().now_utc(), random_bytes(os_random()));
}

std::optional<base::UnixMicros> parse_iso_timestamp(std::string_view text) {
  IsoReader in(text);
  int year = 0, month = 0, day = 0;
  if (!in.digits(4, year) || !in.take('-') || !in.digits(2, month) || !in.take('-') ||
      !in.digits(2, day)) {
    return std::nullopt;
  }
  int hour = 0, minute = 0, second = 0, micros = 0;
  if (in.take('T') || in.take(' ')) {
    if (!in.digits(2, hour) || !in.take(':') || !in.digits(2, minute)) return std::nullopt;
    if (in.take(':')) {
      if (!in.digits(2, second)) return std::nullopt;
      if (in.take('.') && !in.fraction(micros)) return std::nullopt;
    }
  }
  std::optional<int> offset_minutes;
  if (in.take('Z')) {
    offset_minutes = 0;
  } else {
    const bool plus = in.take('+');
    if (plus || in.take('-')) {
      int oh = 0, om = 0;
      if (!in.digits(2, oh) || !in.take(':') || !in.digits(2, om) || oh > 23 || om > 59) {
        return std::nullopt;
      }
      offset_minutes = (plus ? 1 : -1) * (oh * 60 + om);
    }
  }
  if (!in.at_end() || year < 1 || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }

  std::int64_t seconds = 0;
  if (offset_minutes) {
    seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
              static_cast<std::int64_t>(*offset_minutes) * 60;
  } else {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;  // let the zone rules decide summer time
    seconds = static_cast<std::int64_t>(std::mktime(&tm));
  }
  return seconds * 1'000'000 + micros;
}

// ---- EventRow ---------------------------------------------------------------------------------

base::json::Value EventRow::to_json() const {
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? base::json::Value(*v) : base::json::Value(nullptr);
  };
  base::json::Value out = base::json::Value::object();
  out["local_id"] = local_id;
  out["event_uuid"] = text_or_null(event_uuid);
  out["event_type"] = event_type;
  out["app_name"] = app_name;
  out["bundle_id"] = text_or_null(bundle_id);
  out["window_title"] = text_or_null(window_title);
  out["url"] = text_or_null(url);
  out["url_domain"] = text_or_null(url_domain);
  out["duration_seconds"] =
      duration_seconds ? base::json::Value(*duration_seconds) : base::json::Value(nullptr);
  out["metadata"] = metadata.is_object() ? metadata : base::json::Value::object();
  out["recorded_at"] = recorded_at;
  return out;
}

// ---- LocalActivityDB --------------------------------------------------------------------------

LocalActivityDB::LocalActivityDB(std::filesystem::path db_path, const base::Clock& clock,
                                 RandomSource* random, int busy_timeout_ms, OpenCheck check,
                                 const base::StopToken* stop)
    : db_path_(std::move(db_path)),
      clock_(clock),
      random_(random ? *random : os_random()),
      stop_(stop != nullptr ? *stop : base::process_stop_token()) {
  std::lock_guard<std::mutex> lock(mu_);
  open_locked(busy_timeout_ms, check);
}

LocalActivityDB::~LocalActivityDB() {
  std::lock_guard<std::mutex> lock(mu_);
  close_locked();
}

void LocalActivityDB::open_locked(int busy_timeout_ms, OpenCheck check) {
  prepare_file();
  std::string damage;
  if (open_checked(busy_timeout_ms, check, damage)) return;

  // The other companion may find the same damage at the same moment: the move and the fresh
  // file are made under a lock on the directory, and whoever comes second finds the fresh file.
  const DirectoryLock lock(db_path_.parent_path());
  if (open_checked(busy_timeout_ms, check, damage)) return;
  const std::filesystem::path moved = move_damaged_aside(db_path_, clock_.now_utc(), damage);
  logger().error("Database " + db_path_.string() + " is damaged (" + damage +
                 "); moved it aside to " + moved.string() + " and started a fresh store");
  prepare_file();
  if (!open_checked(busy_timeout_ms, check, damage)) {
    throw DbError("fresh database " + db_path_.string() + " is damaged too: " + damage,
                  SQLITE_CORRUPT);
  }
}

void LocalActivityDB::prepare_file() {
  try {
    const auto parent = db_path_.parent_path();
    if (!parent.empty()) base::create_directories(parent, base::kPrivateDirMode);
    // Created private before SQLite sees it: SQLite gives -wal and -shm the database's mode.
    base::touch_private(db_path_, base::kPrivateFileMode);
  } catch (const std::exception& e) {
    throw DbError(std::string("unable to open database file: ") + e.what(), SQLITE_CANTOPEN);
  }
}

bool LocalActivityDB::open_checked(int busy_timeout_ms, OpenCheck check, std::string& damage) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(db_path_.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw DbError(message, rc);
  }
  db_ = db;
  try {
    sqlite3_busy_timeout(db_, busy_timeout_ms);
    // Read-only, and before anything writes to the file: a damaged file stays as it was found.
    if (check == OpenCheck::kWholeFile) check_integrity();
    set_durability();
    init_schema(busy_timeout_ms);
    remember_file_id();
    return true;
  } catch (const DbError& e) {
    if (!is_damage(e.code())) {
      close_locked();
      throw;
    }
    damage = e.what();
    // The last connection to close checkpoints the WAL and then deletes the -wal and -shm files
    // by their names; once the file is moved aside, those names may be the fresh store's.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    close_locked();
    return false;
  } catch (...) {
    close_locked();
    throw;
  }
}

void LocalActivityDB::check_integrity() {
  // The whole file is read (one to three seconds on a store of 5 million rows), so a damaged
  // page is found here, where the file can still be set aside, rather than by some later
  // append or upload that would fail on it for ever.
  const std::string verdict = query_text("PRAGMA quick_check(1)");
  if (verdict != "ok")
    throw DbError("database disk image is malformed: " + verdict, SQLITE_CORRUPT);
}

void LocalActivityDB::set_durability() {
  // The pragma answers with the mode in force, which stays the old one when WAL cannot be used.
  const std::string mode = query_text("PRAGMA journal_mode=WAL");
  if (mode != "wal") {
    logger().warning("Database " + db_path_.string() + " is in journal mode " +
                     (mode.empty() ? "unknown" : mode) +
                     ", not WAL: the companions may wait on each other's writes");
  }
  // FULL: in WAL mode, NORMAL syncs only at checkpoints, so a power cut could take the last
  // commits with it, rows the receiver has already answered 200 for. The store takes a row
  // every few seconds, so one sync per commit costs nothing that matters. The default varies
  // with how SQLite was built, so it is set here either way.
  exec("PRAGMA synchronous=FULL");
  // The flush that reaches the medium itself (F_FULLFSYNC) where the platform has it; SQLite
  // ignores the setting elsewhere.
  exec("PRAGMA fullfsync=ON");
  // Without a limit the write-ahead log keeps the size of its largest burst for good: behind a
  // long outside reader it grows by hundreds of megabytes and never gives them back. With one,
  // the next reset after a full checkpoint cuts it back to this size.
  exec(("PRAGMA journal_size_limit=" + std::to_string(WAL_SIZE_LIMIT_BYTES)).c_str());
}

std::string LocalActivityDB::query_text(const char* sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr);
  if (rc != SQLITE_OK) throw_sqlite(db_, rc);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  rc = sqlite3_step(raw);
  if (rc == SQLITE_DONE) return {};
  if (rc != SQLITE_ROW) throw_sqlite(db_, rc);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  return text != nullptr ? std::string(text) : std::string();
}

bool LocalActivityDB::schema_complete() { return query_text(kSchemaComplete) == "1"; }

void LocalActivityDB::init_schema(int busy_timeout_ms) {
  // The usual open, of a file this version made or has upgraded, writes nothing here: it never
  // waits on the other companion's writes and never holds up its first append.
  if (schema_complete()) return;

  {
    SchemaWait wait(db_, db_path_, busy_timeout_ms, clock_, stop_);
    try {
      exec("BEGIN IMMEDIATE");
    } catch (const DbError&) {
      wait.after_failure();
      throw;
    }
    wait.log_end();
  }
  try {
    // Under the write lock, on the file as the other opener may just have left it.
    if (!schema_complete()) {
      exec(kSchemaSql);
      // A file made before event_uuid existed: rows kept NULL there are uploaded with a null.
      if (query_text(kHasEventUuid) != "1") {
        exec("ALTER TABLE activity_log ADD COLUMN event_uuid TEXT");
      }
    }
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void LocalActivityDB::exec(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_sqlite(db_, rc);
}

sqlite3* LocalActivityDB::require_open() const {
  if (db_ == nullptr) throw DbError("Cannot operate on a closed database.", SQLITE_MISUSE);
  return db_;
}

sqlite3_stmt* LocalActivityDB::cached(const char* sql) {
  require_open();
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) throw_sqlite(db_, rc);
  stmts_.emplace(sql, stmt);
  return stmt;
}

void LocalActivityDB::close_locked() noexcept {
  for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
  stmts_.clear();
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void LocalActivityDB::close() {
  std::lock_guard<std::mutex> lock(mu_);
  close_locked();
}

std::string LocalActivityDB::now_iso() const { return base::iso_utc(clock_.now_utc()); }

std::int64_t LocalActivityDB::append_event(const NewEvent& event) {
  // Everything that can refuse the event is decided before the row is written.
  std::string metadata_text = "{}";
  if (event.metadata && !event.metadata->is_null()) {
    if (!event.metadata->is_object()) throw DbError("metadata must be a JSON object");
    if (!event.metadata->empty()) metadata_text = write_json_column(*event.metadata, "metadata");
  }
  if (!std::isfinite(event.duration_seconds)) {
    throw DbError("duration_seconds must be a finite number");
  }
  const CleanText event_type(event.event_type), app_name(event.app_name),
      bundle_id(event.bundle_id), window_title(event.window_title), url(event.url),
      url_domain(event.url_domain);
  std::optional<std::string> given_at;
  if (event.recorded_at) given_at = clean(*event.recorded_at);

  std::lock_guard<std::mutex> lock(mu_);
  require_open();
  Uuid7Bytes bytes{};
  try {
    random_.fill(bytes);
  } catch (const std::exception& e) {
    throw DbError(std::string("no random source for event_uuid: ") + e.what());
  }
  // One reading of the clock, taken in write order, for the identifier and the default time.
  const base::UnixMicros now = clock_.now_utc();
  const std::string uuid = uuid7_with(now, bytes);
  const std::string recorded_at = given_at ? *given_at : base::iso_utc(now);

  Statement st(db_, cached(kInsertEvent));
  st.bind_text(1, uuid);
  st.bind_text(2, event_type.view());
  st.bind_text(3, app_name.view());
  st.bind_text(4, bundle_id.view());
  st.bind_text(5, window_title.view());
  st.bind_text(6, url.view());
  st.bind_text(7, url_domain.view());
  st.bind_double(8, event.duration_seconds);
  st.bind_text(9, metadata_text);
  st.bind_text(10, recorded_at);
  st.run();
  return sqlite3_last_insert_rowid(db_);
}

std::vector<EventRow> LocalActivityDB::get_unsynced_batch(int batch_size) {
  std::vector<EventRow> rows;
  visit_unsynced_batch(batch_size, [&rows](EventRow& row) {
    rows.push_back(std::move(row));
    return true;
  });
  return rows;
}

// One row of a statement that selects local_id, event_uuid, event_type, app_name, bundle_id,
// window_title, url, url_domain, duration_seconds, metadata and recorded_at, in that order. A
// duration that is not finite reads as none and metadata that is not an object as empty; with
// `warn` each is logged.
EventRow LocalActivityDB::event_row_from(Statement& st, bool warn) {
  EventRow row;
  row.local_id = st.int64(0);
  row.event_uuid = st.opt_text(1);
  row.event_type = st.text(2);
  row.app_name = st.text(3);
  row.bundle_id = st.opt_text(4);
  row.window_title = st.opt_text(5);
  row.url = st.opt_text(6);
  row.url_domain = st.opt_text(7);
  if (!st.is_null(8)) {
    const double duration = st.real(8);
    if (std::isfinite(duration)) {
      row.duration_seconds = duration;
    } else if (warn) {
      logger().warning("Row " + std::to_string(row.local_id) +
                       " has a duration that is not a finite number; it is sent as null");
    }
  }
  const std::string_view metadata = st.raw_text(9);
  if (!metadata.empty()) {
    auto parsed = base::json::parse(clean(metadata));
    if (parsed && parsed->is_object()) {
      row.metadata = std::move(*parsed);
    } else if (warn) {
      logger().warning("Row " + std::to_string(row.local_id) +
                       " has metadata that is not a JSON object; it is sent with empty "
                       "metadata");
    }
  }
  row.recorded_at = st.text(10);
  return row;
}

void LocalActivityDB::visit_unsynced_batch(int batch_size,
                                           const std::function<bool(EventRow&)>& visit) {
  if (batch_size <= 0) return;  // SQLite reads LIMIT -1 as no limit at all
  std::lock_guard<std::mutex> lock(mu_);
  Statement st(db_, cached(kUnsyncedBatch));
  st.bind_int64(1, batch_size);
  while (st.step()) {
    EventRow row = event_row_from(st, true);
    if (!visit(row)) return;
  }
}

long long LocalActivityDB::mark_synced(std::int64_t up_to_local_id) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement st(db_, cached(kMarkSynced));
  st.bind_int64(1, up_to_local_id);
  st.run();
  return sqlite3_changes64(db_);
}

long long LocalActivityDB::get_unsynced_count() {
  std::lock_guard<std::mutex> lock(mu_);
  Statement st(db_, cached(kUnsyncedCount));
  return st.step() ? st.int64(0) : 0;
}

long long LocalActivityDB::get_total_count() {
  std::lock_guard<std::mutex> lock(mu_);
  Statement st(db_, cached(kTotalCount));
  return st.step() ? st.int64(0) : 0;
}

CaptureCounts LocalActivityDB::browser_capture_counts(long long at_most) {
  const std::string now = now_iso();
  std::lock_guard<std::mutex> lock(mu_);
  CaptureCounts counts;
  std::optional<std::string> last_raw;  // as stored, for the comparison below
  {
    Statement st(db_, cached(kLastExtensionAt));
    for (std::size_t k = 0; k < EXTENSION_EVENT_TYPES.size(); ++k) {
      st.bind_text(static_cast<int>(k + 1), EXTENSION_EVENT_TYPES[k]);
    }
    st.bind_text(3, now);
    if (st.step() && !st.is_null(0)) last_raw = std::string(st.raw_text(0));
  }
  Statement st(db_, cached(last_raw ? kBrowserSessionsSince : kBrowserSessionsAll));
  for (std::size_t k = 0; k < EXTENSION_BROWSER_APP_NAMES.size(); ++k) {
    st.bind_text(static_cast<int>(k + 1), EXTENSION_BROWSER_APP_NAMES[k]);
  }
  if (last_raw) {
    st.bind_text(7, *last_raw);
    st.bind_text(8, now);
  } else {
    st.bind_text(7, now);
  }
  st.bind_int64(9, at_most < 0 ? -1 : at_most);
  counts.browser_sessions_since = st.step() ? st.int64(0) : 0;
  if (last_raw) {
    counts.ever_delivered = true;
    counts.last_extension_at = clean(*last_raw);
  }
  return counts;
}

void LocalActivityDB::cache_settings(const base::json::Value& settings,
                                     const base::json::Value& rules) {
  if (!settings.is_object()) throw DbError("settings must be a JSON object");
  if (!rules.is_array()) throw DbError("rules must be a JSON list");
  const std::string settings_text = write_json_column(settings, "settings");
  const std::string rules_text = write_json_column(rules, "rules");
  const std::string fetched_at = now_iso();

  std::lock_guard<std::mutex> lock(mu_);
  Statement st(db_, cached(kCacheSettings));
  st.bind_text(1, settings_text);
  st.bind_text(2, rules_text);
  st.bind_text(3, fetched_at);
  st.run();
}

std::optional<CachedSettings> LocalActivityDB::get_cached_settings() {
  std::string settings_text, rules_text;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Statement st(db_, cached(kCachedSettings));
    if (!st.step()) return std::nullopt;
    settings_text = st.text(0);
    rules_text = st.text(1);
  }
  // A cache row another tool damaged must not keep the monitor from starting: it reads as the
  // empty cache until the next checkpoint replaces it.
  CachedSettings out;
  if (auto s = base::json::parse(settings_text); s && s->is_object()) {
    out.settings = std::move(*s);
  } else {
    logger().warning("settings_cache holds settings that are not a JSON object; using {}");
  }
  if (auto r = base::json::parse(rules_text); r && r->is_array()) {
    out.rules = std::move(*r);
  } else {
    logger().warning("settings_cache holds rules that are not a JSON list; using []");
  }
  return out;
}

SyncState LocalActivityDB::get_sync_state() {
  std::lock_guard<std::mutex> lock(mu_);
  Statement st(db_, cached(kSyncState));
  SyncState state;
  if (!st.step()) return state;
  state.id = st.int64(0);
  state.last_synced_local_id = st.int64(1);
  state.last_sync_at = st.opt_text(2);
  state.device_id = st.opt_text(3);
  state.api_key = st.opt_text(4);
  return state;
}

void LocalActivityDB::update_sync_state(std::int64_t last_synced_local_id) {
  const std::string now = now_iso();
  std::lock_guard<std::mutex> lock(mu_);
  Statement st(db_, cached(kUpdateSyncState));
  st.bind_int64(1, last_synced_local_id);
  st.bind_text(2, now);
  st.run();
}

long long LocalActivityDB::cleanup_old_records(int days) {
  if (days < 0) throw DbError("days must not be negative");
  const base::UnixMicros now = clock_.now_utc();
  // A cut-off before the epoch is older than anything the system writes; skipping it also keeps
  // years of fewer than four digits out of the text comparison.
  if (static_cast<std::int64_t>(days) > now / kMicrosPerDay) return 0;
  const std::string cutoff =
      base::sqlite_datetime_utc(now - static_cast<std::int64_t>(days) * kMicrosPerDay);
  std::int64_t first = 0, last = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Statement st(db_, cached(kLocalIdRange));
    if (!st.step() || st.is_null(0)) return 0;
    first = st.int64(0);
    last = st.int64(1);
  }
  // One statement over a backlog of millions of rows held the write lock for seconds, and every
  // other writer (the monitor's start, the receiver's reports) failed at its busy time-out
  // meanwhile. Each step takes the next `span` rows that exist, so its work is bounded whatever
  // the cut-off matches and however far apart the ids lie (a store whose ids jump by 2^62 costs
  // what its rows cost); the span grows or shrinks towards the hold target as the machine
  // allows. Rows appended during the clean-up are newer than the cut-off and lie above `last`.
  constexpr std::int64_t kMinSpan = 256, kMaxSpan = 1 << 20;
  std::int64_t span = 4096;
  long long deleted = 0;
  for (std::int64_t from = first;;) {
    const double began = clock_.steady_seconds();
    const CleanupStep step = cleanup_step(cutoff, from, last, span);
    const double held = clock_.steady_seconds() - began;
    deleted += step.deleted;
    if (!step.upto || *step.upto >= last) break;
    from = *step.upto + 1;
    if (held > CLEANUP_HOLD_TARGET_SECONDS) {
      span = std::max(kMinSpan, span / 2);
    } else if (held < CLEANUP_HOLD_TARGET_SECONDS / 4) {
      span = std::min(kMaxSpan, span * 2);
    }
    // A pause only after a write: steps over new rows only are read without the write lock,
    // and a pause after them would only slow the walk. A stop is seen after every step.
    const bool stopped =
        step.deleted > 0 ? stop_.wait_for(CLEANUP_PAUSE_SECONDS) : stop_.stop_requested();
    if (stopped) stop_.throw_if_stopped();
  }
  return deleted;
}

LocalActivityDB::CleanupStep LocalActivityDB::cleanup_step(const std::string& cutoff,
                                                           std::int64_t from, std::int64_t last,
                                                           std::int64_t span) {
  std::lock_guard<std::mutex> lock(mu_);
  require_open();
  CleanupStep step;
  {
    // The read takes no write lock: a step without old rows costs the other writers nothing.
    Statement probe(db_, cached(kCleanupStep));
    probe.bind_int64(1, from);
    probe.bind_int64(2, last);
    probe.bind_int64(3, span);
    probe.bind_text(4, cutoff);
    if (!probe.step() || probe.is_null(0)) return step;
    step.upto = probe.int64(0);
    if (probe.int64(1) == 0) return step;
  }
  exec("BEGIN IMMEDIATE");
  try {
    Statement st(db_, cached(kDeleteOldInRange));
    st.bind_int64(1, from);
    st.bind_int64(2, *step.upto);
    st.bind_text(3, cutoff);
    st.run();
    step.deleted = sqlite3_changes64(db_);
    exec("COMMIT");
    return step;
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::optional<SessionLeftOpen> LocalActivityDB::session_left_open() {
  std::lock_guard<std::mutex> lock(mu_);
  require_open();
  std::int64_t start_id = 0;
  {
    Statement st(db_, cached(kLastSessionStart));
    if (!st.step() || st.is_null(0)) return std::nullopt;
    start_id = st.int64(0);
  }
  {
    Statement st(db_, cached(kSessionEndAfter));
    st.bind_int64(1, start_id);
    if (st.step()) return std::nullopt;
  }
  SessionLeftOpen left;
  std::int64_t bound = std::numeric_limits<std::int64_t>::max();
  {
    Statement st(db_, cached(kNextMonitoringStart));
    st.bind_int64(1, start_id);
    if (st.step()) {
      bound = st.int64(0);
      left.next_monitoring_start_at = st.text(1);
    }
  }
  {
    Statement st(db_, cached(kSessionRowsInRange));
    st.bind_int64(1, start_id);
    st.bind_int64(2, bound);
    bool first = true;
    while (st.step()) {
      EventRow row = event_row_from(st, false);
      if (first) {
        left.start = std::move(row);
        first = false;
      } else {
        left.updates.push_back(std::move(row));
      }
    }
    if (first) return std::nullopt;  // the row went between the reads
  }
  {
    Statement st(db_, cached(kLastRecordedInRange));
    st.bind_int64(1, start_id);
    st.bind_int64(2, bound);
    left.last_row_at = st.step() && !st.is_null(0) ? st.text(0) : left.start.recorded_at;
  }
  return left;
}

void LocalActivityDB::remember_file_id() {
  struct stat info {};
  if (::stat(db_path_.c_str(), &info) == 0) {
    file_id_ = std::make_pair(static_cast<std::uint64_t>(info.st_dev),
                              static_cast<std::uint64_t>(info.st_ino));
  } else {
    file_id_.reset();
  }
}

bool LocalActivityDB::file_replaced() const {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> opened;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (db_ == nullptr) return false;
    opened = file_id_;
  }
  if (!opened) return false;
  struct stat info {};
  if (::stat(db_path_.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR;
  return static_cast<std::uint64_t>(info.st_dev) != opened->first ||
         static_cast<std::uint64_t>(info.st_ino) != opened->second;
}

bool DbError::busy() const {
  const int primary = code_ & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

void LocalActivityDB::session_end_rows_between(
    const std::string& since_iso, const std::string& until_iso,
    const std::function<void(const SessionEndRow&)>& visit) {
  struct ReadRow {
    int kind = 0;  // 0 session_end, 1 session_start, 2 url_change
    std::int64_t local_id = 0;
    SessionEndRow end;  // the texts of every kind; a page change's old page in `old_url`
    std::string old_url;
  };
  std::vector<ReadRow> read;
  std::optional<DbError> failure;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Statement st(db_, cached(kSessionEndsBetween));
    st.bind_text(1, since_iso);
    st.bind_text(2, until_iso);
    const auto text_or_empty = [&st](int col) {
      return st.is_null(col) ? std::string() : st.text(col);
    };
    try {
      while (st.step()) {
        read.push_back(ReadRow{.kind = static_cast<int>(st.int64(0)),
                               .local_id = st.int64(1),
                               .end = SessionEndRow{.app_name = st.text(2),
                                                    .bundle_id = text_or_empty(3),
                                                    .window_title = text_or_empty(4),
                                                    .url = text_or_empty(5),
                                                    .recorded_at = std::string(st.raw_text(6)),
                                                    .duration_seconds = st.real(7),
                                                    .start = std::nullopt,
                                                    .page_changes = {}},
                               .old_url = text_or_empty(8)});
      }
    } catch (const DbError& e) {
      failure = e;
    }
  }
  // Each kind comes in the index's order; the three runs are put in one order by their places
  // alone, so no row's texts move.
  std::vector<std::size_t> order(read.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  const auto before = [&read](std::size_t a, std::size_t b) {
    const int by_time = read[a].end.recorded_at.compare(read[b].end.recorded_at);
    return by_time != 0 ? by_time < 0 : read[a].local_id < read[b].local_id;
  };
  if (!std::is_sorted(order.begin(), order.end(), before)) {
    std::sort(order.begin(), order.end(), before);
  }
  // Sessions follow one another: the rows after a session_start, up to the next session_end of
  // its bundle id, are that session's. A killed monitor's session, closed later by a row written
  // for it, is read the same way.
  std::optional<ReadRow> start;
  std::vector<ReadRow> changes;
  const auto page_of = [](ReadRow& row) {
    return PageRow{.recorded_at = std::move(row.end.recorded_at),
                   .url = std::move(row.end.url),
                   .window_title = std::move(row.end.window_title),
                   .old_url = std::move(row.old_url)};
  };
  for (const std::size_t k : order) {
    ReadRow& row = read[k];
    if (row.kind == 1) {
      start = std::move(row);
      changes.clear();
    } else if (row.kind == 2) {
      changes.push_back(std::move(row));
    } else {
      SessionEndRow& end = row.end;
      if (start && start->end.bundle_id == end.bundle_id) end.start = page_of(*start);
      for (ReadRow& change : changes) {
        if (change.end.bundle_id == end.bundle_id) end.page_changes.push_back(page_of(change));
      }
      start.reset();
      changes.clear();
      visit(end);
    }
  }
  if (failure) throw *failure;
}

UsageRowsMark LocalActivityDB::usage_rows_mark(const std::string& since_iso,
                                               const std::string& until_iso) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement st(db_, cached(kUsageRowsMark));
  st.bind_text(1, since_iso);
  st.bind_text(2, until_iso);
  UsageRowsMark mark;
  if (st.step()) mark = UsageRowsMark{.rows = st.int64(0), .local_id_total = st.real(1)};
  return mark;
}

base::UnixMicros LocalActivityDB::usage_window_reference(base::UnixMicros if_unset) {
  const std::string if_unset_text = base::iso_utc(if_unset);
  std::lock_guard<std::mutex> lock(mu_);
  require_open();
  exec(kUsageWindowTable);
  const auto read = [&]() -> std::optional<std::string> {
    Statement st(db_, cached(kUsageWindowReference));
    if (!st.step()) return std::nullopt;
    return std::string(st.raw_text(0));
  };
  std::optional<std::string> stored = read();
  if (!stored) {
    Statement st(db_, cached(kSetUsageWindowReference));
    st.bind_text(1, if_unset_text);
    st.run();
    stored = read();
  }
  if (stored) {
    if (auto at = parse_iso_timestamp(*stored)) return *at;
  }
  logger().warning("The usage window's reference in " + db_path_.string() +
                   " cannot be read; counting windows from " + if_unset_text);
  Statement st(db_, cached(kReplaceUsageWindowReference));
  st.bind_text(1, if_unset_text);
  st.run();
  return if_unset;
}

}  // namespace corvane
