/*
 * Watches workspace notifications and the power source on one background thread per start, turning
 * each into a named event that updates a shared state record and is then passed to the owner's
 * callback. The monitor holds the settings, the current Run and its thread, and each Run copies
 * those settings so a thread left running after stop() needs nothing from the monitor. Shared
 * holds the state record and the last power snapshot under one mutex and is reached through
 * shared_ptr by the monitor and by every Run. Notifications and timed power polls both end in
 * emit(), which updates the state first and then calls the callback through the stop gate.
 */
#include "corvane/context/system_state_monitor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "corvane/probes/native_memory.h"

namespace corvane {
namespace {

using base::json::Value;

// Function-local static, so the logger is fetched once, on first use, by whichever thread logs
// first.
const base::log::Logger& system_state_monitor_logger() {
  static const base::log::Logger log = base::log::get("corvane.monitor");
  return log;
}

}  // namespace

// Built once on first call; the constructor falls back to it whenever the given mapping is empty,
// and its order is the order in which run_loop passes names to subscribe.
const NotificationMap& notification_map() {
  static const NotificationMap kMap = {
      {"NSWorkspaceDidActivateApplicationNotification", "app_activated"},
      {"NSWorkspaceWillSleepNotification", "system_will_sleep"},
      {"NSWorkspaceDidWakeNotification", "system_did_wake"},
      {"NSWorkspaceScreensDidSleepNotification", "screens_did_sleep"},
      {"NSWorkspaceScreensDidWakeNotification", "screens_did_wake"},
      {"NSWorkspaceActiveSpaceDidChangeNotification", "active_space_changed"},
      {"NSWorkspaceSessionDidBecomeActiveNotification", "session_did_become_active"},
      {"NSWorkspaceSessionDidResignActiveNotification", "session_did_resign_active"},
  };
  return kMap;
}

// Invalid UTF-8 is repaired before stripping; `output` views `repaired`, so that string must live
// for the whole function.
Value power_snapshot_from_output(std::string_view raw) {
  const std::string repaired = base::utf8::repair(raw);
  const std::string_view output = base::text::strip(repaired);
  Value snapshot = Value::object();
  // "AC Power" is tested first, so text naming both sources counts as "ac", and text naming
  // neither gives "unknown".
  if (output.find("AC Power") != std::string_view::npos) {
    snapshot["power_source"] = "ac";
  } else if (output.find("Battery Power") != std::string_view::npos) {
    snapshot["power_source"] = "battery";
  } else {
    snapshot["power_source"] = "unknown";
  }
  // Null until a percentage is found, so the key is always present in the snapshot.
  snapshot["battery_percent"] = nullptr;
  // Visits each '%' and walks back over the digits directly before it; the first '%' with at least
  // one digit decides. For "5 % then 12% and 30%", the first '%' follows a space and is skipped,
  // the second yields "12", and the loop stops there.
  for (std::size_t percent = output.find('%'); percent != std::string_view::npos;
       percent = output.find('%', percent + 1)) {
    std::size_t begin = percent;
    while (begin > 0 && output[begin - 1] >= '0' && output[begin - 1] <= '9') --begin;
    if (begin == percent) continue;
    const std::string digits(output.substr(begin, percent - begin));
    // More digits than a percentage can ever have are no reading.
    if (digits.size() <= 18)
      snapshot["battery_percent"] = std::strtoll(digits.c_str(), nullptr, 10);
    // Stops at the first digit run even when it was too long to keep, so battery_percent then
    // stays null instead of falling through to a later '%'.
    break;
  }
  return snapshot;
}

// What every run shares with the observer: the state record and the last power snapshot.
struct MacOSSystemStateMonitor::Shared {
  // Spelled out rather than left to C++20's parenthesised aggregate initialisation, which
  // clang 14 (and so scripts/check_tidy) cannot parse.
  Shared(NativeBridge& bridge_in, base::ProcessRunner& processes_in, const base::Clock& clock_in)
      : bridge(bridge_in), processes(processes_in), clock(clock_in) {}
  // Not owned here; a detached thread still reaches these through its Run, so they must outlive
  // every thread a run started.
  NativeBridge& bridge;
  base::ProcessRunner& processes;
  const base::Clock& clock;
  // Held only for short copies and updates, never across the callback or a pmset run, so a
  // callback may read the state.
  mutable std::mutex mu;
  Value state;       // guarded by mu
  // The last non-empty power reading; each poll is compared against it, so only changes are
  // emitted.
  Value last_power;  // guarded by mu
};

// One start's state, owned by its thread (and by the observer while the run is current).
struct MacOSSystemStateMonitor::Run {
  // Shared ownership keeps the state record alive for a detached thread even after the monitor is
  // gone.
  std::shared_ptr<Shared> shared;
  EventCallback on_event;
  // Copied from the monitor at start, so the thread never reads the monitor's own fields.
  NotificationMap notifications;
  double power_poll_seconds;
  double slice_seconds;
  // Cleared by stop() and by the thread on its way out; checked between slices and at the top of
  // emit().
  std::atomic<bool> running{true};

