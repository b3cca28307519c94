// local_db.h
//
// LocalActivityDB: the append-only activity store that both companions open on one SQLite file
// (WAL journal, so the sync companion reads while the monitor writes). It owns the file format:
// the tables activity_log, sync_state and settings_cache, the partial index idx_unsynced, the
// index idx_type_recorded on (event_type, recorded_at) that keeps the usage and extension reads
// to the rows of their window, the partial index idx_session_end_app on (app_name, recorded_at)
// of the session_end rows that keeps the extension's session count to the extension browsers'
// sessions (the indexes are created on every open when missing, so a file made by an older
// version gains them), and the migration that adds event_uuid to files made before that column
// existed. The module also holds
// the uuid7 generator and EventRow, the record the sync companion uploads.
//
// Opening and schema work: every open first reads whether the schema is complete, which takes
// no write lock; only a file that lacks a table, an index or event_uuid is upgraded, in one
// write transaction. Building an index over millions of rows holds the write lock for
// seconds, so an opener with schema work to do that finds the write lock taken (most likely by
// the other companion's upgrade) waits until it is free rather than failing at the busy
// time-out, and logs that it waits (again every SCHEMA_WAIT_LOG_SECONDS); once it has the lock
// it checks again and usually finds the work done. The wait ends with base::Interrupted when a
// stop is requested, and fails as "database is locked" after SCHEMA_WAIT_LIMIT_SECONDS (a lock
// held that long is no upgrade; the supervisor starts the companion again).
//
// Durability: every commit is synced to disk before it returns (synchronous FULL, and the full
// flush to the medium where the platform has one), so a row the store has taken survives a
// power cut; the setting is made explicitly rather than left to how SQLite was built. When
// SQLite cannot use WAL for the file (a file system without shared memory, for one), the store
// warns and carries on in the journal mode it got.
// Files: the parent directory is created 0700 when missing; the database is created 0600 before
// SQLite opens it, and SQLite gives its -wal and -shm files the database's mode.
// Thread safety: every method may be called from several threads; each runs its statements and
// the commit under the store's mutex, so calls never interleave inside one operation. No
// transaction is held between calls.
// The usage rules' window reference lives in a table of its own, usage_window, made when it is
// first asked for; older versions leave a file with it untouched.
// A damaged file: when opening finds that the file is not a database or is malformed (at the
// first read, or in the quick check of the whole file that an open with OpenCheck::kWholeFile
// makes), the file and its -wal and -shm files are
// renamed aside to DB.damaged-STAMP, DB.damaged-STAMP-wal and DB.damaged-STAMP-shm (STAMP the UTC
// time as 20250301T101500Z, with a counter when taken; nothing is replaced or deleted), an error
// names both paths, and a fresh store is made at the old path. The move is made under an flock on
// the directory, so the two companions finding the same damage move it once. An empty file is
// simply a new database.
// Failure: database errors (open, full disk, a lock held past the busy time-out, save by the
// schema work of opening, corruption) are raised as DbError with SQLite's message; nothing is
// retried here. Values that cannot be stored
// faithfully (a NaN in metadata, a metadata that is not an object) raise DbError before anything
// is written. After close() every method raises DbError. Rows written by other tools that cannot
// be read back faithfully (metadata that is not a JSON object, text that is not UTF-8) are handed
// out repaired, with a warning, so one bad row never stalls the upload of every later one.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/stop.h"
#include "base/time.h"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane {

// The size the write-ahead log is cut back to when it is reset after a full checkpoint. Above
// what an ordinary run of commits leaves between two automatic checkpoints (about 4 MiB), so
// ordinary use never pays for the cut.
inline constexpr long long WAL_SIZE_LIMIT_BYTES = 8LL * 1024 * 1024;

// How long an open waits for another connection's schema work before it fails as locked, and
// how often it logs that it still waits.
inline constexpr double SCHEMA_WAIT_LIMIT_SECONDS = 600.0;
inline constexpr double SCHEMA_WAIT_LOG_SECONDS = 30.0;
// The age clean-up's aim for one write transaction, and its pause after each (longer than the
// longest step of SQLite's busy wait, so a writer that waits meanwhile gets its turn).
inline constexpr double CLEANUP_HOLD_TARGET_SECONDS = 0.2;
inline constexpr double CLEANUP_PAUSE_SECONDS = 0.12;

