// local_db.h
//
// LocalActivityDB: the append-only activity store that both companions open on one SQLite file
// (WAL journal, so the sync companion reads while the monitor writes). It owns the file format:
// the tables activity_log, sync_state and settings_cache, the partial index idx_unsynced, the
// index idx_type_recorded on (event_type, recorded_at) that keeps the extension reads to the
// rows of their window, the partial index idx_session_end_app on (app_name, recorded_at) of
// the session_end rows that keeps the extension's session count to the extension browsers'
// sessions, the monitor's record of focus sessions (tables sessions and
// session_pages, index idx_sessions_ended; see "the monitor's record" below), all created on
// every open when missing, so a file made by an older version gains them, and the migrations:
// event_uuid for files made before that column existed, and for a file made before the record,
// its ended sessions (session_end rows of positive duration) taken into the record as whole
// sessions of one page in the same upgrade. The module also holds the uuid7 generator and
// EventRow, the record the sync companion uploads.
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
// Following the file: the store writes to the file its path names. When the path names another
// file or none (the other companion set a damaged file aside, a copy was renamed onto the path, the
// file was moved away), the store switches its connection to the file at the path (follow_file();
// every append_event looks first, with one stat). The switch is made under the same directory
// flock as the set-aside, so the two companions never switch, set aside or close at once, and it
// never lets a new connection meet the old connection's -wal and -shm: the old connection is
// checkpointed into its own file first when its -wal is still at the path, those two names are
// removed only when they are still the very files it opened (never ones another connection made
// for the new file meanwhile), the new connection opens, and the old one closes without touching
// any file by name. Rows this store appended after it last saw its file at the path (those that
// may have gone into the replaced file) are copied into the new file in the same step, with their
// event_uuid, unless the new file already holds them; the copies get new local_ids and are
// unsynced. Until a switch succeeds, appends go on in the old connection, which is safe as long
// as nothing opens the old -wal and -shm with another file, and are copied at the switch; a
// process killed meanwhile loses them when the old file was unlinked. A switch that cannot be made
// (a directory or a FIFO at the path, a file that cannot be opened) is logged as an ERROR when it
// starts failing and then at most every kReopenFailureLogSeconds, and is tried again at each
// append and follow_file(); the store records at the path again as soon as it opens.
// close() (and the destructor) makes the same checks under the same flock: a connection whose
// file was replaced removes the -wal and -shm at the path only when they are still its own (after
// copying its log into its file), so the file at the path never meets them, and never deletes
// another connection's; rows it has not seen confirmed at the path are carried over first. A switch
// holds the store's mutex (calls from other threads wait for it, then use the new file) and the
// flock for as long as the new file's open takes. The constructor's own open cannot tell an old
// connection's -wal from the file's own: a store opened at the path between a replacement and the
// running companion's switch would meet it (the running one switches at its next append or pass).
// Failure: database errors (open, full disk, a lock held past the busy time-out, corruption)
// are raised as DbError with SQLite's message. Only the schema work of opening waits past the
// busy time-out (up to SCHEMA_WAIT_LIMIT_SECONDS, see above); nothing else is retried here.
// Values that cannot be stored
// faithfully (a NaN in metadata, a metadata that is not an object) raise DbError before anything
// is written. After close() every method raises DbError. Rows written by other tools that cannot
// be read back faithfully (metadata that is not a JSON object, text that is not UTF-8) are handed
// out repaired, with a warning, so one bad row never stalls the upload of every later one.
#pragma once

#include <array>
#include <atomic>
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
// How often a store whose file was replaced and that cannot reopen the path logs that it still
// cannot.
inline constexpr double kReopenFailureLogSeconds = 60.0;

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

// What tells the usage rules whether a read of a window would read the same sessions again:
// how many ended sessions of the record its range holds, and the sum of their ids (a session
// ended, deleted or newly reached by the present changes one or both).
struct UsageRowsMark {
  std::int64_t rows = 0;
  double local_id_total = 0.0;

  bool operator==(const UsageRowsMark&) const = default;
};

// One page (or title) of a recorded focus session: what was in front, when it came to the front
// (seconds after the session's start, on the monitor's boot clock) and how long it stayed (none
// while it is still in front).
struct RecordedPage {
  std::string url = {};
  std::string title = {};
  double offset_seconds = 0.0;
  std::optional<double> seconds = std::nullopt;
};

