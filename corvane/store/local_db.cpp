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
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "corvane/store/browser_health.h"

namespace corvane {
namespace {

constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;

const base::log::Logger& local_db_logger() {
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
CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id TEXT NOT NULL,
  bundle_id TEXT NOT NULL,
  app_name TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  beat_at INTEGER NOT NULL,
  beat_offset_seconds REAL NOT NULL,
  ended_at INTEGER,
  end_reason TEXT,
  duration_seconds REAL,
  recovery TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_sessions_ended ON sessions(ended_at);
CREATE TABLE IF NOT EXISTS session_pages (
  session_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  url TEXT NOT NULL,
  title TEXT NOT NULL,
  offset_seconds REAL NOT NULL,
  seconds REAL,
  PRIMARY KEY (session_id, seq)
) WITHOUT ROWID;
)sql";

// 1 when the file holds every table and index of kSchemaSql and activity_log has event_uuid.
// Names the same objects as kSchemaSql: one added there must be added here.
constexpr const char* kSchemaComplete =
    "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name IN "
    "('activity_log', 'sync_state', 'settings_cache', 'sessions', 'session_pages')) OR "
    "(type = 'index' AND name IN ('idx_unsynced', 'idx_type_recorded', 'idx_sessions_ended', "
    "'idx_session_end_app'))) = 9 AND EXISTS (SELECT 1 FROM "
    "pragma_table_info('activity_log') WHERE name = 'event_uuid')";
constexpr const char* kHasSessions =
    "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sessions')";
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

// The monitor's record of focus sessions.
constexpr const char* kInsertSession =
    "INSERT INTO sessions (run_id, bundle_id, app_name, started_at, beat_at, "
    "beat_offset_seconds, ended_at, end_reason, duration_seconds, recovery) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr const char* kInsertPage =
    "INSERT INTO session_pages (session_id, seq, url, title, offset_seconds, seconds) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// Every write of an open session names it open: one closed meanwhile changes nothing.
constexpr const char* kBeatSession =
    "UPDATE sessions SET beat_at = ?2, beat_offset_seconds = ?3, recovery = ?4 "
    "WHERE id = ?1 AND ended_at IS NULL";
constexpr const char* kEndSession =
    "UPDATE sessions SET ended_at = started_at + ?2, end_reason = ?3, duration_seconds = ?4 "
    "WHERE id = ?1 AND ended_at IS NULL";
constexpr const char* kLastPage =
    "SELECT seq, offset_seconds FROM session_pages WHERE session_id = ?1 "
    "ORDER BY seq DESC LIMIT 1";
constexpr const char* kClosePage =
    "UPDATE session_pages SET seconds = ?3 WHERE session_id = ?1 AND seq = ?2";
constexpr const char* kCloseLastPage =
    "UPDATE session_pages SET seconds = ?3, url = ?4, title = ?5 "
    "WHERE session_id = ?1 AND seq = ?2";
constexpr const char* kEarlierPagesSeconds =
    "SELECT TOTAL(seconds) FROM session_pages WHERE session_id = ?1 AND seq < ?2";
// Both select the columns session_from reads, in its order.
constexpr const char* kOpenSessions =
    "SELECT id, run_id, bundle_id, app_name, started_at, beat_at, beat_offset_seconds, "
    "ended_at, COALESCE(end_reason, ''), COALESCE(duration_seconds, 0.0), recovery "
    "FROM sessions WHERE ended_at IS NULL ORDER BY id";
// One range of idx_sessions_ended; the start bound is a filter on it.
constexpr const char* kEndedSessionsBetween =
    "SELECT id, run_id, bundle_id, app_name, started_at, beat_at, beat_offset_seconds, "
    "ended_at, COALESCE(end_reason, ''), COALESCE(duration_seconds, 0.0), recovery "
    "FROM sessions WHERE ended_at >= ?1 AND started_at <= ?2 ORDER BY ended_at, id";
constexpr const char* kUsageRowsMark =
    "SELECT COUNT(*), TOTAL(id) FROM sessions WHERE ended_at >= ?1 AND started_at <= ?2";
constexpr const char* kSessionPages =
    "SELECT url, title, offset_seconds, seconds FROM session_pages WHERE session_id = ?1 "
    "ORDER BY seq";
// The ended sessions of a store made before the record, each as one whole page.
constexpr const char* kLegacySessionEnds =
    "SELECT app_name, COALESCE(bundle_id, ''), COALESCE(window_title, ''), COALESCE(url, ''), "
    "duration_seconds, recorded_at, CASE WHEN json_valid(metadata) THEN "
    "json_extract(metadata, '$.end_reason') END FROM activity_log "
    "WHERE event_type = 'session_end' AND duration_seconds > 0";
constexpr const char* kDeleteOldSessionPages =
    "DELETE FROM session_pages WHERE session_id IN (SELECT id FROM sessions WHERE ended_at < ?1)";
constexpr const char* kDeleteOldSessions = "DELETE FROM sessions WHERE ended_at < ?1";

// The newest report of the extension's two kinds for the given browser names: each kind walks
// back through idx_type_recorded from the present until a row of those names.
constexpr const char* kLatestPageReport =
    "SELECT local_id, COALESCE(url, ''), COALESCE(window_title, ''), recorded_at FROM ("
    "SELECT * FROM (SELECT local_id, url, window_title, recorded_at FROM activity_log "
    "WHERE event_type = ?1 AND recorded_at <= ?4 AND COALESCE(bundle_id, '') = '' "
    "AND app_name IN (SELECT value FROM json_each(?3)) ORDER BY recorded_at DESC LIMIT 1) "
    "UNION ALL SELECT * FROM (SELECT local_id, url, window_title, recorded_at FROM activity_log "
    "WHERE event_type = ?2 AND recorded_at <= ?4 AND COALESCE(bundle_id, '') = '' "
    "AND app_name IN (SELECT value FROM json_each(?3)) ORDER BY recorded_at DESC LIMIT 1)) "
    "ORDER BY recorded_at DESC, local_id DESC LIMIT 1";
constexpr const char* kLastRecordedUrlAfter =
    "SELECT p.url FROM sessions s JOIN session_pages p ON p.session_id = s.id "
    "WHERE s.bundle_id IN (SELECT value FROM json_each(?1)) "
    "AND (s.ended_at IS NULL OR s.ended_at > ?2) "
    "AND s.started_at + CAST(p.offset_seconds * 1000000 AS INTEGER) > ?2 "
    "ORDER BY s.started_at + CAST(p.offset_seconds * 1000000 AS INTEGER) DESC LIMIT 1";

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

// A row this store appended to a file that was then replaced, read from the old connection, and
// its copy in the new file (same event_uuid, a new local_id, unsynced).
constexpr const char* kCarriedRow =
    "SELECT local_id, event_uuid, event_type, app_name, bundle_id, window_title, url, "
    "url_domain, duration_seconds, metadata, recorded_at FROM activity_log WHERE local_id = ?1";
// A copy of the old file made after the row was written holds it under the same local_id.
constexpr const char* kHoldsCarriedRow =
    "SELECT 1 FROM activity_log WHERE local_id = ?1 AND event_uuid IS ?2";
constexpr const char* kInsertCarriedRow =
    "INSERT INTO activity_log (event_uuid, event_type, app_name, bundle_id, window_title, url, "
    "url_domain, duration_seconds, metadata, recorded_at, is_synced) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0)";

// ---- values in and out ------------------------------------------------------------------------

[[noreturn]] void throw_sqlite(sqlite3* db, int rc) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw DbError(message != nullptr ? message : "unknown database error", rc);
}

// A finite, non-negative number of seconds as whole microseconds.
std::int64_t micros_of(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0.0) return 0;
  return static_cast<std::int64_t>(std::llround(seconds * 1e6));
}