class DbError : public std::runtime_error {
 public:
  // `code` is SQLite's result code, or 0 for errors found by the store itself.
  explicit DbError(const std::string& message, int code = 0)
      : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }
  // True for a lock another connection held past the busy time-out (SQLITE_BUSY or
  // SQLITE_LOCKED): the same write may succeed when tried again.
  bool busy() const;

 private:
  int code_;
};

// Source of the random bits of uuid7. The operating system's source is the default; tests
// inject fixed bytes to pin the layout.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// getrandom(2), falling back to /dev/urandom. Thread-safe. Throws std::system_error when the
// system has no random source at all.
RandomSource& os_random();

using Uuid7Bytes = std::array<std::uint8_t, 10>;

// A version 7 UUID for the time `now` (truncated to whole milliseconds) and the ten random
// bytes: 48 bits of milliseconds, version 7, the low 12 bits of bytes 0-1, variant 10, the low
// 62 bits of bytes 2-9. Lower-case 8-4-4-4-12 text.
std::string uuid7_with(base::UnixMicros now, const Uuid7Bytes& bytes);

// A fresh identifier for the current time with bytes from the OS source.
std::string uuid7();

// The same layout for the time of an ISO-8601 text; text that cannot be read gives the current
// time. See parse_iso_timestamp for what is read.
std::string uuid7_from_timestamp(std::string_view text);

// Reads YYYY-MM-DD[(T| )HH:MM[:SS[.f{1,6}]]][Z|+HH:MM|-HH:MM]. Without an offset the text is
// local time. nullopt when the text is not of that form or names no real date or time.
std::optional<base::UnixMicros> parse_iso_timestamp(std::string_view text);

// One event to append. Texts default to empty, the duration to 0.0; metadata none (or null, or
// an empty object) is stored as "{}"; recorded_at none is the current time.
// Every member has an initializer so designated initializers may name only what they set.
struct NewEvent {
  std::string event_type = {};
  std::string app_name = {};
  std::string bundle_id = {};
  std::string window_title = {};
  std::string url = {};
  std::string url_domain = {};
  double duration_seconds = 0.0;
  std::optional<base::json::Value> metadata = std::nullopt;
  std::optional<std::string> recorded_at = std::nullopt;
};

// One activity_log row as the store hands it out. Optional members are the nullable columns.
struct EventRow {
  std::int64_t local_id = 0;
  std::optional<std::string> event_uuid;
  std::string event_type;
  std::string app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> window_title;
  std::optional<std::string> url;
  std::optional<std::string> url_domain;
  std::optional<double> duration_seconds;
  base::json::Value metadata = base::json::Value::object();
  std::string recorded_at;

  // The eleven upload keys in their fixed order; duration as a float value, null for NULL.
  base::json::Value to_json() const;
};

// A session_start or url_change row as the usage rules read it: when it was recorded, and the
// page and title it put in front (NULL as empty); for a url_change, the page it left too.
struct PageRow {
  std::string recorded_at;
  std::string url;
  std::string window_title;
  std::string old_url;
};

// A session_end row as the usage rules read it: the texts they match (NULL as empty), its
// recorded_at text exactly as stored (the order the window reads compare in) and its duration;
// with the session_start row of its session when the store holds it, and its url_change rows in
// recorded_at order, so the time can be told apart page by page.
struct SessionEndRow {
  std::string app_name;
  std::string bundle_id;
  std::string window_title;
  std::string url;
  std::string recorded_at;
  double duration_seconds = 0.0;
  std::optional<PageRow> start;
  std::vector<PageRow> page_changes;
};

// What tells the usage rules whether a read of a window would read the same rows again: how
// many session_end, session_start and url_change rows its ranges hold, and the sum of their
// local_ids (a row written, deleted or newly reached by the present changes one or both).
struct UsageRowsMark {
  std::int64_t rows = 0;
  double local_id_total = 0.0;

  bool operator==(const UsageRowsMark&) const = default;
};

// The extension's evidence for its health rule.
// Both counts stop at the store's present: a row dated later (left by a clock that ran ahead
// and was set back) is not evidence yet.
struct CaptureCounts {
  bool ever_delivered = false;
  long long browser_sessions_since = 0;
  std::optional<std::string> last_extension_at;
};

// The sync_state row; without a row id is none, last_synced_local_id 0 and the rest none.
struct SyncState {
  std::optional<long long> id;
  long long last_synced_local_id = 0;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> device_id;
  std::optional<std::string> api_key;
};

struct CachedSettings {
  base::json::Value settings = base::json::Value::object();
  base::json::Value rules = base::json::Value::array();
};