  // Orders the callback against stop(): no call starts once stop closed the gate, and stop
  // waits for the one under way.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = true;    // guarded by gate_mu
  // Counts callbacks in progress; stop() first waits for this to reach zero, then for `ended`.
  int calls_under_way = 0;  // guarded by gate_mu
  bool ended = false;       // guarded by gate_mu; the thread is done with the bridge
};

MacOSSystemStateMonitor::MacOSSystemStateMonitor(NativeBridge& bridge,
                                                 base::ProcessRunner& processes,
                                                 const base::Clock& clock, EventCallback on_event,
                                                 double power_poll_seconds,
                                                 NotificationMap notifications,
                                                 double slice_seconds)
    : shared_(std::make_shared<Shared>(bridge, processes, clock)),
      on_event_(std::move(on_event)),
      power_poll_seconds_(power_poll_seconds),
      notifications_(notifications.empty() ? notification_map() : std::move(notifications)),
      slice_seconds_(slice_seconds) {
  // One pmset run here; a failed read gives an empty object, so value() yields null for both power
  // fields.
  const Value power = read_power_snapshot(*shared_);
  Value state = Value::object();
  state["session_active"] = true;
  state["screens_awake"] = true;
  state["power_source"] = power.value("power_source", Value());
  state["battery_percent"] = power.value("battery_percent", Value());
  state["last_event_type"] = "";
  state["last_event_at"] = "";
  // Locked only after the pmset read, so the mutex is never held while a child process runs.
  const std::lock_guard lock(shared_->mu);
  shared_->state = std::move(state);
  // Seeding last_power means a first poll that reads the same output emits nothing.
  shared_->last_power = power;
}

MacOSSystemStateMonitor::~MacOSSystemStateMonitor() { stop(); }

// False once stop() has moved the run out, and also after a thread ended on its own, which lets
// start() begin again.
bool MacOSSystemStateMonitor::running() const { return run_ != nullptr && run_->running.load(); }

void MacOSSystemStateMonitor::start() {
  if (shared_->bridge.workspace_notifications() == nullptr || running()) return;
  // Only a run that ended by itself leaves a joinable thread here, since stop() always joins or
  // detaches; joining first keeps the assignment below from replacing a joinable std::thread,
  // which would terminate the process.
  if (thread_.joinable()) thread_.join();  // a run that ended by itself, after an error
  run_.reset();
  auto run = std::make_shared<Run>();
  run->shared = shared_;
  run->on_event = on_event_;
  run->notifications = notifications_;
  run->power_poll_seconds = power_poll_seconds_;
  run->slice_seconds = slice_seconds_;
  // Published before the thread exists, so stop() finds the run even if the thread ends at once.
  run_ = run;
  try {
    // The lambda holds its own shared_ptr, so the Run lives as long as the thread, whatever later
    // happens to run_.
    thread_ = base::spawn_thread("corvane-macos-system", [run] { run_loop(run); });
  } catch (const std::exception& e) {
    system_state_monitor_logger().warning(std::string("Workspace observer could not start: ") +
                                          e.what());
    // A failed spawn leaves no run, so running() is false and a later start() may try again.
    run_.reset();
  }
}

void MacOSSystemStateMonitor::stop() {
  if (run_ == nullptr) return;
  // Moving run_ out makes running() false at once and lets the next start() build a fresh run
  // while this one may still be ending.
  const std::shared_ptr<Run> run = std::move(run_);
  run->running.store(false);
  // One deadline bounds both waits together, so stop() returns within OBSERVER_STOP_WAIT_SECONDS
  // in total.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(OBSERVER_STOP_WAIT_SECONDS);
  bool ended = false;
  {
    std::unique_lock lock(run->gate_mu);
    // Once the gate is closed under gate_mu, emit() cannot begin a new callback; only calls
    // already counted remain.
    run->gate_open = false;
    run->gate_cv.wait_until(lock, deadline, [&] { return run->calls_under_way == 0; });
    run->gate_cv.wait_until(lock, deadline, [&] { return run->ended; });
    ended = run->ended;
  }
  // There is no thread when the spawn failed.
  if (!thread_.joinable()) return;
  if (ended) {
    thread_.join();
  } else {
    // It ends within its slice, touching only what the run owns.
    thread_.detach();
  }
}

Value MacOSSystemStateMonitor::current_state_snapshot() const {
  const std::lock_guard lock(shared_->mu);
  // Returns a copy, so the caller never reads the record after the lock is released.
  return shared_->state;
}

void MacOSSystemStateMonitor::run_loop(const std::shared_ptr<Run>& run) {
  Shared& shared = *run->shared;
  try {
    const auto pool = autorelease_pool(shared.bridge);
    native::WorkspaceNotifications* center = shared.bridge.workspace_notifications();
    // Without a center the thread falls through at once and still marks itself ended below.
    if (center != nullptr) {
      std::vector<std::string> names;
      for (const auto& [name, event] : run->notifications) names.push_back(name);
      // A raw pointer suffices: `run` keeps the Run alive for the whole body, and the subscription
      // is destroyed at the end of this block.
      Run* self = run.get();  // the subscription ends before this body, which owns the run
      // Declared in this order so the timer goes first, then the receiver, on every way out.
      std::unique_ptr<NativeResource> subscription = center->subscribe(
          names, [self](const std::string& name, const std::vector<std::string>& keys) {
            handle_notification(*self, name, keys);
          });
      // Measured on the injected steady clock, so the first poll comes one full interval after the
      // loop begins.
      double next_poll = shared.clock.steady_seconds() + run->power_poll_seconds;
      std::unique_ptr<NativeResource> timer = center->add_idle_timer(IDLE_TIMER_SECONDS);
      // Each pass runs the native loop for one slice, so a stop() is noticed only between slices.
      while (run->running.load()) {
        {
          const auto slice_pool = autorelease_pool(shared.bridge);
          center->run_loop_for(run->slice_seconds);
        }
        // Checked again so that a stop() arriving during the slice does not trigger a pmset run.
        if (!run->running.load()) break;
        if (shared.clock.steady_seconds() >= next_poll) {
          // Rescheduled from now rather than from the old due time, so a late slice delays later
          // polls instead of firing several in a row.
          next_poll = shared.clock.steady_seconds() + run->power_poll_seconds;
          poll_power_state(*run);
        }
      }
    }
  } catch (const std::exception& e) {
    system_state_monitor_logger().warning(std::string("Workspace observer stopped: ") + e.what());
  }
  // Reached on every exit, so running() turns false after an error and start() can join and
  // restart.
  run->running.store(false);
  const std::lock_guard lock(run->gate_mu);
  // Set last, after the subscription and timer are gone, so stop() joins only a thread that is
  // finished with the bridge.
  run->ended = true;
  run->gate_cv.notify_all();
}

void MacOSSystemStateMonitor::handle_notification(Run& run, const std::string& name,
                                                  const std::vector<std::string>& user_info_keys) {
  // Linear search of the run's own mapping; any other name posted to the loop produces no event.
  const auto mapped = std::find_if(run.notifications.begin(), run.notifications.end(),
                                   [&](const auto& entry) { return entry.first == name; });
  if (mapped == run.notifications.end()) return;
  std::vector<std::string> keys;
  keys.reserve(user_info_keys.size());
  // Each key is made valid UTF-8 first, so the sort and the JSON output see well-formed text.
  for (const std::string& key : user_info_keys) keys.push_back(base::utf8::repair(key));
  // Byte order of valid UTF-8 is code-point order.
  std::sort(keys.begin(), keys.end());
  // Truncated after sorting, so the kept keys are the lowest in byte order: for z, b,
  // NSWorkspaceApplicationKey, é, a, d, c that gives NSWorkspaceApplicationKey, a, b, c, d.
  if (keys.size() > MAX_USER_INFO_KEYS) keys.resize(MAX_USER_INFO_KEYS);
  Value payload = Value::object();
  payload["user_info_keys"] = keys;
  emit(run, mapped->second, std::move(payload));
}

void MacOSSystemStateMonitor::poll_power_state(Run& run) {
  Value snapshot = read_power_snapshot(*run.shared);
  // A failed read is empty and is dropped, so it neither emits nor replaces last_power.
  if (snapshot.empty()) return;
  {
    const std::lock_guard lock(run.shared->mu);
    // Any field difference counts as a change: a move in battery_percent alone, from 80 to 81, is
    // emitted.
    if (snapshot == run.shared->last_power) return;
    run.shared->last_power = snapshot;
  }
  emit(run, "power_source_changed", std::move(snapshot));
}

Value MacOSSystemStateMonitor::read_power_snapshot(Shared& shared) {
  try {
    base::RunOptions options;
    options.argv = {"pmset", "-g", "batt"};
    options.timeout_seconds = POWER_READ_TIMEOUT_SECONDS;
    options.new_session = true;
    // Only stdout is parsed.
    options.capture_stderr = false;
    const base::RunResult result = shared.processes.run(options);
    // A result that is not ok, or any exception from the runner, gives an empty object, which
    // callers treat as no reading.
    if (!result.ok()) return Value::object();
    return power_snapshot_from_output(result.out);
  } catch (const std::exception&) {
    return Value::object();
  }
}

void MacOSSystemStateMonitor::emit(Run& run, const std::string& event_name, Value payload) {
  // A stopped run neither updates the state nor calls back.
  if (!run.running.load()) return;
  const std::string captured_at = base::iso_utc(run.shared->clock.now_utc());
  payload["captured_at"] = captured_at;
  {
    // The state is updated before the callback, so a callback reading current_state_snapshot sees
    // this event; power payloads also copy their two fields into the state.
    const std::lock_guard lock(run.shared->mu);
    Value& state = run.shared->state;
    state["last_event_type"] = event_name;
    state["last_event_at"] = captured_at;
    if (event_name == "session_did_become_active") state["session_active"] = true;
    if (event_name == "session_did_resign_active") state["session_active"] = false;
    if (event_name == "screens_did_wake") state["screens_awake"] = true;
    if (event_name == "screens_did_sleep") state["screens_awake"] = false;
    if (payload.contains("power_source")) state["power_source"] = payload["power_source"];
    if (payload.contains("battery_percent")) state["battery_percent"] = payload["battery_percent"];
  }
  {
    const std::lock_guard lock(run.gate_mu);
    // With the gate closed, the state has still been updated but the callback is skipped.
    if (!run.gate_open) return;
    ++run.calls_under_way;
  }
  try {
    // Called with no lock held, so the callback may read the state; std::exception from it is
    // logged and does not end the thread.
    if (run.on_event) run.on_event(event_name, payload);
  } catch (const std::exception& e) {
    system_state_monitor_logger().warning(std::string("Workspace event handler failed: ") +
                                          e.what());
  }
  const std::lock_guard lock(run.gate_mu);
  // Pairs with the increment above; the notify wakes a stop() waiting for zero calls.
  --run.calls_under_way;
  run.gate_cv.notify_all();
}

}  // namespace corvane