void check_seconds(double seconds, const char* what) {
  if (!std::isfinite(seconds)) throw DbError(std::string(what) + " must be a finite number");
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

// ---- following a replaced file ---------------------------------------------------------------

using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;

FileIdentity identity_of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// True when `path` names exactly the file `id` (none never matches).
bool names_file(const std::string& path, const std::optional<FileIdentity>& id) {
  struct stat info {};
  return id.has_value() && ::stat(path.c_str(), &info) == 0 && identity_of(info) == *id;
}

std::optional<FileIdentity> identity_at(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return identity_of(info);
}

std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// Copies every frame of the connection's write-ahead log into its own database file (by its
// descriptor, wherever that file now is), waiting up to the busy time-out for the other
// connections' transactions. Raises DbError when some frames stay in the log only.
void checkpoint_fully(sqlite3* db) {
  int log_frames = 0, copied = 0;
  const int rc =
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_FULL, &log_frames, &copied);
  if (rc != SQLITE_OK || log_frames != copied) {
    throw DbError(std::string("the old file's write-ahead log could not be copied into it: ") +
                      (rc != SQLITE_OK ? sqlite3_errmsg(db) : "readers still use it"),
                  rc != SQLITE_OK ? rc : SQLITE_BUSY);
  }
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", seconds);
  return text;
}

