// monitor.h
//
// CorvaneMonitor: the monitor companion's engine. It holds at most one open focus session
// (UsageSession), opens and closes it on application switches, ends it early when the user is
// idle or the machine slept, enriches it with context snapshots, and writes it to the activity
// store as session_start, session_end, context_snapshot, idle_start, app_switch and url_change
// rows, with monitoring_start and monitoring_end around each run of monitor_loop(). Beside the
// rows it keeps the store's record of each session (LocalActivityDB::begin_session and the
// rest), written in the same transaction as the row it belongs to: the start, each page
// change, each context snapshot and heartbeat (the last sign of life), the end. The usage rules
// and the recovery of a lost monitor's sessions read that record, never the rows.
// monitor_loop() starts with the recovery (close_sessions_left_open), monitoring_start, the
// rules' loop start, the receiver (with the page in front of the front browser) and the first
// session check, then runs passes. run_one_pass() is one pass of the loop (the reopen of a
// replaced store file, the sleep-gap clip, switch or page change, then the duties: idle 10 s,
// limits 30 s, context 15 s, reload 60 s, heartbeat 30 s, each once strictly more than its
// period has passed; the limits also once the rules' next point has come
// (SessionRules::next_limit_check_boot_seconds), and the loop's wait ends by then), so tests
// drive the loop pass by pass on a manual clock.
// Time: rows carry wall-clock times, but durations, duty periods and the sleep gap are measured
// on the boot clock (monotonic, counting suspend), so a wall clock stepped back or forward
// neither stalls the duties nor cancels, stretches or ends a session.
//
// Collaborators are seams: ForegroundSource (the change detector and the URL policy),
// ContextCapture (none on this machine: every snapshot is then an empty object), SystemObserver
// (the workspace observer that ends the loop's wait on an activation; none here), SessionRules
// (the usage-rule checks, none until they are wired in), EngineChannel (the desktop
// application's messages, none outside IPC mode), the browser receiver, the native bridge (input
// idle time and autorelease pools; without it idle time comes from ioreg through the runner).
//
// Thread safety: everything runs on the loop's thread; the session is never touched elsewhere.
// Only stop_monitoring(), on_app_activation(), claim_loop() and handle_ipc_message() (the
// channel's reader thread) may be called from other threads.
// Failure: probes never fail an operation (idle falls back to 0.0, a failed snapshot is empty
// with a warning, an unknown frontmost application skips the step). Store errors are raised to
// the loop, but only after the session change they belong to is made: a failed write never
// leaves the old session open and accruing the next application's time.
// Logger: "corvane.monitor".
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/process.h"
#include "base/stop.h"
#include "base/time.h"
#include "corvane/config.h"
#include "corvane/constants.h"
#include "corvane/engine/engine_seams.h"
#include "corvane/engine/usage_session.h"
#include "corvane/probes/activity_monitor.h"
#include "corvane/probes/native_bridge.h"
#include "corvane/receiver/browser_receiver.h"
#include "corvane/store/local_db.h"