// A focus session of the monitor's record (the tables sessions and session_pages). Times are
// Unix microseconds on the wall clock; lengths are seconds the monitor measured on its boot
// clock, so a step of the wall clock during the session moves none of them. The last sign of
// life is `beat_at` (the wall clock when it was given) and `beat_offset_seconds` (the seconds
// since the start, on the boot clock, at that moment). `recovery` is what a session_end
// written for a lost session needs (see CorvaneMonitor::close_sessions_left_open).
// Every member has an initializer so designated initializers may name only what they set.
struct RecordedSession {
  std::int64_t id = 0;
  std::string run_id = {};
  std::string bundle_id = {};
  std::string app_name = {};
  base::UnixMicros started_at = 0;
  base::UnixMicros beat_at = 0;
  double beat_offset_seconds = 0.0;
  std::optional<base::UnixMicros> ended_at = std::nullopt;  // none while open
  std::string end_reason = {};
  double duration_seconds = 0.0;
  base::json::Value recovery = base::json::Value::object();
  std::vector<RecordedPage> pages = {};  // in the order they were in front
};

// A page report of the browser extension as the receiver stored it (an activity row of one of
// EXTENSION_EVENT_TYPES and no bundle id).
struct StoredPageReport {
  std::int64_t local_id = 0;
  std::string url;
  std::string title;
  base::UnixMicros recorded_at = 0;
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

// What follow_file() found.
enum class FileFollow {
  kUnchanged,  // the path names the file the store uses (or cannot be examined)
  kReopened,   // the path named another file or none; the store now uses the file at the path
  kFailing,    // it did, and the file at the path cannot be opened: the old file takes the rows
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

  // Inserts one unsynced row with a fresh uuid7 and returns its local_id. Follows a replaced
  // file first (see follow_file()); while a switch fails the row goes to the old file and is
  // copied at the switch, and its local_id is the old file's.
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
  // Then, in one transaction of its own, the record's sessions that ended on those days, with
  // their pages (open sessions stay for the recovery).
  long long cleanup_old_records(int days = 365);

  // True when db_path no longer names the file this store opened (another companion set it
  // aside as damaged and made a fresh one, or it was moved or deleted): writes through this
  // object would land in a file nobody reads. A path that cannot be examined for another reason
  // (a permission) counts as unchanged.
  bool file_replaced() const;

  // When file_replaced(), switches to the file at the path (made when there is none), as the
  // header says: kReopened when it switched, kFailing when it could not (logged, see above);
  // kUnchanged otherwise, also on a closed store. Never raises: the store goes on in the old
  // file until a switch succeeds. A stop during the new file's schema wait counts as failing,
  // without a log.
  FileFollow follow_file();

  // How many switches follow_file() (or an append) has made in this store's life. From any thread.
  std::uint64_t file_generation() const { return generation_.load(); }

  // --- the monitor's record of focus sessions ---
  // Only the monitor writes it, each write in one transaction with the activity row it belongs
  // to, so the record and the event log never tell two stories; the receiver never writes it,
  // and nothing of it is uploaded. A write to a session that is not open in this store (another
  // monitor closed it as lost meanwhile, or it was never here) writes nothing, the row
  // included, and returns false: a session ends once.

  // Inserts `row` and an open session with its first page (`session.pages.front()`, which must
  // be there); the start is the session's first sign of life. Reads run_id, bundle_id,
  // app_name, started_at, recovery and the first page. Returns the session's id.
  std::int64_t begin_session(const RecordedSession& session, const NewEvent& row);

  // Closes the open session's present page after `left_seconds` in front, opens `next` and sets
  // the last sign of life and `recovery`; inserts `row`.
  bool change_session_page(std::int64_t id, double left_seconds, const RecordedPage& next,
                           base::UnixMicros beat_at, double beat_offset_seconds,
                           const base::json::Value& recovery, const NewEvent& row);

  // Sets the open session's last sign of life and `recovery`; with `row`, inserts it too.
  bool refresh_session(std::int64_t id, base::UnixMicros beat_at, double beat_offset_seconds,
                       const base::json::Value& recovery, const std::optional<NewEvent>& row);

  // Closes the open session: ended_at is its start plus `duration_seconds` (the end on the
  // session's own time line); its present page gets what the pages before it left of the
  // duration, and the url and title the session held at its end; inserts `row`.
  bool end_session(std::int64_t id, std::string_view end_reason, double duration_seconds,
                   const std::string& url, const std::string& title, const NewEvent& row);

  // Inserts a session that is already over (ended_at from its start and duration) with its
  // pages, and `row`: the end of a session whose start is not in this store's record (the
  // monitor reopened a replaced file meanwhile). Returns its id.
  std::int64_t record_ended_session(const RecordedSession& session, const NewEvent& row);

  // Every session of the record that is still open, with its pages, oldest first.
  std::vector<RecordedSession> open_sessions();

  // Calls `visit` with every ended session of the record (and its pages) that overlaps
  // [since, until]: ended_at at or after `since`, started_at at or before `until` (the usage
  // rules pass the present: a session dated later is no use yet), in ended_at order. One range
  // of the index on ended_at. The sessions are read under the store's lock and visited after
  // it is released, so `visit` may use the store. When reading fails part-way, the sessions
  // read so far are still visited, then the DbError is raised.
  void ended_sessions_between(base::UnixMicros since, base::UnixMicros until,
                              const std::function<void(const RecordedSession&)>& visit);