// Renames the database and its -wal and -shm files to DB.damaged-STAMP, DB.damaged-STAMP-wal
// and DB.damaged-STAMP-shm, one stamp for the three, so that the set opens as one database
// again for recovery. A stamp that any existing file already carries gets a counter; nothing is
// replaced. The side files go first: a -wal left beside a fresh database would be replayed
// into it. Returns the database's new path; raises DbError (naming `damage`) when a move fails.
std::filesystem::path move_damaged_aside(const std::filesystem::path& db, base::UnixMicros now,
                                         const std::string& damage) {
  const std::string stamp = base::file_stamp_utc(now);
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
      const int error = base::rename_no_replace(from, target_base + suffix);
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
    local_db_logger().info("Database " + path_.string() +
                           ": the other connection's schema work ended after " +
                           seconds_text(elapsed()) + " s of waiting");
  }

  // After the lock was not taken: a stop during the wait raises base::Interrupted; a wait that
  // ran out is logged (the caller raises SQLite's "database is locked").
  void after_failure() const {
    if (stopped_) throw base::Interrupted{stop_.stop_signal()};
    if (gave_up_) {
      local_db_logger().error(
          "Database " + path_.string() + " is still locked by another connection after " +
          seconds_text(elapsed()) + " s; giving up the wait for its schema work");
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
      local_db_logger().info("Database " + wait.path_.string() +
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
      local_db_logger().info(
          "Database " + wait.path_.string() + " is still locked by another connection (" +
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
  void bind_null(int index) { check(sqlite3_bind_null(stmt_, index)); }
  void bind_opt_text(int index, const std::optional<std::string>& text) {
    if (text) {
      bind_text(index, *text);
    } else {
      bind_null(index);
    }
  }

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
      stop_(stop != nullptr ? *stop : base::process_stop_token()),
      busy_timeout_ms_(busy_timeout_ms),
      check_(check) {
  std::lock_guard<std::mutex> lock(mu_);
  open_locked(busy_timeout_ms, check);
}

LocalActivityDB::~LocalActivityDB() {
  std::lock_guard<std::mutex> lock(mu_);
  close_following_locked();
}

void LocalActivityDB::open_locked(int busy_timeout_ms, OpenCheck check, bool dir_locked) {
  prepare_file();
  std::string damage;
  if (open_checked(busy_timeout_ms, check, damage)) return;

  // The other companion may find the same damage at the same moment: the move and the fresh
  // file are made under a lock on the directory, and whoever comes second finds the fresh file.
  std::optional<DirectoryLock> lock;
  if (!dir_locked) lock.emplace(db_path_.parent_path());
  if (open_checked(busy_timeout_ms, check, damage)) return;
  const std::filesystem::path moved = move_damaged_aside(db_path_, clock_.now_utc(), damage);
  local_db_logger().error("Database " + db_path_.string() + " is damaged (" + damage +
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
    local_db_logger().warning("Database " + db_path_.string() + " is in journal mode " +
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

void LocalActivityDB::record_legacy_sessions() {
  // A store from before the record: each ended session becomes one whole session of one page,
  // as its session_end row tells it, ending at that row's time. Only the rows there are now
  // are read, so nothing written later can pass for one. Its pages were never written down in
  // a form to trust (a page report could name itself a page change), so none are guessed.
  std::vector<RecordedSession> legacy;
  {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_, kLegacySessionEnds, -1, &raw, nullptr);
    if (rc != SQLITE_OK) throw_sqlite(db_, rc);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(raw, sqlite3_finalize);
    Statement st(db_, raw);
    while (st.step()) {
      const double duration = st.real(4);
      const std::optional<base::UnixMicros> ended = parse_iso_timestamp(st.raw_text(5));
      if (!ended || !std::isfinite(duration) || duration <= 0.0) continue;
      const base::UnixMicros started = *ended - micros_of(duration);
      legacy.push_back(RecordedSession{.run_id = "",
                                       .bundle_id = st.text(1),
                                       .app_name = st.text(0),
                                       .started_at = started,
                                       .beat_at = *ended,
                                       .beat_offset_seconds = duration,
                                       .ended_at = *ended,
                                       .end_reason = st.is_null(6) ? std::string() : st.text(6),
                                       .duration_seconds = duration,
                                       .pages = {RecordedPage{.url = st.text(3),
                                                              .title = st.text(2),
                                                              .offset_seconds = 0.0,
                                                              .seconds = duration}}});
    }
  }
  for (const RecordedSession& s : legacy) {
    // ended_at as the row had it: the start was derived from it, not the other way round.
    insert_session_locked(s);
  }
  if (!legacy.empty()) {
    local_db_logger().info("Database " + db_path_.string() + ": recorded " +
                           std::to_string(legacy.size()) +
                           " sessions of the event log as whole sessions");
  }
}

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
      const bool had_record = query_text(kHasSessions) == "1";
      exec(kSchemaSql);
      // A file made before event_uuid existed: rows kept NULL there are uploaded with a null.
      if (query_text(kHasEventUuid) != "1") {
        exec("ALTER TABLE activity_log ADD COLUMN event_uuid TEXT");
      }
      if (!had_record) record_legacy_sessions();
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
  close_following_locked();
}

void LocalActivityDB::close_following_locked() noexcept {
  if (db_ == nullptr) return;
  try {
    // Rows the path was never seen holding go to the file at the path first.
    if (!unconfirmed_.empty()) follow_locked();
    // SQLite's last close deletes the -wal and -shm at the path by name. Under the lock no other
    // connection opens, switches or sets aside meanwhile, so what is at the path now stays.
    const DirectoryLock dir_lock(db_path_.parent_path());
    struct stat info {};
    const bool gone = ::stat(db_path_.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
    const bool replaced = file_id_ && (gone || identity_of(info) != *file_id_);
    if (!replaced) {
      close_locked();
      return;
    }
    const std::string wal = db_path_.string() + "-wal", shm = db_path_.string() + "-shm";
    const bool wal_here = names_file(wal, wal_id_);
    const bool shm_here = names_file(shm, shm_id_);
    if (wal_here) {
      try {
        checkpoint_fully(db_);
      } catch (const DbError& e) {
        local_db_logger().warning("Database " + db_path_.string() +
                                  " was replaced; closing its old file: " + e.what());
      }
    }
    // Left at the path, they would be read as the new file's log.
    if (wal_here) ::unlink(wal.c_str());
    if (shm_here) ::unlink(shm.c_str());
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    close_locked();
  } catch (...) {
    // Without the lock, nothing at the path is touched: a -wal left beside its own file is
    // simply replayed by the next open.
    if (db_ != nullptr) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    close_locked();
  }
}

FileFollow LocalActivityDB::follow_file() {
  std::lock_guard<std::mutex> lock(mu_);
  return follow_locked();
}

FileFollow LocalActivityDB::follow_locked() {
  if (db_ == nullptr || !file_id_) return FileFollow::kUnchanged;
  struct stat info {};
  if (::stat(db_path_.c_str(), &info) == 0) {
    if (identity_of(info) == *file_id_) {
      // Every row appended so far was in the file at the path at this moment.
      unconfirmed_.clear();
      if (follow_failing_since_) {
        local_db_logger().info("Database " + db_path_.string() +
                               " names this store's file again; recording there");
        follow_failing_since_.reset();
      }
      return FileFollow::kUnchanged;
    }
    // Opening a FIFO would block, and a directory never opens: nothing to try until it goes.
    if (!S_ISREG(info.st_mode)) {
      note_follow_failure("the path is " + kind_of(info.st_mode));
      return FileFollow::kFailing;
    }
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return FileFollow::kUnchanged;  // cannot be examined: counts as unchanged
  }
  std::size_t carried = 0, already_there = 0;
  try {
    if (!switch_file_locked(carried, already_there)) {
      unconfirmed_.clear();
      return FileFollow::kUnchanged;
    }
  } catch (const std::exception& e) {
    note_follow_failure(e.what());
    return FileFollow::kFailing;
  } catch (...) {
    return FileFollow::kFailing;  // a stop during the new file's schema wait
  }
  generation_.fetch_add(1);
  std::string text = "Database " + db_path_.string() +
                     " is no longer the file this store opened (set aside, moved or replaced); "
                     "now using the file at the path";
  if (follow_failing_since_) {
    text += ", after " + seconds_text(clock_.steady_seconds() - *follow_failing_since_) +
            " s of failing";
    follow_failing_since_.reset();
  }
  if (carried > 0) {
    text += "; carried over the " + std::to_string(carried) +
            " rows written to the old file since the path was last seen (" +
            std::to_string(already_there) + " of them already there)";
  }
  local_db_logger().warning(text);
  return FileFollow::kReopened;
}

void LocalActivityDB::note_follow_failure(const std::string& reason) {
  const double now = clock_.steady_seconds();
  if (!follow_failing_since_) {
    follow_failing_since_ = now;
    follow_failure_logged_at_ = now;
    local_db_logger().error(
        "Database " + db_path_.string() +
        " is no longer the file this store opened, and the path cannot be opened (" + reason +
        "); rows go on into the old file until it can");
  } else if (now - follow_failure_logged_at_ >= kReopenFailureLogSeconds) {
    follow_failure_logged_at_ = now;
    local_db_logger().error("Database " + db_path_.string() + " still cannot be opened after " +
                            seconds_text(now - *follow_failing_since_) + " s (" + reason +
                            "); rows go on into the old file until it can");
  }
}

// A row carried over from a replaced file into the file at the path.
struct LocalActivityDB::CarriedRow {
  std::int64_t local_id = 0;
  // event_uuid, event_type, app_name, bundle_id, window_title, url, url_domain, metadata,
  // recorded_at, as stored (NULL as none)
  std::array<std::optional<std::string>, 9> texts;
  std::optional<double> duration_seconds;
};

bool LocalActivityDB::switch_file_locked(std::size_t& carried, std::size_t& already_there) {
  const DirectoryLock dir_lock(db_path_.parent_path());
  // As the path is under the lock: the other companion may have made a fresh file meanwhile.
  struct stat info {};
  if (::stat(db_path_.c_str(), &info) == 0) {
    if (identity_of(info) == *file_id_) return false;
    if (!S_ISREG(info.st_mode)) {
      throw DbError("the path is " + kind_of(info.st_mode), SQLITE_CANTOPEN);
    }
  }
  const std::string wal = db_path_.string() + "-wal", shm = db_path_.string() + "-shm";
  // Still the very files this connection opened: no other connection has made its own there
  // since (a set-aside moves them along with their file).
  const bool wal_here = names_file(wal, wal_id_);
  const bool shm_here = names_file(shm, shm_id_);
  // The log is about to lose its name: what it holds goes into the old file first, so a file
  // moved away alone is whole without it.
  if (wal_here) checkpoint_fully(db_);
  for (const auto& [name, here] : {std::pair{&wal, wal_here}, std::pair{&shm, shm_here}}) {
    if (here && ::unlink(name->c_str()) != 0 && errno != ENOENT) {
      throw DbError("unable to remove " + *name + ": " + std::strerror(errno), SQLITE_CANTOPEN);
    }
  }

  sqlite3* old_db = std::exchange(db_, nullptr);
  std::map<const char*, sqlite3_stmt*> old_stmts = std::exchange(stmts_, {});
  const std::optional<FileId> old_file = file_id_, old_wal = wal_id_, old_shm = shm_id_;
  try {
    open_locked(busy_timeout_ms_, check_, /*dir_locked=*/true);
    // Read only once the new file is open: a path that keeps failing costs no reads.
    const std::vector<CarriedRow> rows = read_carried_rows(old_db);
    already_there = write_carried_rows(rows);
    carried = rows.size();
  } catch (...) {
    // The new connection goes without touching a file; the old one takes the rows again.
    if (db_ != nullptr) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    close_locked();
    db_ = old_db;
    stmts_ = std::move(old_stmts);
    file_id_ = old_file;
    wal_id_ = old_wal;
    shm_id_ = old_shm;
    throw;
  }
  // Its -wal and -shm names are gone or another file's: the old connection deletes nothing.
  for (auto& [sql, stmt] : old_stmts) sqlite3_finalize(stmt);
  sqlite3_db_config(old_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close_v2(old_db);
  unconfirmed_.clear();
  return true;
}

std::vector<LocalActivityDB::CarriedRow> LocalActivityDB::read_carried_rows(sqlite3* old_db) {
  std::vector<CarriedRow> rows;
  if (unconfirmed_.empty()) return rows;
  std::size_t unreadable = 0;
  sqlite3_stmt* raw = nullptr;
  // A damaged old file: what cannot be read stays there only.
  if (sqlite3_prepare_v2(old_db, kCarriedRow, -1, &raw, nullptr) != SQLITE_OK) {
    unreadable = unconfirmed_.size();
  }
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  for (const std::int64_t id : unconfirmed_) {
    if (raw == nullptr) break;
    try {
      Statement st(old_db, raw);
      st.bind_int64(1, id);
      if (!st.step()) continue;  // deleted meanwhile
      CarriedRow row;
      row.local_id = st.int64(0);
      static constexpr int kTextColumns[] = {1, 2, 3, 4, 5, 6, 7, 9, 10};
      for (std::size_t k = 0; k < row.texts.size(); ++k) {
        const int col = kTextColumns[k];
        if (!st.is_null(col)) row.texts[k] = std::string(st.raw_text(col));
      }
      if (!st.is_null(8)) row.duration_seconds = st.real(8);
      rows.push_back(std::move(row));
    } catch (const DbError&) {
      ++unreadable;
    }
  }
  if (unreadable > 0) {
    local_db_logger().warning(
        "Database " + db_path_.string() + ": " + std::to_string(unreadable) +
        " rows written to the replaced file cannot be read back; they stay there");
  }
  return rows;
}

std::size_t LocalActivityDB::write_carried_rows(const std::vector<CarriedRow>& rows) {
  if (rows.empty()) return 0;
  std::size_t already_there = 0;
  exec("BEGIN IMMEDIATE");
  try {
    for (const CarriedRow& row : rows) {
      {
        Statement probe(db_, cached(kHoldsCarriedRow));
        probe.bind_int64(1, row.local_id);
        probe.bind_opt_text(2, row.texts[0]);
        if (probe.step()) {
          ++already_there;
          continue;
        }
      }
      Statement st(db_, cached(kInsertCarriedRow));
      for (std::size_t k = 0; k < 7; ++k) st.bind_opt_text(static_cast<int>(k + 1), row.texts[k]);
      if (row.duration_seconds) {
        st.bind_double(8, *row.duration_seconds);
      } else {
        st.bind_null(8);
      }
      st.bind_opt_text(9, row.texts[7]);
      st.bind_opt_text(10, row.texts[8]);
      st.run();
    }
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  return already_there;
}

std::string LocalActivityDB::now_iso() const { return base::iso_utc(clock_.now_utc()); }

std::int64_t LocalActivityDB::append_event(const NewEvent& event) {
  std::lock_guard<std::mutex> lock(mu_);
  require_open();
  // The row goes to the file the path names, not to one set aside or replaced meanwhile.
  follow_locked();
  return insert_event_locked(event);
}

std::int64_t LocalActivityDB::insert_event_locked(const NewEvent& event) {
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
  const std::int64_t id = sqlite3_last_insert_rowid(db_);
  unconfirmed_.push_back(id);
  return id;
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
      local_db_logger().warning("Row " + std::to_string(row.local_id) +
                                " has a duration that is not a finite number; it is sent as null");
    }
  }
  const std::string_view metadata = st.raw_text(9);
  if (!metadata.empty()) {
    auto parsed = base::json::parse(clean(metadata));
    if (parsed && parsed->is_object()) {
      row.metadata = std::move(*parsed);
    } else if (warn) {
      local_db_logger().warning("Row " + std::to_string(row.local_id) +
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
    local_db_logger().warning("settings_cache holds settings that are not a JSON object; using {}");
  }
  if (auto r = base::json::parse(rules_text); r && r->is_array()) {
    out.rules = std::move(*r);
  } else {
    local_db_logger().warning("settings_cache holds rules that are not a JSON list; using []");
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
  // The record's sessions go by the same days, in one transaction of their own.
  const base::UnixMicros back = now - static_cast<std::int64_t>(days) * kMicrosPerDay;
  delete_old_sessions(back - back % kMicrosPerDay);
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

void LocalActivityDB::remember_file_id() {
  file_id_ = identity_at(db_path_.string());
  // The open has read the file, so its log and shared memory are open; while this connection
  // lives, no other connection's last close can remove them.
  wal_id_ = identity_at(db_path_.string() + "-wal");
  shm_id_ = identity_at(db_path_.string() + "-shm");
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

// ---- the record of focus sessions ---------------------------------------------------------

bool LocalActivityDB::in_transaction(const std::function<bool()>& body) {
  require_open();
  exec("BEGIN IMMEDIATE");
  try {
    if (!body()) {
      exec("ROLLBACK");
      return false;
    }
    exec("COMMIT");
    return true;
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::int64_t LocalActivityDB::insert_session_locked(const RecordedSession& session) {
  if (session.pages.empty()) throw DbError("a session needs its first page");
  check_seconds(session.duration_seconds, "duration_seconds");
  check_seconds(session.beat_offset_seconds, "beat_offset_seconds");
  const std::string recovery = write_json_column(
      session.recovery.is_object() ? session.recovery : base::json::Value::object(), "recovery");
  const CleanText run_id(session.run_id), bundle_id(session.bundle_id), app_name(session.app_name),
      end_reason(session.end_reason);
  std::int64_t id = 0;
  {
    Statement st(db_, cached(kInsertSession));
    st.bind_text(1, run_id.view());
    st.bind_text(2, bundle_id.view());
    st.bind_text(3, app_name.view());
    st.bind_int64(4, session.started_at);
    st.bind_int64(5, session.beat_at);
    st.bind_double(6, session.beat_offset_seconds);
    if (session.ended_at) {
      st.bind_int64(7, *session.ended_at);
      st.bind_text(8, end_reason.view());
      st.bind_double(9, session.duration_seconds);
    }
    st.bind_text(10, recovery);
    st.run();
    id = sqlite3_last_insert_rowid(db_);
  }
  for (std::size_t k = 0; k < session.pages.size(); ++k) {
    const RecordedPage& page = session.pages[k];
    check_seconds(page.offset_seconds, "offset_seconds");
    const CleanText url(page.url), title(page.title);
    Statement st(db_, cached(kInsertPage));
    st.bind_int64(1, id);
    st.bind_int64(2, static_cast<std::int64_t>(k));
    st.bind_text(3, url.view());
    st.bind_text(4, title.view());
    st.bind_double(5, page.offset_seconds);
    if (page.seconds) {
      check_seconds(*page.seconds, "seconds");
      st.bind_double(6, *page.seconds);
    }
    st.run();
  }
  return id;
}

std::int64_t LocalActivityDB::begin_session(const RecordedSession& session, const NewEvent& row) {
  RecordedSession open = session;
  open.ended_at.reset();
  open.beat_at = session.started_at;
  open.beat_offset_seconds = 0.0;
  open.pages.resize(std::min<std::size_t>(open.pages.size(), 1));
  if (!open.pages.empty()) {
    open.pages.front().offset_seconds = 0.0;
    open.pages.front().seconds.reset();
  }
  std::lock_guard<std::mutex> lock(mu_);
  std::int64_t id = 0;
  in_transaction([&] {
    insert_event_locked(row);
    id = insert_session_locked(open);
    return true;
  });
  return id;
}

bool LocalActivityDB::beat_session_locked(std::int64_t id, base::UnixMicros beat_at,
                                          double beat_offset_seconds,
                                          const std::string& recovery_text) {
  Statement st(db_, cached(kBeatSession));
  st.bind_int64(1, id);
  st.bind_int64(2, beat_at);
  st.bind_double(3, beat_offset_seconds);
  st.bind_text(4, recovery_text);
  st.run();
  return sqlite3_changes64(db_) != 0;
}

bool LocalActivityDB::change_session_page(std::int64_t id, double left_seconds,
                                          const RecordedPage& next, base::UnixMicros beat_at,
                                          double beat_offset_seconds,
                                          const base::json::Value& recovery, const NewEvent& row) {
  check_seconds(left_seconds, "left_seconds");
  check_seconds(next.offset_seconds, "offset_seconds");
  check_seconds(beat_offset_seconds, "beat_offset_seconds");
  const std::string recovery_text =
      write_json_column(recovery.is_object() ? recovery : base::json::Value::object(), "recovery");
  const CleanText url(next.url), title(next.title);
  std::lock_guard<std::mutex> lock(mu_);
  return in_transaction([&] {
    if (!beat_session_locked(id, beat_at, beat_offset_seconds, recovery_text)) return false;
    std::int64_t seq = 0;
    {
      Statement st(db_, cached(kLastPage));
      st.bind_int64(1, id);
      if (!st.step()) return false;
      seq = st.int64(0);
    }
    {
      Statement st(db_, cached(kClosePage));
      st.bind_int64(1, id);
      st.bind_int64(2, seq);
      st.bind_double(3, std::max(0.0, left_seconds));
      st.run();
    }
    {
      Statement st(db_, cached(kInsertPage));
      st.bind_int64(1, id);
      st.bind_int64(2, seq + 1);
      st.bind_text(3, url.view());
      st.bind_text(4, title.view());
      st.bind_double(5, next.offset_seconds);
      st.run();
    }
    insert_event_locked(row);
    return true;
  });
}

bool LocalActivityDB::refresh_session(std::int64_t id, base::UnixMicros beat_at,
                                      double beat_offset_seconds, const base::json::Value& recovery,
                                      const std::optional<NewEvent>& row) {
  check_seconds(beat_offset_seconds, "beat_offset_seconds");
  const std::string recovery_text =
      write_json_column(recovery.is_object() ? recovery : base::json::Value::object(), "recovery");
  std::lock_guard<std::mutex> lock(mu_);
  return in_transaction([&] {
    if (!beat_session_locked(id, beat_at, beat_offset_seconds, recovery_text)) return false;
    if (row) insert_event_locked(*row);
    return true;
  });
}

bool LocalActivityDB::end_session(std::int64_t id, std::string_view end_reason,
                                  double duration_seconds, const std::string& url,
                                  const std::string& title, const NewEvent& row) {
  check_seconds(duration_seconds, "duration_seconds");
  const double duration = std::max(0.0, duration_seconds);
  const CleanText reason(end_reason), page_url(url), page_title(title);
  std::lock_guard<std::mutex> lock(mu_);
  return in_transaction([&] {
    {
      Statement st(db_, cached(kEndSession));
      st.bind_int64(1, id);
      st.bind_int64(2, micros_of(duration));
      st.bind_text(3, reason.view());
      st.bind_double(4, duration);
      st.run();
      if (sqlite3_changes64(db_) == 0) return false;
    }
    // The present page gets what the pages before it left of the session's length.
    std::int64_t seq = 0;
    bool has_page = false;
    {
      Statement st(db_, cached(kLastPage));
      st.bind_int64(1, id);
      has_page = st.step();
      if (has_page) seq = st.int64(0);
    }
    if (has_page) {
      double earlier = 0.0;
      {
        Statement st(db_, cached(kEarlierPagesSeconds));
        st.bind_int64(1, id);
        st.bind_int64(2, seq);
        if (st.step()) earlier = st.real(0);
      }
      Statement st(db_, cached(kCloseLastPage));
      st.bind_int64(1, id);
      st.bind_int64(2, seq);
      st.bind_double(3, std::max(0.0, duration - earlier));
      st.bind_text(4, page_url.view());
      st.bind_text(5, page_title.view());
      st.run();
    }
    insert_event_locked(row);
    return true;
  });
}

std::int64_t LocalActivityDB::record_ended_session(const RecordedSession& session,
                                                   const NewEvent& row) {
  RecordedSession ended = session;
  const double duration = std::max(0.0, session.duration_seconds);
  ended.duration_seconds = duration;
  ended.ended_at = session.started_at + micros_of(duration);
  std::lock_guard<std::mutex> lock(mu_);
  std::int64_t id = 0;
  in_transaction([&] {
    id = insert_session_locked(ended);
    insert_event_locked(row);
    return true;
  });
  return id;
}

std::vector<RecordedSession> LocalActivityDB::read_sessions_locked(Statement& st) {
  std::vector<RecordedSession> out;
  while (st.step()) {
    RecordedSession s;
    s.id = st.int64(0);
    s.run_id = st.text(1);
    s.bundle_id = st.text(2);
    s.app_name = st.text(3);
    s.started_at = st.int64(4);
    s.beat_at = st.int64(5);
    s.beat_offset_seconds = st.real(6);
    if (!st.is_null(7)) s.ended_at = st.int64(7);
    s.end_reason = st.text(8);
    s.duration_seconds = st.real(9);
    if (auto parsed = base::json::parse(st.text(10)); parsed && parsed->is_object()) {
      s.recovery = std::move(*parsed);
    }
    out.push_back(std::move(s));
  }
  for (RecordedSession& s : out) {
    Statement pages(db_, cached(kSessionPages));
    pages.bind_int64(1, s.id);
    while (pages.step()) {
      s.pages.push_back(RecordedPage{
          .url = pages.text(0),
          .title = pages.text(1),
          .offset_seconds = pages.real(2),
          .seconds = pages.is_null(3) ? std::nullopt : std::optional<double>(pages.real(3))});
    }
  }
  return out;
}

std::vector<RecordedSession> LocalActivityDB::open_sessions() {
  std::lock_guard<std::mutex> lock(mu_);
  Statement st(db_, cached(kOpenSessions));
  return read_sessions_locked(st);
}

void LocalActivityDB::ended_sessions_between(
    base::UnixMicros since, base::UnixMicros until,
    const std::function<void(const RecordedSession&)>& visit) {
  std::vector<RecordedSession> read;
  std::optional<DbError> failure;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Statement st(db_, cached(kEndedSessionsBetween));
    st.bind_int64(1, since);
    st.bind_int64(2, until);
    try {
      read = read_sessions_locked(st);
    } catch (const DbError& e) {
      failure = e;
    }
  }
  for (const RecordedSession& s : read) visit(s);
  if (failure) throw *failure;
}

UsageRowsMark LocalActivityDB::usage_rows_mark(base::UnixMicros since, base::UnixMicros until) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement st(db_, cached(kUsageRowsMark));
  st.bind_int64(1, since);
  st.bind_int64(2, until);
  UsageRowsMark mark;
  if (st.step()) mark = UsageRowsMark{.rows = st.int64(0), .local_id_total = st.real(1)};
  return mark;
}

namespace {
std::string json_list(const std::vector<std::string>& texts) {
  base::json::Value list = base::json::Value::array();
  for (const std::string& t : texts) list.push_back(clean(t));
  return base::json::write(list, base::json::Layout::kCompact);
}
}  // namespace

std::optional<StoredPageReport> LocalActivityDB::latest_page_report(
    const std::vector<std::string>& app_names) {
  const std::string names = json_list(app_names);
  const std::string now = now_iso();
  std::lock_guard<std::mutex> lock(mu_);
  Statement st(db_, cached(kLatestPageReport));
  st.bind_text(1, EXTENSION_EVENT_TYPES[0]);
  st.bind_text(2, EXTENSION_EVENT_TYPES[1]);
  st.bind_text(3, names);
  st.bind_text(4, now);
  if (!st.step()) return std::nullopt;
  const std::optional<base::UnixMicros> at = parse_iso_timestamp(st.raw_text(3));
  if (!at) return std::nullopt;
  return StoredPageReport{
      .local_id = st.int64(0), .url = st.text(1), .title = st.text(2), .recorded_at = *at};
}

std::optional<std::string> LocalActivityDB::last_recorded_url_after(
    const std::vector<std::string>& bundle_ids, base::UnixMicros after) {
  const std::string ids = json_list(bundle_ids);
  std::lock_guard<std::mutex> lock(mu_);
  Statement st(db_, cached(kLastRecordedUrlAfter));
  st.bind_text(1, ids);
  st.bind_int64(2, after);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void LocalActivityDB::delete_old_sessions(base::UnixMicros cutoff) {
  std::lock_guard<std::mutex> lock(mu_);
  in_transaction([&] {
    for (const char* sql : {kDeleteOldSessionPages, kDeleteOldSessions}) {
      Statement st(db_, cached(sql));
      st.bind_int64(1, cutoff);
      st.run();
    }
    return true;
  });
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
  local_db_logger().warning("The usage window's reference in " + db_path_.string() +
                            " cannot be read; counting windows from " + if_unset_text);
  Statement st(db_, cached(kReplaceUsageWindowReference));
  st.bind_text(1, if_unset_text);
  st.run();
  return if_unset;
}

}  // namespace corvane