namespace corvane {

inline constexpr double SLEEP_GAP_SECONDS = 90.0;
// Idle longer than this before a switch is taken off the ended session.
inline constexpr double SWITCH_IDLE_SUBTRACT_SECONDS = 60.0;
inline constexpr double IOREG_IDLE_TIMEOUT_SECONDS = 2.0;
inline constexpr double IDLE_CHECK_INTERVAL_SECONDS = 10.0;

inline constexpr std::string_view END_APP_SWITCH = "app_switch";
inline constexpr std::string_view END_IDLE_TIMEOUT = "idle_timeout";
inline constexpr std::string_view END_SYSTEM_GAP = "system_gap";
inline constexpr std::string_view END_MONITOR_STOP = "monitor_stop";
// A session that an earlier monitor left open (it was killed, or the machine lost power), closed
// by the next monitor's start at that monitor's last sign of life.
inline constexpr std::string_view END_MONITOR_LOST = "monitor_lost";
// The session open when config.json named another identity: ended in the store that holds its
// start, before the monitor moves to the new identity's store.
inline constexpr std::string_view END_IDENTITY_CHANGE = "identity_change";
// The pause between two tries of a start write that found the store locked.
inline constexpr double START_WRITE_RETRY_SECONDS = 0.5;

// A moment on both time lines: the wall clock for the rows, the boot clock for lengths.
struct EngineTime {
  base::UnixMicros wall = 0;
  double boot = 0.0;  // Clock::boot_seconds()
};

// What the engine asks about the foreground.
class ForegroundSource {
 public:
  virtual ~ForegroundSource() = default;
  virtual ChangeReport detect_app_changes() = 0;
  virtual FrontmostApp get_current_app_info() = 0;
  virtual PageInfo browser_url_and_title(std::string_view bundle_id) = 0;
  // Makes the detector take this application (and its current page) as the one in front, so
  // that the next look reports neither as a change.
  virtual void adopt_current_app(const std::string& bundle_id, const std::string& app_name) = 0;
};

// The process's detector and URL policy as the engine's foreground source.
class DetectorForegroundSource final : public ForegroundSource {
 public:
  DetectorForegroundSource(UnifiedActivityMonitor& detector, UrlPolicy& policy)
      : detector_(detector), policy_(policy) {}
  ChangeReport detect_app_changes() override { return detector_.detect_app_changes(); }
  FrontmostApp get_current_app_info() override { return detector_.get_current_app_info(); }
  PageInfo browser_url_and_title(std::string_view bundle_id) override {
    return policy_.browser_url_and_title(bundle_id);
  }
  void adopt_current_app(const std::string& bundle_id, const std::string& app_name) override;

 private:
  UnifiedActivityMonitor& detector_;
  UrlPolicy& policy_;
};

inline constexpr const char* SYNC_DISABLED_WARNING =
    "Sync disabled \u2014 sign in from the tray menu to connect your device.";

struct MonitorDeps {
  const base::Clock& clock;
  base::ProcessRunner& processes;
  NativeBridge& bridge;
  ForegroundSource& foreground;
  ContextCapture* context_capture = nullptr;  // none on this machine
  SessionRules* rules = nullptr;
  const base::StopToken* stop = nullptr;  // interrupts the ioreg child and the loop's waits
  BrowserReceiver* receiver = nullptr;
  EngineChannel* channel = nullptr;
  SystemObserver* app_observer = nullptr;  // none on this machine
  // The reload duty's period; only black-box tests make it shorter.
  double reload_interval_seconds = constants::RULES_RELOAD_INTERVAL_SECONDS;
  // The heartbeat duty's period; only black-box tests make it shorter.
  double heartbeat_interval_seconds = constants::HEARTBEAT_INTERVAL_SECONDS;
};

// The monitor's store on `db_path`. It is opened without reading the whole file for damage
// (OpenCheck::kSchemaOnly; the sync companion's open does that read), so the first session is
// recorded at once on a store of any size.
std::shared_ptr<LocalActivityDB> open_monitor_store(const std::string& db_path,
                                                    const base::Clock& clock);

class CorvaneMonitor final : public RulesHost {
 public:
  // `db` null opens the store on config.db_path with open_monitor_store. The references in `deps`
  // must outlive the engine. idle_threshold_seconds and last_activity_check are fixed here.
  CorvaneMonitor(LocalConfig config, std::shared_ptr<LocalActivityDB> db, MonitorDeps deps);
  CorvaneMonitor(const CorvaneMonitor&) = delete;
  CorvaneMonitor& operator=(const CorvaneMonitor&) = delete;

