// system_state_monitor.h
//
// MacOSSystemStateMonitor: the workspace and power observer. On a thread of its own
// ("corvane-macos-system") it listens to the workspace's notifications (application
// activation, sleep and wake, screens sleeping and waking, Space changes, login-session
// switches), polls the power source through `pmset -g batt`, turns each into a named event,
// keeps a small system-state record up to date and hands each event to its owner's callback.
// In the monitor it listens only for activations and wakes the loop's wait (the engine's
// SystemObserver seam).
//
// Lifetime: each start() makes a fresh run state (running flag, mapping, subscription,
// callback) that its thread owns; stop() clears that run's flag, waits at most 2 s for the
// thread and then leaves it to end by itself within one slice. A thread that outlives stop()
// touches only its own run state and the shared state record (both owned through shared_ptr),
// never a later run's, so a quick restart never revives it and each event reaches one run only.
// The callback runs outside the state mutex, only while its run is current: once stop()
// returned it is not called again (stop waits, within its 2 s, for a call under way). The bridge,
// the process runner and the clock must outlive every thread the observer started (the entry's
// are the process's own).
// Thread safety: start() and stop() from one thread (the loop's); current_state_snapshot() from
// any thread; the callback is called on the observer thread.
// Failure: never throws from start, stop or the thread; a failed power read changes nothing; an
// error on the thread ends that thread after unsubscribing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/time.h"
#include "corvane/engine/engine_seams.h"
#include "corvane/probes/native_bridge.h"

namespace corvane {

// Workspace notification name to event name, in this order.
using NotificationMap = std::vector<std::pair<std::string, std::string>>;
const NotificationMap& notification_map();  // NOTIFICATION_MAP

inline constexpr const char* APP_ACTIVATED_NOTIFICATION =
    "NSWorkspaceDidActivateApplicationNotification";
inline constexpr double POWER_READ_TIMEOUT_SECONDS = 2.0;
inline constexpr double OBSERVER_STOP_WAIT_SECONDS = 2.0;
inline constexpr double RUN_LOOP_SLICE_SECONDS = 5.0;
inline constexpr double IDLE_TIMER_SECONDS = 3600.0;
inline constexpr std::size_t MAX_USER_INFO_KEYS = 5;

// The power snapshot of `pmset -g batt` output (stripped first): power_source ("ac", "battery"
// or "unknown") and battery_percent (the first whole number directly before "%", or null).
base::json::Value power_snapshot_from_output(std::string_view output);

class MacOSSystemStateMonitor final : public SystemObserver {
 public:
  using EventCallback =
      std::function<void(const std::string& event_name, const base::json::Value& payload)>;

  // Reads the power snapshot once (one pmset child) and builds the state record; starts
  // nothing. An empty `notifications` means all of notification_map(). `slice_seconds` is how
  // long one run of the run loop lasts (tests shorten it).
  MacOSSystemStateMonitor(NativeBridge& bridge, base::ProcessRunner& processes,
                          const base::Clock& clock, EventCallback on_event,
                          double power_poll_seconds = 30.0, NotificationMap notifications = {},
                          double slice_seconds = RUN_LOOP_SLICE_SECONDS);
  ~MacOSSystemStateMonitor() override;  // stop()
  MacOSSystemStateMonitor(const MacOSSystemStateMonitor&) = delete;
  MacOSSystemStateMonitor& operator=(const MacOSSystemStateMonitor&) = delete;

  // Nothing without the workspace-notification capability or while running; otherwise a
  // fresh run on a new thread.
  void start() override;
  // Ends the current run: returns within 2 s whether or not its thread has ended.
  void stop() override;
  bool running() const;

  // session_active, screens_awake, power_source, battery_percent, last_event_type,
  // last_event_at.
  base::json::Value current_state_snapshot() const;
  // The mapping in force.
  const NotificationMap& notifications() const { return notifications_; }

 private:
  struct Shared;
  struct Run;

  static void run_loop(const std::shared_ptr<Run>& run);
  static void handle_notification(Run& run, const std::string& name,
                                  const std::vector<std::string>& user_info_keys);
  static void poll_power_state(Run& run);
  static base::json::Value read_power_snapshot(Shared& shared);
  static void emit(Run& run, const std::string& event_name, base::json::Value payload);

  std::shared_ptr<Shared> shared_;
  EventCallback on_event_;
  double power_poll_seconds_;
  NotificationMap notifications_;
  double slice_seconds_;
  std::shared_ptr<Run> run_;  // the current run, none while stopped
  std::thread thread_;        // the current run's thread while joinable
};

}  // namespace corvane