  // The mark of what ended_sessions_between(since, until) would read, from the index alone.
  UsageRowsMark usage_rows_mark(base::UnixMicros since, base::UnixMicros until);

  // The newest page report the receiver stored for a browser whose report names one of
  // `app_names` (the row's application name), dated no later than now; none when there is none.
  std::optional<StoredPageReport> latest_page_report(const std::vector<std::string>& app_names);

  // The url of the page the record put in front last, after `after`, in a session of one of
  // `bundle_ids` (open or ended); none when the record holds no such page.
  std::optional<std::string> last_recorded_url_after(const std::vector<std::string>& bundle_ids,
                                                     base::UnixMicros after);

  // The time the usage rules count their windows from, kept in the store's table usage_window
  // (one row, made by the first call on a file, not when the store opens): the stored time, or
  // `if_unset` when the store holds none yet, which is then stored and stays. A stored text that
  // cannot be read is replaced by `if_unset`, with a warning. The table is this store's only:
  // a fresh store (another identity) starts its own reference.
  base::UnixMicros usage_window_reference(base::UnixMicros if_unset);

  // Closes the connection, following a replaced file first when rows appended since the path was
  // last seen would otherwise stay in the replaced file only; never deletes a -wal or -shm that
  // is not this connection's. Idempotent.
  void close();

 private:
  class Statement;

  static EventRow event_row_from(Statement& st, bool warn);

  using FileId = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
  struct CarriedRow;

  // `dir_locked`: the caller holds the directory flock (the damage path takes it otherwise).
  void open_locked(int busy_timeout_ms, OpenCheck check, bool dir_locked = false);
  // follow_file() under mu_.
  FileFollow follow_locked();
  // The switch itself, under the directory flock; raises when it cannot be made, with the old
  // connection still in use. False when, under the lock, the path names this store's file again.
  bool switch_file_locked(std::size_t& carried, std::size_t& already_there);
  // The rows of unconfirmed_ as the old connection `old_db` holds them.
  std::vector<CarriedRow> read_carried_rows(sqlite3* old_db);
  // Inserts `rows` in one transaction, skipping those the file holds with the same local_id and
  // event_uuid; returns how many were already there.
  std::size_t write_carried_rows(const std::vector<CarriedRow>& rows);
  // Logs a failing switch: at its start, then at most every kReopenFailureLogSeconds.
  void note_follow_failure(const std::string& reason);
  // close() under mu_ (see close()); never raises.
  void close_following_locked() noexcept;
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
  // Keeps the device and inode that db_path_ names now, for file_replaced(), and those of the
  // -wal and -shm at the path, which the open has just opened (none when there are none).
  void remember_file_id();
  // Runs `body` in one write transaction (BEGIN IMMEDIATE), rolled back when it throws or
  // returns false. Called with mu_ held.
  bool in_transaction(const std::function<bool()>& body);
  // Inserts `row` as append_event does; with mu_ held, inside a transaction.
  std::int64_t insert_event_locked(const NewEvent& row);
  // Sets the open session's last sign of life and recovery text; false when it is not open in
  // this file. With mu_ held, inside a transaction.
  bool beat_session_locked(std::int64_t id, base::UnixMicros beat_at, double beat_offset_seconds,
                           const std::string& recovery_text);
  // Inserts the session and its pages; with mu_ held, inside a transaction.
  std::int64_t insert_session_locked(const RecordedSession& session);
  // The record's sessions that `st` selects (the columns of kSessionColumns), with their pages.
  std::vector<RecordedSession> read_sessions_locked(Statement& st);
  // The age clean-up's last step: the record's sessions that ended before `cutoff`.
  void delete_old_sessions(base::UnixMicros cutoff);
  // Within the schema's upgrade of a file made before the record of sessions: its ended
  // sessions, from the session_end rows, into the record.
  void record_legacy_sessions();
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
  int busy_timeout_ms_;
  OpenCheck check_;
  // The device and inode db_path_ named when the connection opened, and those of its -wal and
  // -shm; guarded by mu_.
  std::optional<FileId> file_id_;
  std::optional<FileId> wal_id_;
  std::optional<FileId> shm_id_;
  // local_ids appended since the path was last seen naming file_id_; guarded by mu_.
  std::vector<std::int64_t> unconfirmed_;
  std::atomic<std::uint64_t> generation_{0};
  // When the current run of failing switches began and was last logged (steady seconds); guarded
  // by mu_.
  std::optional<double> follow_failing_since_;
  double follow_failure_logged_at_ = 0.0;
  mutable std::mutex mu_;
  sqlite3* db_ = nullptr;                       // guarded by mu_; null after close()
  std::map<const char*, sqlite3_stmt*> stmts_;  // guarded by mu_; keyed by the SQL constant
};

}  // namespace corvane