  // --- focus sessions ---
  void start_session(const std::string& bundle_id, const std::string& app_name,
                     const std::string& url = "", const std::string& title = "",
                     const std::optional<base::json::Value>& context_snapshot = std::nullopt,
                     const std::optional<base::json::Value>& provenance = std::nullopt);
  // `end_time` none is now. A given end before the session's start is its start.
  void end_current_session(std::optional<EngineTime> end_time = std::nullopt,
                           std::string_view end_reason = END_APP_SWITCH);
  // More than SLEEP_GAP_SECONDS on the boot clock between the ticks: the machine slept (or the
  // process was frozen), and the session ends at the previous tick.
  void clip_session_on_wake_gap(EngineTime tick, EngineTime previous_tick);
  bool check_and_handle_idle_state();
  double get_system_idle_seconds();
  bool is_system_idle();
  // True when it opened a session.
  bool ensure_current_session();
  void record_context_snapshot_event(std::string_view reason = "periodic");
  std::pair<std::string, std::string> current_app_context(const std::string& bundle_id,
                                                          const std::string& app_name,
                                                          const std::string& fallback_url = "",
                                                          const std::string& fallback_title = "");
  base::json::Value build_context_snapshot(const std::string& bundle_id,
                                           const std::string& app_name, const std::string& url,
                                           const std::string& title);
  bool update_current_session_context(const base::json::Value& snapshot,
                                      const std::optional<base::json::Value>& provenance);

  // --- the loop ---
  // Sets the last-run times of the limit, context, reload and heartbeat duties and the last
  // tick to now, as the loop start does (the idle check keeps its construction time).
  void reset_duty_times();
  // One pass at the clock's now: the sleep-gap clip against the previous tick, the change
  // report, the due duties. The wait between passes is the caller's.
  void run_one_pass();
  // The switch and page-change steps with the resolved url and title.
  void handle_app_switch(const std::string& bundle_id, const std::string& app_name,
                         const std::string& url, const std::string& title);
  void handle_page_change(const std::string& url, const std::string& title);
  // Closes the session's present page into its earlier pages, with its time in front.
  void leave_current_page(UsageSession& session);
  // The heartbeat duty: the file monitor.heartbeat in the data directory (failures ignored),
  // and the open session's last sign of life in the store's record (a failure is logged; the
  // next beat tries again). Then the recovery again for the sessions of other monitors' runs:
  // a monitor restarted soon after a crash finds the dead one's session still within two
  // periods of its last beat at the loop start, and closes it at a beat once the two periods
  // have passed (a failure is logged; the next beat tries again).
  void write_heartbeat();
  // The loop start's recovery, before its monitoring_start: every session the store's record
  // holds open whose monitor gave no sign of life within two heartbeat periods (a sign dated
  // after now is no evidence) gets its session_end, reason END_MONITOR_LOST, and is closed in
  // the record, in one transaction. It ends at its last sign of life on its own time line (its
  // start plus the boot-clock seconds the record holds): the latest of its page changes and
  // beats that is not after now, never before its start; recorded at that end. The row has
  // every field a session_end has, from what the record kept of the session, so it is counted
  // and uploaded as any other. A session still alive (another monitor on the same store) is
  // left alone, and so is every session of this monitor's own run. Returns how many it closed.
  // Store errors are raised.
  int close_sessions_left_open();
  // The first step of every pass: lets the store follow its file (LocalActivityDB::follow_file:
  // when the sync companion set a damaged file aside and made a fresh one, or the file was moved
  // or replaced, the store switches safely to the file at the path). Once per switch, whether
  // made here or at an append (the receiver's), it goes through switch_store and logs once.
  void reopen_store_if_replaced();
  // The one place the engine's store changes, on the loop's thread: `next` becomes the store of
  // the engine and of the receiver (handed to the receiver first, without binding again). After
  // an identity change `next` is a store on the new path and the old one closes when its last
  // user lets go; after a followed file it is the same store, which already writes to the file
  // at the path (the old file may be gone).
  void switch_store(std::shared_ptr<LocalActivityDB> next);
  // The reload duty: config.json of the data directory again; on an identity change the open
  // session ends (END_IDENTITY_CHANGE) in the store that holds its start, a store on the new
  // record's db_path takes over (through switch_store), and after the rules a session
  // opens there for the application in front; rules; pending moments. Raises ConfigError for a
  // file that cannot be read or parsed, leaving the record in force; the loop tries again after
  // the duty's period. A store error of the session change is raised after the rest is done.
  void reload_config();
  // Sends the claimed moments over the channel (none without one): at most MAX_PENDING_MOMENTS,
  // the newest, with a warning naming how many older ones were dropped.
  void forward_pending_moments();