// A focus session that a monitor opened and never closed, because it was killed or the machine
// lost power: the store's last session_start, with no session_end after it.
struct SessionLeftOpen {
  EventRow start;  // the session_start row
  // The session's later url_change and context_snapshot rows, oldest first.
  std::vector<EventRow> updates;
  // The latest recorded_at of the rows from the session_start up to the next monitoring_start
  // (all later rows when there is none): the last trace that monitor left in the store.
  std::string last_row_at;
  // recorded_at of the first monitoring_start after the session_start: another monitor ran
  // since (one that left the session as it found it).
  std::optional<std::string> next_monitoring_start_at;
};

// How much of the file an open reads to find damage.
enum class OpenCheck {
  // PRAGMA quick_check over every page (on a store of 5 million rows, one to three seconds of
  // reading), before anything is written. The sync companion's open: its start waits a random
  // delay anyway, and a damaged file is set aside before either companion writes more to it.
  kWholeFile,
  // Only what opening reads anyway: the header and the schema. The monitor's open, which must
  // record the first session at once whatever the size of the store.
  kSchemaOnly,
};

class LocalActivityDB final {
 public:
  // Opens (creating when missing) the store at `db_path`. `random` null means the OS source; it
  // must outlive the store. `busy_timeout_ms` is how long a write waits for another
  // connection's lock (the schema work of opening waits longer, see SCHEMA_WAIT_LIMIT_SECONDS).
  // `stop` null means the process's stop token: a stop ends the schema wait of opening and the
  // age clean-up's pauses with base::Interrupted.
  explicit LocalActivityDB(std::filesystem::path db_path,
                           const base::Clock& clock = base::system_clock(),
                           RandomSource* random = nullptr, int busy_timeout_ms = 5000,
                           OpenCheck check = OpenCheck::kWholeFile,
                           const base::StopToken* stop = nullptr);
  ~LocalActivityDB();
  LocalActivityDB(const LocalActivityDB&) = delete;
  LocalActivityDB& operator=(const LocalActivityDB&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }

  // Inserts one unsynced row with a fresh uuid7 and returns its local_id.
  std::int64_t append_event(const NewEvent& event);

  // The oldest unsynced rows, at most `batch_size` (none for 0 or less).
  std::vector<EventRow> get_unsynced_batch(int batch_size = 500);

  // The same rows, handed to `visit` one at a time as they are read, so a caller that writes
  // them out never holds the batch. Stops early when `visit` returns false (it may move from
  // the row it is given). Runs under the store's lock: `visit` must not use the store.
  void visit_unsynced_batch(int batch_size, const std::function<bool(EventRow&)>& visit);

  // Marks every unsynced row with local_id <= up_to_local_id; returns how many changed.
  long long mark_synced(std::int64_t up_to_local_id);

  long long get_unsynced_count();
  long long get_total_count();

  // `at_most` bounds browser_sessions_since (a negative value counts every row): a caller that
  // only compares the count with a threshold passes the threshold, so a store of a year of
  // browsing without a delivery costs it that many rows, not the year. The count reads only the
  // extension browsers' session_end rows (idx_session_end_app): the sessions of other
  // applications, however many, cost it nothing.
  CaptureCounts browser_capture_counts(long long at_most = -1);

  // Inserts or replaces the one settings_cache row. `settings` must be an object and `rules` a
  // list; fetched_at is the current time.
  void cache_settings(const base::json::Value& settings, const base::json::Value& rules);

  // The cached pair, or none before the first cache_settings.
  std::optional<CachedSettings> get_cached_settings();

  SyncState get_sync_state();

  // Inserts or replaces last_synced_local_id and last_sync_at (now); other columns untouched.
  void update_sync_state(std::int64_t last_synced_local_id);

  // Deletes the rows recorded on UTC days before the day of (now - days); returns the count.
  // Negative `days` is refused (it would delete every row). The walk steps through the rows
  // that exist in local_id order, a run of them at a time (sized to hold the write lock for
  // about CLEANUP_HOLD_TARGET_SECONDS), so its cost is that of the rows, however far apart
  // their ids lie. A run holding old rows deletes them in one short write transaction, with a
  // pause after it in which other writers take their turn, so a backlog of millions of rows
  // never keeps the other companion waiting. A stop is looked for after every run and ends the
  // walk with base::Interrupted; the rows of the transactions already committed stay deleted
  // then, and when a later one fails.
  long long cleanup_old_records(int days = 365);

