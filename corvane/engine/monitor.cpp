#include "corvane/engine/monitor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "corvane/constants.h"
#include "corvane/probes/native_memory.h"
#include "corvane/probes/url_watcher.h"
#include "corvane/store/pending_moments.h"

namespace corvane {
namespace {

using base::json::Value;

const base::log::Logger& monitor_logger() {
  static const base::log::Logger log("corvane.monitor");
  return log;
}

bool known(const std::optional<std::string>& part) { return part.has_value() && !part->empty(); }

bool is_non_empty_object(const Value& value) { return value.is_object() && !value.empty(); }

// What a session_end written for the session after its monitor was lost needs, as the session
// holds it now.
Value recovery_of(const UsageSession& session) {
  Value recovery = Value::object();
  recovery["url"] = session.url;
  recovery["title"] = session.title;
  recovery["url_change_count"] = session.url_change_count;
  recovery["context_change_count"] = session.context_change_count;
  recovery["artifact_ids"] = std::vector<std::string>(session.observed_artifact_ids.begin(),
                                                      session.observed_artifact_ids.end());
  recovery["context"] = session.last_context_snapshot.has_value() &&
                                is_non_empty_object(*session.last_context_snapshot)
                            ? *session.last_context_snapshot
                            : Value::object();
  Value hints = Value::array();
  for (const auto& hint : session.provenance_hints) hints.push_back(hint);
  recovery["provenance_hints"] = std::move(hints);
  return recovery;
}

}  // namespace

std::shared_ptr<LocalActivityDB> open_monitor_store(const std::string& db_path,
                                                    const base::Clock& clock) {
  return std::make_shared<LocalActivityDB>(std::filesystem::path(db_path), clock, nullptr, 5000,
                                           OpenCheck::kSchemaOnly);
}

CorvaneMonitor::CorvaneMonitor(LocalConfig config, std::shared_ptr<LocalActivityDB> db,
                               MonitorDeps deps)
    : config_(std::move(config)),
      db_(db ? std::move(db) : open_monitor_store(config_.db_path, deps.clock)),
      store_generation_(db_->file_generation()),
      deps_(deps),
      idle_threshold_seconds_(static_cast<double>(config_.idle_threshold_seconds)),
      last_activity_check_(deps.clock.boot_seconds()),
      last_loop_tick_{deps.clock.now_utc(), last_activity_check_},
      last_limit_check_(last_activity_check_),
      last_context_check_(last_activity_check_),
      last_reload_(last_activity_check_),
      last_heartbeat_(last_activity_check_) {}

template <typename F>
void CorvaneMonitor::riding_out_locks(std::string_view what, F&& write) {
  const base::StopToken& stop = stop_token();
  for (;;) {
    stop.throw_if_stopped();
    try {
      write();
      return;
    } catch (const DbError& e) {
      if (!e.busy()) throw;
      monitor_logger().warning("Database is locked by another connection (" +
                               std::string(e.what()) + "); trying again: " + std::string(what));
    }
    if (stop.wait_for(START_WRITE_RETRY_SECONDS)) stop.throw_if_stopped();
  }
}

template <typename F>
void CorvaneMonitor::write_keeping_error(std::exception_ptr& first_error, F&& write) {
  try {
    write();
  } catch (const std::exception&) {
    if (!first_error) first_error = std::current_exception();
  }
}

// --- focus sessions ---

void CorvaneMonitor::start_session(const std::string& bundle_id, const std::string& app_name,
                                   const std::string& url, const std::string& title,
                                   const std::optional<Value>& context_snapshot,
                                   const std::optional<Value>& provenance) {
  std::exception_ptr first_error;
  // The old session is gone even when its row cannot be written; the new one opens regardless.
  write_keeping_error(first_error, [&] { end_current_session(std::nullopt, END_APP_SWITCH); });
  record_.reset();

  UsageSession session;
  session.app_name = app_name;
  session.bundle_id = bundle_id;
  session.url = url;
  session.title = title;
  const EngineTime start = engine_now();
  session.start_time = start.wall;
  session.start_boot_seconds = start.boot;
  current_session_ = std::move(session);

  const Value snapshot = context_snapshot.value_or(Value::object());
  update_current_session_context(snapshot, provenance);

  UsageSession& current = *current_session_;
  if (current.url.empty()) current.url = url;
  if (current.title.empty()) current.title = title;
  current.reported_url = current.url;
  current.reported_title = current.title;

  Value metadata = Value::object();
  if (is_non_empty_object(snapshot)) {
    metadata["artifact_id"] = snapshot_artifact_id(snapshot);
    metadata["context"] = snapshot;
  }
  if (provenance.has_value()) metadata["start_provenance"] = *provenance;
  write_keeping_error(first_error, [&] {
    // The row and the record's session in one transaction: the session exists in the store
    // exactly when its start row does.
    const std::uint64_t generation = db_->file_generation();
    const std::int64_t id = db_->begin_session(
        RecordedSession{.run_id = run_id_,
                        .bundle_id = current.bundle_id,
                        .app_name = current.app_name,
                        .started_at = current.start_time,
                        .recovery = recovery_of(current),
                        .pages = {RecordedPage{.url = current.url, .title = current.title}}},
        NewEvent{.event_type = "session_start",
                 .app_name = current.app_name,
                 .bundle_id = current.bundle_id,
                 .window_title = current.title,
                 .url = current.url,
                 .url_domain = domain_from_url(current.url),
                 .metadata = std::move(metadata)});
    // A follow of the file while the write ran (a receiver's append) leaves it unknown which
    // file took the session: the one in use now holds it only if it lists it open.
    std::uint64_t written_in = generation;
    if (db_->file_generation() != generation) {
      written_in = 0;
      for (const RecordedSession& open : db_->open_sessions()) {
        if (open.id == id && open.run_id == run_id_) written_in = db_->file_generation();
      }
    }
    record_ = SessionRecord{.id = id, .store = db_, .generation = written_in};
  });

  if (deps_.rules != nullptr && current_session_.has_value()) {
    write_keeping_error(first_error,
                        [&] { deps_.rules->check_rule_at_session_start(*current_session_); });
  }
  if (first_error) std::rethrow_exception(first_error);
}

void CorvaneMonitor::end_current_session(std::optional<EngineTime> end_time,
                                         std::string_view end_reason) {
  if (!current_session_.has_value()) return;
  UsageSession& session = *current_session_;
  EngineTime end = end_time.value_or(engine_now());
  if (end.boot < session.start_boot_seconds) end = {session.start_time, session.start_boot_seconds};
  double duration = end.boot - session.start_boot_seconds;
  if (!end_time.has_value() && end_reason == END_APP_SWITCH) {
    // A window that closed by itself long after the last input: that stretch was not use.
    const double idle = get_system_idle_seconds();
    if (idle > SWITCH_IDLE_SUBTRACT_SECONDS) duration = std::max(0.0, duration - idle);
  }
  duration = std::max(0.0, duration);

  const Value final_context =
      session.last_context_snapshot.has_value()
          ? *session.last_context_snapshot
          : build_context_snapshot(session.bundle_id, session.app_name, session.url, session.title);
  const std::string artifact_id = snapshot_artifact_id(final_context);
  if (!artifact_id.empty()) session.observed_artifact_ids.insert(artifact_id);
  const std::string window_title = snapshot_window_title(final_context);
  if (!window_title.empty()) session.title = window_title;

  const std::vector<std::string> artifact_ids(session.observed_artifact_ids.begin(),
                                              session.observed_artifact_ids.end());
  Value hints = Value::array();
  for (const auto& hint : session.provenance_hints) hints.push_back(hint);
  Value outcome_labels = Value::object();
  if (has_capture()) {
    outcome_labels = deps_.context_capture->infer_outcome_labels(
        duration, session.url_change_count, session.context_change_count, artifact_ids,
        final_context, hints);
  }
  session.end_time = end.wall;
  session.duration_seconds = duration;

  Value metadata = Value::object();
  metadata["end_reason"] = std::string(end_reason);
  metadata["artifact_ids"] = artifact_ids;
  metadata["url_change_count"] = session.url_change_count;
  metadata["context_change_count"] = session.context_change_count;
  metadata["provenance_hints"] = std::move(hints);
  metadata["context"] = is_non_empty_object(final_context) ? final_context : Value::object();
  metadata["outcome_labels"] = std::move(outcome_labels);

  // The session is closed before its row is written: a store error must not leave it open.
  const UsageSession ended = std::move(session);
  current_session_.reset();
  const std::optional<SessionRecord> record = std::exchange(record_, std::nullopt);
  std::exception_ptr first_error;
  write_keeping_error(first_error, [&] {
    NewEvent row{.event_type = "session_end",
                 .app_name = ended.app_name,
                 .bundle_id = ended.bundle_id,
                 .window_title = ended.title,
                 .url = ended.url,
                 .url_domain = domain_from_url(ended.url),
                 .duration_seconds = ended.duration_seconds,
                 .metadata = std::move(metadata)};
    const bool in_store = record_in_store(record);
    if (in_store && db_->end_session(record->id, end_reason, ended.duration_seconds, ended.url,
                                     ended.title, row)) {
      return;
    }
    if (in_store && !left_with_old_file(*record)) {
      // Another monitor took this one for lost and closed the session at its last sign of
      // life: that end stands, and a second one would count the time twice.
      monitor_logger().warning("The session of " + ended.app_name +
                               " was closed meanwhile by another monitor; its end is not recorded "
                               "again");
    } else {
      // Its start is not in the record of the file in use (the file was replaced under the
      // monitor, or the start could not be written): the record takes the session whole, as
      // it ended.
      db_->record_ended_session(whole_record(ended, end_reason), row);
    }
  });
  if (deps_.rules != nullptr) {
    write_keeping_error(first_error, [&] { deps_.rules->clear_rule_timer(); });
  }
  if (first_error) std::rethrow_exception(first_error);
}

void CorvaneMonitor::clip_session_on_wake_gap(EngineTime tick, EngineTime previous_tick) {
  // On the boot clock: a step of the wall clock is no gap, a suspend is.
  if (tick.boot - previous_tick.boot <= SLEEP_GAP_SECONDS) return;
  if (!current_session_.has_value()) return;
  // The loop was suspended: none of the gap was use of the application.
  end_current_session(previous_tick, END_SYSTEM_GAP);
}

bool CorvaneMonitor::check_and_handle_idle_state() {
  const double idle = get_system_idle_seconds();
  double threshold = idle_threshold_seconds_;
  if (current_session_.has_value() && is_passive_session(*current_session_)) {
    threshold = constants::PASSIVE_IDLE_THRESHOLD_SECONDS;
  }
  if (idle <= threshold || !current_session_.has_value()) return false;
  const EngineTime current = engine_now();
  end_current_session(EngineTime{current.wall - base::from_seconds(idle), current.boot - idle},
                      END_IDLE_TIMEOUT);
  Value metadata = Value::object();
  metadata["system_state"] = Value::object();
  db_->append_event(NewEvent{.event_type = "idle_start",
                             .app_name = "system",
                             .duration_seconds = idle,
                             .metadata = std::move(metadata)});
  return true;
}

double CorvaneMonitor::get_system_idle_seconds() {
  if (native::InputIdle* idle = deps_.bridge.input_idle()) {
    try {
      return idle->seconds_since_last_input();
    } catch (const std::exception&) {
      return 0.0;
    }
  }
  return ioreg_idle_seconds();
}

double CorvaneMonitor::ioreg_idle_seconds() {
  base::RunOptions options;
  options.argv = {"ioreg", "-c", "IOHIDSystem"};
  options.timeout_seconds = IOREG_IDLE_TIMEOUT_SECONDS;
  options.new_session = true;
  options.stop = deps_.stop;
  try {
    const base::RunResult result = deps_.processes.run(options);
    if (!result.ok()) return 0.0;
    return parse_ioreg_idle_seconds(result.out);
  } catch (const std::exception&) {
    return 0.0;
  }
}

bool CorvaneMonitor::is_system_idle() {
  return get_system_idle_seconds() > idle_threshold_seconds_;
}

bool CorvaneMonitor::ensure_current_session() {
  if (current_session_.has_value()) return false;
  // The configured threshold, also in front of a player: after an idle end the session opens
  // again only once input returns.
  if (get_system_idle_seconds() > idle_threshold_seconds_) return false;
  const FrontmostApp app = deps_.foreground.get_current_app_info();
  if (!known(app.bundle_id) || !known(app.name)) return false;
  const auto [url, title] = current_app_context(*app.bundle_id, *app.name);
  const Value snapshot = build_context_snapshot(*app.bundle_id, *app.name, url, title);
  start_session(*app.bundle_id, *app.name, url, title, snapshot, std::nullopt);
  return true;
}

void CorvaneMonitor::record_context_snapshot_event(std::string_view reason) {
  if (!current_session_.has_value()) return;
  const FrontmostApp app = deps_.foreground.get_current_app_info();
  if (!known(app.bundle_id) || !known(app.name)) return;
  if (*app.bundle_id != current_session_->bundle_id) return;

  UsageSession& session = *current_session_;
  const auto [url, title] =
      current_app_context(*app.bundle_id, *app.name, session.url, session.title);
  if (!url.empty()) session.url = url;
  if (!title.empty()) session.title = title;

  const Value snapshot =
      build_context_snapshot(*app.bundle_id, *app.name, session.url, session.title);
  if (!is_non_empty_object(snapshot)) return;
  std::optional<Value> provenance;
  if (has_capture() && session.last_context_snapshot.has_value()) {
    provenance = deps_.context_capture->infer_interruption_provenance(
        *session.last_context_snapshot, snapshot, Value::array());
  }
  if (!update_current_session_context(snapshot, provenance)) return;

  Value metadata = Value::object();
  metadata["reason"] = std::string(reason);
  metadata["artifact_id"] = snapshot_artifact_id(snapshot);
  metadata["context"] = snapshot;
  metadata["provenance"] = provenance.value_or(Value::object());
  NewEvent row{.event_type = "context_snapshot",
               .app_name = *app.name,
               .bundle_id = session.bundle_id,
               .window_title = session.title,
               .url = session.url,
               .url_domain = domain_from_url(session.url),
               .metadata = std::move(metadata)};
  if (!record_in_store(record_)) {
    db_->append_event(row);
  } else if (!db_->refresh_session(record_->id, now(),
                                   std::max(0.0, boot_now() - session.start_boot_seconds),
                                   recovery_of(session), row)) {
    if (left_with_old_file(*record_)) {
      db_->append_event(row);
    } else {
      drop_session_closed_elsewhere();
    }
  }
}

std::pair<std::string, std::string> CorvaneMonitor::current_app_context(
    const std::string& bundle_id, const std::string& app_name, const std::string& fallback_url,
    const std::string& fallback_title) {
  std::string url = fallback_url;
  std::string title = fallback_title;
  if (ALL_BROWSERS.contains(bundle_id)) {
    const PageInfo page = deps_.foreground.browser_url_and_title(bundle_id);
    if (!page.url.empty()) url = page.url;
    if (!page.title.empty()) title = page.title;
  }
  if (title.empty() && has_capture()) {
    std::string captured = deps_.context_capture->capture_frontmost_window_title(app_name);
    if (!captured.empty()) title = std::move(captured);
  }
  return {std::move(url), std::move(title)};
}

Value CorvaneMonitor::build_context_snapshot(const std::string& bundle_id,
                                             const std::string& app_name, const std::string& url,
                                             const std::string& title) {
  if (!has_capture()) return Value::object();
  try {
    Value snapshot = deps_.context_capture->build_context_snapshot(bundle_id, app_name, url, title,
                                                                   Value::object());
    return snapshot.is_object() ? snapshot : Value::object();
  } catch (const std::exception& e) {
    monitor_logger().warning(std::string("Failed to build macOS context snapshot: ") + e.what());
    return Value::object();
  }
}

bool CorvaneMonitor::update_current_session_context(const Value& snapshot,
                                                    const std::optional<Value>& provenance) {
  if (!current_session_.has_value() || !is_non_empty_object(snapshot)) return false;
  UsageSession& session = *current_session_;
  const std::string artifact_id = snapshot_artifact_id(snapshot);
  if (!artifact_id.empty()) session.observed_artifact_ids.insert(artifact_id);
  const std::string window_title = snapshot_window_title(snapshot);
  if (!window_title.empty()) session.title = window_title;

  std::string fingerprint = snapshot_fingerprint(snapshot);
  const bool changed = !session.last_context_fingerprint.empty() && !fingerprint.empty() &&
                       session.last_context_fingerprint != fingerprint;
  if (changed) ++session.context_change_count;
  session.last_context_snapshot = snapshot;
  session.last_context_fingerprint = std::move(fingerprint);
  session.last_snapshot_recorded_at = now();

  if (provenance.has_value() && !provenance->is_null() && !provenance->empty()) {
    session.provenance_hints.push_back(*provenance);
    while (session.provenance_hints.size() > MAX_PROVENANCE_HINTS) {
      session.provenance_hints.pop_front();
    }
  }
  return changed;
}

// --- the loop ---

void CorvaneMonitor::reset_duty_times() {
  const EngineTime t = engine_now();
  last_limit_check_ = t.boot;
  last_context_check_ = t.boot;
  last_reload_ = t.boot;
  last_heartbeat_ = t.boot;
  last_loop_tick_ = t;
}

void CorvaneMonitor::run_one_pass() {
  const EngineTime tick = engine_now();
  // The probes' temporary framework objects go with each pass, so memory stays flat for days.
  auto pool = autorelease_pool(deps_.bridge);
  reopen_store_if_replaced();
  clip_session_on_wake_gap(tick, last_loop_tick_);
  last_loop_tick_ = tick;

  const ChangeReport change = deps_.foreground.detect_app_changes();
  if (change.changed && change.report.has_value() && !change.report->empty()) {
    const FrontmostApp app = deps_.foreground.get_current_app_info();
    if (known(app.bundle_id) && known(app.name)) {
      const bool page_change_in_session =
          change.kind == ChangeReport::Kind::kPageChange && current_session_.has_value();
      const std::string fallback_url = page_change_in_session ? current_session_->url : "";
      const std::string fallback_title = page_change_in_session ? current_session_->title : "";
      const auto [url, title] =
          current_app_context(*app.bundle_id, *app.name, fallback_url, fallback_title);
      if (change.kind == ChangeReport::Kind::kActivation) {
        handle_app_switch(*app.bundle_id, *app.name, url, title);
      } else if (page_change_in_session) {
        handle_page_change(url, title);
      }
    }
  }

  // Each duty runs once strictly more than its period has passed; one that raised keeps its old
  // time and runs again next pass, except the reload, which waits out its period again.
  const double t = boot_now();
  if (t - last_activity_check_ > IDLE_CHECK_INTERVAL_SECONDS) {
    check_and_handle_idle_state();
    last_activity_check_ = t;
  }
  // The limit duty also falls due when the open session's rule reaches its warning point or its
  // limit before the period is over: a limit of a minute or two must warn before it blocks.
  const std::optional<double> limit_point =
      deps_.rules != nullptr ? deps_.rules->next_limit_check_boot_seconds() : std::nullopt;
  if (t - last_limit_check_ > constants::LIMIT_CHECK_INTERVAL_SECONDS ||
      (limit_point && t >= *limit_point)) {
    if (deps_.rules != nullptr) {
      deps_.rules->check_current_session_limits(current_session_.has_value() ? &*current_session_
                                                                             : nullptr);
    }
    last_limit_check_ = t;
  }
  if (t - last_context_check_ > constants::CONTEXT_SNAPSHOT_INTERVAL_SECONDS) {
    ensure_current_session();
    record_context_snapshot_event("periodic");
    last_context_check_ = t;
  }
  if (t - last_reload_ > deps_.reload_interval_seconds) {
    // Counted as run before it runs: a reload that fails (a damaged config.json) is tried again
    // after its own period, not at every pass.
    last_reload_ = t;
    reload_config();
  }
  if (t - last_heartbeat_ > deps_.heartbeat_interval_seconds) {
    write_heartbeat();
    last_heartbeat_ = t;
  }
}

void CorvaneMonitor::handle_app_switch(const std::string& bundle_id, const std::string& app_name,
                                       const std::string& url, const std::string& title) {
  const std::string from_app = current_session_.has_value() ? current_session_->app_name : "None";
  const std::optional<Value> previous_context =
      current_session_.has_value() ? current_session_->last_context_snapshot : std::nullopt;

  const Value snapshot = build_context_snapshot(bundle_id, app_name, url, title);
  Value provenance = Value::object();
  if (has_capture()) {
    provenance = deps_.context_capture->infer_interruption_provenance(
        previous_context.value_or(Value()), snapshot, Value::array());
  }
  const bool has_snapshot = is_non_empty_object(snapshot);
  std::string window_title = has_snapshot ? snapshot_window_title(snapshot) : title;
  if (window_title.empty()) window_title = title;

  Value metadata = Value::object();
  metadata["from_app"] = from_app;
  metadata["artifact_id"] = snapshot_artifact_id(snapshot);
  metadata["context"] = snapshot;
  metadata["provenance"] = is_non_empty_object(provenance) ? provenance : Value::object();

  // The detector has already taken the new application, so this switch is never reported
  // again: the sessions change even when a row cannot be written, and the first error is
  // raised afterwards.
  std::exception_ptr first_error;
  write_keeping_error(first_error, [&] {
    db_->append_event(NewEvent{.event_type = "app_switch",
                               .app_name = app_name,
                               .bundle_id = bundle_id,
                               .window_title = window_title,
                               .url = url,
                               .url_domain = domain_from_url(url),
                               .metadata = std::move(metadata)});
  });
  if (deps_.channel != nullptr) {
    write_keeping_error(first_error,
                        [&] { deps_.channel->send_app_switch(from_app, app_name, url); });
  }
  const std::optional<Value> start_provenance =
      is_non_empty_object(provenance) ? std::optional<Value>(provenance) : std::nullopt;
  write_keeping_error(first_error, [&] {
    start_session(bundle_id, app_name, url, title, snapshot, start_provenance);
  });
  if (first_error) std::rethrow_exception(first_error);
}

void CorvaneMonitor::handle_page_change(const std::string& url, const std::string& title) {
  if (!current_session_.has_value()) return;
  UsageSession& session = *current_session_;
  const std::string old_url = session.reported_url;
  leave_current_page(session);
  session.url = url;
  session.title = title;
  session.reported_url = url;
  ++session.url_change_count;

  const Value snapshot =
      build_context_snapshot(session.bundle_id, session.app_name, session.url, session.title);
  std::optional<Value> provenance;
  if (has_capture() && session.last_context_snapshot.has_value()) {
    Value inferred = deps_.context_capture->infer_interruption_provenance(
        *session.last_context_snapshot, snapshot, Value::array());
    if (is_non_empty_object(inferred)) provenance = std::move(inferred);
  }
  update_current_session_context(snapshot, provenance);

  Value metadata = Value::object();
  metadata["old_url"] = old_url;
  metadata["artifact_id"] = snapshot_artifact_id(snapshot);
  metadata["context"] = snapshot;
  metadata["provenance"] = provenance.value_or(Value::object());
  session.reported_title = session.title;
  NewEvent row{.event_type = "url_change",
               .app_name = session.app_name,
               .bundle_id = session.bundle_id,
               .window_title = session.title,
               .url = url,
               .url_domain = domain_from_url(url),
               .metadata = std::move(metadata)};
  if (record_in_store(record_)) {
    const double offset = std::max(0.0, boot_now() - session.start_boot_seconds);
    if (!db_->change_session_page(
            record_->id, session.earlier_pages.back().seconds,
            RecordedPage{.url = url, .title = session.title, .offset_seconds = offset}, now(),
            offset, recovery_of(session), row)) {
      if (!left_with_old_file(*record_)) {
        drop_session_closed_elsewhere();
        ensure_current_session();
        return;
      }
      db_->append_event(row);
    }
  } else {
    db_->append_event(row);
  }
  if (deps_.rules != nullptr) deps_.rules->check_page_change(session, url, title);
}

void CorvaneMonitor::leave_current_page(UsageSession& session) {
  // The page's time in front: the session's so far, less that of the pages before it.
  double earlier = 0.0;
  for (const UsageSession::Page& page : session.earlier_pages) earlier += page.seconds;
  const double in_session = std::max(0.0, boot_now() - session.start_boot_seconds);
  session.earlier_pages.push_back(
      UsageSession::Page{.url = session.reported_url,
                         .title = session.reported_title,
                         .seconds = std::max(0.0, in_session - earlier)});
}

void CorvaneMonitor::write_heartbeat() {
  try {
    base::write_file_atomic(base::paths::data_file("monitor.heartbeat"),
                            base::unix_seconds_text(now()));
  } catch (const std::exception&) {
    // Nothing of the monitor reads the file; a failed write only costs one beat.
  }
  if (current_session_.has_value() && record_in_store(record_)) {
    try {
      if (!db_->refresh_session(record_->id, now(),
                                std::max(0.0, boot_now() - current_session_->start_boot_seconds),
                                recovery_of(*current_session_), std::nullopt) &&
          !left_with_old_file(*record_)) {
        drop_session_closed_elsewhere();
      }
    } catch (const DbError& e) {
      // The next beat tries again; until then the session's last sign of life is the one
      // before.
      monitor_logger().warning(std::string("Could not record the session's sign of life: ") +
                               e.what());
    }
  }
  try {
    close_sessions_left_open();
  } catch (const DbError& e) {
    monitor_logger().warning(
        std::string("Could not close the sessions a lost monitor left open: ") + e.what());
  }
}

bool CorvaneMonitor::record_in_store(const std::optional<SessionRecord>& record) const {
  return record.has_value() && record->store.lock() == db_ && !left_with_old_file(*record);
}

bool CorvaneMonitor::left_with_old_file(const SessionRecord& record) const {
  return record.generation != db_->file_generation();
}

void CorvaneMonitor::drop_session_closed_elsewhere() {
  if (!current_session_.has_value()) return;
  // Closed as lost by another monitor's start, at this one's last sign of life (this one did
  // not beat for two periods). Its end stands; what follows is a new session's.
  monitor_logger().warning("The session of " + current_session_->app_name +
                           " was closed meanwhile by another monitor; a new one opens");
  current_session_.reset();
  record_.reset();
  if (deps_.rules != nullptr) deps_.rules->clear_rule_timer();
}

RecordedSession CorvaneMonitor::whole_record(const UsageSession& ended,
                                             std::string_view end_reason) const {
  RecordedSession record{.run_id = run_id_,
                         .bundle_id = ended.bundle_id,
                         .app_name = ended.app_name,
                         .started_at = ended.start_time,
                         .beat_at = ended.end_time.value_or(ended.start_time),
                         .beat_offset_seconds = ended.duration_seconds,
                         .end_reason = std::string(end_reason),
                         .duration_seconds = ended.duration_seconds,
                         .recovery = recovery_of(ended)};
  double offset = 0.0;
  for (const UsageSession::Page& page : ended.earlier_pages) {
    record.pages.push_back(RecordedPage{
        .url = page.url, .title = page.title, .offset_seconds = offset, .seconds = page.seconds});
    offset += page.seconds;
  }
  record.pages.push_back(RecordedPage{.url = ended.url,
                                      .title = ended.title,
                                      .offset_seconds = offset,
                                      .seconds = std::max(0.0, ended.duration_seconds - offset)});
  return record;
}

namespace {

// A string member of an object, or "".
std::string text_of(const Value& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int int_of(const Value& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<int>() : 0;
}

Value member_or(const Value& object, const char* key, Value fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->type() == fallback.type() ? *it : fallback;
}

}  // namespace

int CorvaneMonitor::close_sessions_left_open() {
  const base::UnixMicros current = now();
  const double alive_within = 2.0 * deps_.heartbeat_interval_seconds;
  int closed = 0;
  for (const RecordedSession& open : db_->open_sessions()) {
    // This run's own session is the one in memory; it ends through end_current_session.
    if (!run_id_.empty() && open.run_id == run_id_) continue;
    // A sign of life later than now is no evidence (the clock was ahead when it was given);
    // one within two heartbeat periods is a monitor still running on this store.
    if (open.beat_at <= current && base::to_seconds(current - open.beat_at) <= alive_within) {
      continue;
    }
    // The session's own times on its own time line (its start plus the boot clock's seconds):
    // the latest that is not after now, and never before its start.
    double offset = 0.0;
    const auto consider = [&](double seconds) {
      if (!std::isfinite(seconds) || seconds <= offset) return;
      if (open.started_at + base::from_seconds(seconds) <= current) offset = seconds;
    };
    for (const RecordedPage& page : open.pages) consider(page.offset_seconds);
    consider(open.beat_offset_seconds);
    const base::UnixMicros end = open.started_at + base::from_seconds(offset);

    const Value& recovery = open.recovery;
    const std::string url = text_of(recovery, "url");
    const Value context = member_or(recovery, "context", Value::object());
    std::string title = snapshot_window_title(context);
    if (title.empty()) title = text_of(recovery, "title");
    const Value artifact_ids = member_or(recovery, "artifact_ids", Value::array());
    const Value hints = member_or(recovery, "provenance_hints", Value::array());
    const int url_changes = int_of(recovery, "url_change_count");
    const int context_changes = int_of(recovery, "context_change_count");
    Value outcome_labels = Value::object();
    if (has_capture()) {
      std::vector<std::string> ids;
      for (const auto& id : artifact_ids) {
        if (id.is_string()) ids.push_back(id.get<std::string>());
      }
      outcome_labels = deps_.context_capture->infer_outcome_labels(
          offset, url_changes, context_changes, ids, context, hints);
    }
    Value metadata = Value::object();
    metadata["end_reason"] = std::string(END_MONITOR_LOST);
    metadata["artifact_ids"] = artifact_ids;
    metadata["url_change_count"] = url_changes;
    metadata["context_change_count"] = context_changes;
    metadata["provenance_hints"] = hints;
    metadata["context"] = context;
    metadata["outcome_labels"] = std::move(outcome_labels);
    // Recorded at its end, not now: the session ended then. Closed only while still open, so
    // two monitors starting together close it once.
    const bool wrote = db_->end_session(open.id, END_MONITOR_LOST, offset, url, title,
                                        NewEvent{.event_type = "session_end",
                                                 .app_name = open.app_name,
                                                 .bundle_id = open.bundle_id,
                                                 .window_title = title,
                                                 .url = url,
                                                 .url_domain = domain_from_url(url),
                                                 .duration_seconds = offset,
                                                 .metadata = std::move(metadata),
                                                 .recorded_at = base::iso_utc(end)});
    if (!wrote) continue;
    ++closed;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", offset);
    monitor_logger().info("Closed the session of " + open.app_name +
                          " that a lost monitor left open: " + seconds +
                          " s, up to its last sign of life");
  }
  return closed;
}

void CorvaneMonitor::seed_page_in_front() {
  const FrontmostApp app = deps_.foreground.get_current_app_info();
  if (!known(app.bundle_id)) return;
  const std::optional<std::string_view> key = EXTENSION_CACHE_KEYS.get(*app.bundle_id);
  if (!key) return;
  try {
    // The rows the receiver writes for that family: named after the extension's browser, or
    // "browser" where the report names none (which the cache keeps as "chrome").
    std::vector<std::string> names{std::string(*key)};
    if (*key == "chrome") names.emplace_back("browser");
    const std::optional<StoredPageReport> report = db_->latest_page_report(names);
    if (!report) return;
    std::vector<std::string> bundles;
    for (const auto& [bundle, family] : EXTENSION_CACHE_KEYS) {
      if (family == *key) bundles.emplace_back(bundle);
    }
    // A monitor session of that family that put another page in front after the report: the
    // browser left the reported page.
    const std::optional<std::string> later =
        db_->last_recorded_url_after(bundles, report->recorded_at);
    if (later && *later != report->url) return;
    if (deps_.receiver->seed_latest_browser_event(std::string(*key), report->url, report->title,
                                                  base::to_seconds(report->recorded_at))) {
      monitor_logger().info("Took the page in front of " + app.name.value_or(*app.bundle_id) +
                            " from the browser's last report in the store");
    }
  } catch (const DbError& e) {
    monitor_logger().warning(std::string("Could not read the browser's last page report: ") +
                             e.what());
  }
}

void CorvaneMonitor::reopen_store_if_replaced() {
  // The store switches in place (here, or already at an append of the receiver's); the engine
  // takes note once per switch.
  db_->follow_file();
  if (db_->file_generation() == store_generation_) return;
  switch_store(db_);
  monitor_logger().warning("Database " + db_->db_path().string() +
                           " is no longer the file this monitor opened (set aside or replaced); "
                           "reopened it, and records there from now on");
}

void CorvaneMonitor::switch_store(std::shared_ptr<LocalActivityDB> next) {
  // The receiver writes to the new store before the old one goes; the old store closes when
  // its last user lets go, so a thread still inside a call on it is never cut off.
  if (deps_.receiver != nullptr) deps_.receiver->use_store(next);
  const std::uint64_t generation = next->file_generation();
  {
    const std::lock_guard lock(db_mutex_);
    db_ = std::move(next);
  }
  store_generation_ = generation;
}

void CorvaneMonitor::reload_config() {
  // Always the data directory's config.json, whatever the command line named at start.
  LocalConfig fresh = LocalConfig::load();
  const bool identity_changed =
      fresh.user_id != config_.user_id || fresh.device_id != config_.device_id;
  std::exception_ptr first_error;
  if (identity_changed) {
    monitor_logger().info("Config identity changed \u2014 reopening DB");
    // The open session ends in the store that holds its start, before the swap: a session's
    // start and end never lie in two stores, and no later start under the old identity finds
    // it open.
    write_keeping_error(first_error,
                        [&] { end_current_session(std::nullopt, END_IDENTITY_CHANGE); });
    switch_store(open_monitor_store(fresh.db_path, deps_.clock));
  }
  config_ = std::move(fresh);
  if (deps_.rules != nullptr) {
    deps_.rules->reload_rules();
    deps_.rules->broadcast_rules_status();
  }
  // The application in front goes on in a session of the new store, under its rules.
  if (identity_changed) write_keeping_error(first_error, [&] { ensure_current_session(); });
  forward_pending_moments();
  if (first_error) std::rethrow_exception(first_error);
}

void CorvaneMonitor::forward_pending_moments() {
  if (deps_.channel == nullptr) return;
  try {
    // The sync companion hands moments over in the fixed ~/.corvane, whatever data_dir says.
    PendingMoments pending(base::paths::data_dir());
    std::optional<ClaimedMoments> claimed = pending.claim();
    if (!claimed.has_value()) return;
    for (const auto& aside : claimed->moved_aside) {
      monitor_logger().warning("Failed to read pending moments: " + aside.reason);
    }
    if (claimed->dropped > 0) {
      monitor_logger().warning("Dropped the " + std::to_string(claimed->dropped) +
                               " oldest pending moments: at most " +
                               std::to_string(MAX_PENDING_MOMENTS) + " are forwarded");
    }
    const auto field = [](const Value& moment, const char* key, Value fallback) {
      auto it = moment.find(key);
      return it == moment.end() ? fallback : *it;
    };
    int count = 0;
    for (const auto& moment : claimed->moments) {
      // The file is already claimed: one odd element must not cost the others.
      if (!moment.is_object()) continue;
      deps_.channel->send_moment(field(moment, "id", ""), field(moment, "moment_type", "system"),
                                 field(moment, "title", ""), field(moment, "message", ""),
                                 field(moment, "priority", 1));
      ++count;
    }
    pending.finish_claim();
    if (!claimed->moments.empty()) {
      monitor_logger().info("Forwarded " + std::to_string(count) + " moments to Vellum");
    }
  } catch (const std::exception& e) {
    monitor_logger().warning(std::string("Failed to read pending moments: ") + e.what());
  }
}

std::shared_ptr<LocalActivityDB> CorvaneMonitor::rules_store() {
  const std::lock_guard lock(db_mutex_);
  return db_;
}

const base::StopToken& CorvaneMonitor::stop_token() const {
  return deps_.stop != nullptr ? *deps_.stop : base::process_stop_token();
}

bool CorvaneMonitor::claim_loop() {
  LoopState expected = LoopState::kNotRunning;
  return loop_state_.compare_exchange_strong(expected, LoopState::kStarting);
}

bool CorvaneMonitor::enter_loop() {
  LoopState state = loop_state_.load();
  if (state == LoopState::kStarting) return true;  // claimed by the caller
  return (state == LoopState::kNotRunning || state == LoopState::kEnded) &&
         loop_state_.compare_exchange_strong(state, LoopState::kStarting);
}

void CorvaneMonitor::monitor_loop() {
  if (!enter_loop()) {
    monitor_logger().debug("Monitoring loop already running; not starting another");
    return;
  }
  // Whichever way the loop is left, it counts as ended.
  struct EndLoop {
    std::atomic<LoopState>& state;
    ~EndLoop() { state.store(LoopState::kEnded); }
  } end_loop{loop_state_};

  monitor_logger().info("Corvane monitoring started");
  monitoring_start_time_ = now();
  monitoring_start_boot_ = boot_now();
  // The store writes of the start ride out another connection's lock, as the loop does, and
  // before the pause lock is taken, so a stop_monitoring command is never held up by them. The
  // recovered session comes first: it ended before this monitor began.
  run_id_ = uuid7();
  try {
    riding_out_locks("closing the sessions a lost monitor left open",
                     [&] { close_sessions_left_open(); });
  } catch (const std::exception& e) {
    // Only those sessions' rows are lost; this monitor still records.
    monitor_logger().error(std::string("Error closing the sessions a lost monitor left open: ") +
                           e.what());
  }
  riding_out_locks("writing monitoring_start", [&] {
    db_->append_event(NewEvent{.event_type = "monitoring_start", .app_name = "system"});
  });
  if (deps_.rules != nullptr) deps_.rules->on_loop_start(monitoring_start_time_);
  {
    const std::lock_guard lock(pause_mu_);
    const bool paused = pause_requested_;
    is_monitoring_.store(!paused);
    if (deps_.receiver != nullptr) {
      deps_.receiver->start_server(db_);
      deps_.receiver->set_recording_enabled(!paused);
      seed_page_in_front();
    }
    // The shared flag lives in the fixed ~/.corvane (where the pause writes it and the sync
    // companion reads it), whatever data_dir says.
    if (!paused) base::remove_file(base::paths::data_file("paused"));
  }
  if (deps_.app_observer != nullptr) deps_.app_observer->start();
  if (deps_.channel != nullptr) {
    deps_.channel->send_status(true);
    if (deps_.rules != nullptr) deps_.rules->broadcast_rules_status();
    if (config_.api_key.empty() || config_.device_id.empty()) {
      deps_.channel->send_config_warning(SYNC_DISABLED_WARNING);
    }
  }
  reset_duty_times();

  try {
    // A stop that came during the start goes straight to the stop work, without a session.
    if (is_monitoring_.load()) {
      auto pool = autorelease_pool(deps_.bridge);
      // A row that cannot be written here is the same fault as in a pass, and is met the same
      // way: logged, and the loop goes on. Ending the process instead would only start it again
      // into the same fault. The session opens before its rows are written, so the application
      // in front is still adopted and the first pass does not take it for a switch.
      const bool had_session = current_session_.has_value();
      bool opened = false;
      try {
        opened = ensure_current_session();
      } catch (const std::exception& e) {
        monitor_logger().error(std::string("Error in monitoring loop: ") + e.what());
        opened = !had_session && current_session_.has_value();
      }
      if (opened) {
        deps_.foreground.adopt_current_app(current_session_->bundle_id, current_session_->app_name);
      }
    }
    loop_state_.store(LoopState::kRunning);
    const base::StopToken& stop = stop_token();
    while (is_monitoring_.load()) {
      bool failed = false;
      try {
        run_one_pass();
      } catch (const std::exception& e) {
        monitor_logger().error(std::string("Error in monitoring loop: ") + e.what());
        failed = true;
      }
      if (failed) {
        if (stop.wait_for(0.5)) stop.throw_if_stopped();
        continue;
      }
      // No longer than until the rules' next point, so a longer check interval neither skips a
      // short limit's warning nor lets its block wait for the interval.
      double wait = config_.check_interval_seconds;
      if (deps_.rules != nullptr) {
        if (const auto point = deps_.rules->next_limit_check_boot_seconds()) {
          const double until = *point - boot_now();
          if (until > 0.0) wait = std::min(wait, until);
        }
      }
      app_switch_wake_.wait_for(wait, stop);
    }
  } catch (const base::Interrupted&) {
    // A stop signal: the stop work below closes the session as a pause would.
  } catch (...) {
    stop_work();
    throw;
  }
  stop_work();
}

void CorvaneMonitor::stop_work() {
  loop_state_.store(LoopState::kStopping);
  // The observer stops after the monitoring_end row, and also when a step before fails: its
  // thread must not go on waking a loop that has ended.
  struct ObserverStop {
    SystemObserver* observer;
    void now() {
      if (observer != nullptr) std::exchange(observer, nullptr)->stop();
    }
    ~ObserverStop() { now(); }
  } observer_stop{deps_.app_observer};
  {
    auto pool = autorelease_pool(deps_.bridge);
    end_current_session(std::nullopt, END_MONITOR_STOP);
  }
  total_monitoring_time_ += std::max(0.0, boot_now() - monitoring_start_boot_);
  db_->append_event(NewEvent{.event_type = "monitoring_end",
                             .app_name = "system",
                             .duration_seconds = total_monitoring_time_});
  observer_stop.now();
  if (deps_.channel != nullptr) deps_.channel->send_status(false);
  monitor_logger().info("Corvane monitoring stopped");
}

void CorvaneMonitor::handle_ipc_message(const Value& message) {
  if (!message.is_object()) {
    throw std::invalid_argument(std::string("message is a JSON ") + message.type_name() +
                                ", not an object");
  }
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return;
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "stop_monitoring") {
    pause_from_command();
  } else if (name == "update_config") {
    // The next periodic reload broadcasts the rules status.
    if (deps_.rules != nullptr) deps_.rules->reload_rules();
  } else if (name == "start_monitoring") {
    // Only a process whose loop was never claimed runs one here; otherwise a loop is starting,
    // running, stopping or over, and the command changes nothing.
    if (claim_loop()) monitor_loop();
  }
}

void CorvaneMonitor::pause_from_command() {
  const std::lock_guard lock(pause_mu_);
  pause_requested_ = true;
  is_monitoring_.store(false);
  if (deps_.receiver != nullptr) deps_.receiver->set_recording_enabled(false);
  try {
    base::write_file_atomic(base::paths::data_file("paused"), "1");
  } catch (const std::exception&) {
    // The stop matters more than the flag: only the sync companion's report misses it.
  }
}

void DetectorForegroundSource::adopt_current_app(const std::string& bundle_id,
                                                 const std::string& app_name) {
  detector_.current_app_bundle = bundle_id;
  detector_.current_app_name = app_name;
  detector_.last_browser_info =
      ALL_BROWSERS.contains(bundle_id) ? policy_.browser_url_info(bundle_id) : std::nullopt;
}

}  // namespace corvane