  // Runs the loop until stop_monitoring() or an interrupt, then its stop work, and returns.
  // Errors of the start steps before the first session check leave without the stop work; an
  // error of the first session check (a row that cannot be written) is logged as in a pass, and
  // the loop goes on.
  // Runs on a loop claimed with claim_loop(), or claims one itself; returns at once while
  // another loop is starting, running or stopping. A stop_monitoring command handled before
  // the loop started is kept: recording stays off, `paused` stays, and the loop goes straight
  // to its stop work.
  void monitor_loop();

  // The loop's life: at most one loop runs at a time, and the channel's start_monitoring only
  // starts one when none ever ran.
  enum class LoopState { kNotRunning, kStarting, kRunning, kStopping, kEnded };
  // Reserves the next monitor_loop() for the caller (state kStarting). Call it before the
  // channel's reader starts, so that a start_monitoring already waiting in the input finds the
  // loop taken. False when a loop was already claimed or ran.
  bool claim_loop();
  LoopState loop_state() const { return loop_state_.load(); }

  // A command of the desktop application, on the channel's reader thread: "stop_monitoring"
  // (the loop ends after its current wait, the receiver stops recording, "1" is written to
  // `paused`, a failed write ignored), "update_config" (the rules are reloaded, no
  // rules_status), "start_monitoring" (runs a loop on the calling thread when none was ever
  // claimed). Other types, or none, are ignored. Throws std::invalid_argument for a value that
  // is not an object; errors of the reload or of a loop it runs are raised.
  void handle_ipc_message(const base::json::Value& message);
  // From any thread: the loop ends when its current wait ends.
  void stop_monitoring() { is_monitoring_.store(false); }
  bool is_monitoring() const { return is_monitoring_.load(); }
  // The workspace observer's callback: the next pass starts at once.
  void on_app_activation() { app_switch_wake_.wake(); }
  double total_monitoring_time() const { return total_monitoring_time_; }

  // The usage-rule checks, when they are built after the engine (they read it as their host).
  // Call before monitor_loop().
  void set_rules(SessionRules* rules) { deps_.rules = rules; }
  // The workspace observer that wakes the loop (its callback calls on_app_activation()), when
  // it is built after the engine. Started by the loop start, stopped by its stop work. Call
  // before monitor_loop().
  void set_app_observer(SystemObserver* observer) { deps_.app_observer = observer; }

  // --- what the rule checks read (RulesHost) ---
  // From any thread: the store in use now.
  std::shared_ptr<LocalActivityDB> rules_store() override;
  const UsageSession* open_session() override {
    return current_session_.has_value() ? &*current_session_ : nullptr;
  }
  FrontmostApp frontmost_app() override { return deps_.foreground.get_current_app_info(); }
  std::pair<std::string, std::string> app_context(const std::string& bundle_id,
                                                  const std::string& app_name,
                                                  const std::string& fallback_url,
                                                  const std::string& fallback_title) override {
    return current_app_context(bundle_id, app_name, fallback_url, fallback_title);
  }

  const std::optional<UsageSession>& current_session() const { return current_session_; }
  const LocalConfig& config() const { return config_; }
  LocalActivityDB& db() { return *db_; }
  double idle_threshold_seconds() const { return idle_threshold_seconds_; }
  // The boot clock at the last idle check.
  double last_activity_check() const { return last_activity_check_; }