  // The session a killed monitor left open in this store, or none (see SessionLeftOpen). Reads
  // the session rows through idx_type_recorded and the rows after its start by local_id, so
  // the cost is that of the sessions in the store, not of its other rows.
  std::optional<SessionLeftOpen> session_left_open();

  // True when db_path no longer names the file this store opened (another companion set it
  // aside as damaged and made a fresh one, or it was moved or deleted): writes through this
  // object would land in a file nobody reads. A path that cannot be examined for another reason
  // (a permission) counts as unchanged.
  bool file_replaced() const;

  // Calls `visit` with every session_end row of positive duration whose recorded_at text is at
  // or after `since_iso` and at or before `until_iso` (the usage rules pass the present: a row
  // dated later is no use yet), in recorded_at order (text order, local_id among equals): one
  // range of idx_type_recorded. Each comes with its session's session_start and url_change
  // rows: a session's rows are those of its bundle id from its session_start on (without one,
  // from the session_end before it), read from the last session_start before `since_iso`, so a
  // session that began before the window still has its pages. The rows are read under the
  // store's lock and visited after it is released, so `visit` may use the store. When reading
  // fails part-way, the rows read so far are still visited, then the DbError is raised.
  void session_end_rows_between(const std::string& since_iso, const std::string& until_iso,
                                const std::function<void(const SessionEndRow&)>& visit);

  // The mark of what session_end_rows_between(since_iso, until_iso) would read, from the same
  // ranges of idx_type_recorded and the index alone (no row is read): a few hundred microseconds
  // for a busy day, where the read itself costs milliseconds.
  UsageRowsMark usage_rows_mark(const std::string& since_iso, const std::string& until_iso);

  // The time the usage rules count their windows from, kept in the store's table usage_window
  // (one row, made by the first call on a file, not when the store opens): the stored time, or
  // `if_unset` when the store holds none yet, which is then stored and stays. A stored text that
  // cannot be read is replaced by `if_unset`, with a warning. The table is this store's only:
  // a fresh store (another identity) starts its own reference.
  base::UnixMicros usage_window_reference(base::UnixMicros if_unset);

  // Closes the connection. Idempotent.
  void close();

 private:
  class Statement;

  static EventRow event_row_from(Statement& st, bool warn);

  void open_locked(int busy_timeout_ms, OpenCheck check);
  // Creates the directory and the private file when missing.
  void prepare_file();
  // Opens and checks the connection: true when it is ready; false, with the connection closed
  // and `damage` holding SQLite's reason, when the file is not a database or is malformed.
  // Raises DbError for every other failure.
  bool open_checked(int busy_timeout_ms, OpenCheck check, std::string& damage);
  // quick_check over the whole file; raises DbError (SQLITE_CORRUPT) when it finds damage.
  void check_integrity();
  // Creates and migrates what the file lacks, under the write lock, waiting for another
  // connection's schema work for up to SCHEMA_WAIT_LIMIT_SECONDS (base::Interrupted when the
  // stop token is set meanwhile); the busy time-out is `busy_timeout_ms` again after.
  void init_schema(int busy_timeout_ms);
  // Keeps the device and inode that db_path_ names now, for file_replaced().
  void remember_file_id();
  // One step of the age clean-up: the next `span` rows from local_id `from` on (none past
  // `last`), their old rows deleted in one write transaction when there are any.
  struct CleanupStep {
    std::optional<std::int64_t> upto;  // the local_id of the step's last row; none when no row
    long long deleted = 0;
  };
  CleanupStep cleanup_step(const std::string& cutoff, std::int64_t from, std::int64_t last,
                           std::int64_t span);
  // True when every table, index and column of the schema is there (a read, no write lock).
  bool schema_complete();
  sqlite3* require_open() const;
  sqlite3_stmt* cached(const char* sql);
  void exec(const char* sql);
  // The first column of the first row `sql` gives, as text ("" for none or NULL).
  std::string query_text(const char* sql);
  // WAL (checked, with a warning when SQLite keeps another mode), the sync settings and the
  // write-ahead log's size limit.
  void set_durability();
  void close_locked() noexcept;
  std::string now_iso() const;

  std::filesystem::path db_path_;
  const base::Clock& clock_;
  RandomSource& random_;
  const base::StopToken& stop_;
  // The device and inode db_path_ named when the connection opened; guarded by mu_.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> file_id_;
  mutable std::mutex mu_;
  sqlite3* db_ = nullptr;                       // guarded by mu_; null after close()
  std::map<const char*, sqlite3_stmt*> stmts_;  // guarded by mu_; keyed by the SQL constant
};

}  // namespace corvane