 private:
  base::UnixMicros now() const { return deps_.clock.now_utc(); }
  double boot_now() const { return deps_.clock.boot_seconds(); }
  EngineTime engine_now() const { return EngineTime{now(), boot_now()}; }
  double ioreg_idle_seconds();
  void stop_work();
  // Takes the loop for monitor_loop(): true when it was claimed for the caller or is free.
  bool enter_loop();
  void pause_from_command();
  const base::StopToken& stop_token() const;
  bool has_capture() const { return deps_.context_capture != nullptr; }
  // Runs a store write of the loop start until it gets past a lock held by another connection
  // (DbError::busy()): each refusal is logged and tried again after START_WRITE_RETRY_SECONDS;
  // a stop ends the wait with base::Interrupted. Other errors are raised.
  template <typename F>
  void riding_out_locks(std::string_view what, F&& write);
  // Runs one write; a std::exception is kept (the first one) instead of thrown, so the steps
  // after it still run. base::Interrupted passes.
  template <typename F>
  void write_keeping_error(std::exception_ptr& first_error, F&& write);
  // The open session's place in a store's record.
  struct SessionRecord {
    std::int64_t id = 0;
    std::weak_ptr<LocalActivityDB> store;  // the store whose record holds it
    // The store's file generation the record was written in: a store that followed its file
    // to another one (LocalActivityDB::follow_file, also at a receiver's append) no longer
    // holds it.
    std::uint64_t generation = 0;
  };
  // True when `record` is in the store in use now, in the file it uses now.
  bool record_in_store(const std::optional<SessionRecord>& record) const;
  // The open session, its record closed meanwhile by another monitor's recovery: dropped
  // without an end of its own, the countdown cleared.
  void drop_session_closed_elsewhere();
  // True when the store followed its file to another one since `record` was written: the
  // record stayed behind with the old file, and the session goes on without it (a record
  // write that finds the session not open is then no sign of another monitor).
  bool left_with_old_file(const SessionRecord& record) const;
  // The ended session as a whole record, for a store whose record lacks its start.
  RecordedSession whole_record(const UsageSession& ended, std::string_view end_reason) const;
  // The loop start, with a receiver: the page in front of the front browser, from the
  // browser's newest page report in the store, handed to the receiver's page cache as the
  // receiver would have kept it (when the cache has none for that browser yet), unless the
  // record shows a session of that browser that put another page in front after the report.
  void seed_page_in_front();

  LocalConfig config_;
  // Replaced only on the loop's thread, under db_mutex_; other threads take it under the lock.
  mutable std::mutex db_mutex_;
  std::shared_ptr<LocalActivityDB> db_;
  // db_'s file_generation() when the engine last took note of it; the loop's thread only.
  std::uint64_t store_generation_ = 0;
  MonitorDeps deps_;
  double idle_threshold_seconds_;
  // The duties' last runs, on the boot clock.
  double last_activity_check_;
  EngineTime last_loop_tick_;
  double last_limit_check_;
  double last_context_check_;
  double last_reload_;
  double last_heartbeat_;
  std::optional<UsageSession> current_session_;
  std::optional<SessionRecord> record_;  // the open session's, when its start was recorded
  // This run's identifier in the record, made at each loop start.
  std::string run_id_ = uuid7();
  std::atomic<bool> is_monitoring_{false};
  std::atomic<LoopState> loop_state_{LoopState::kNotRunning};
  // Orders a stop_monitoring command against the loop start's is_monitoring, recording and
  // `paused` steps, so a stop is never undone by a start that was already under way.
  std::mutex pause_mu_;
  bool pause_requested_ = false;  // guarded by pause_mu_; set by stop_monitoring, kept for good
  base::UnixMicros monitoring_start_time_ = 0;
  double monitoring_start_boot_ = 0.0;
  double total_monitoring_time_ = 0.0;
  base::Waker app_switch_wake_;
};

}  // namespace corvane
