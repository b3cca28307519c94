// app_state.h
//
// AppState: the desktop application's one shared state record, and RuleStatus, one usage rule as
// the tray menu shows it. The record lives behind one poisonable lock (SharedAppState), created
// once by the tray set-up and fetched by every thread from the application's managed state.
// Lock rule: take the lock only for field work (copy values out, store values in, at most one log
// record) and release it before building a menu, touching a file, showing a notification,
// starting a child or calling into the tray; take no other lock of the application while holding
// it. A holder that panicked poisons it: every later lock() ends its thread by the fatal path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/framework/poison_mutex.h"

namespace corvane_lib {

// One rule with its usage, computed by the monitor and validated on arrival.
struct RuleStatus {
  std::string name;
  std::uint32_t limit_minutes = 0;  // whole minutes
  double used_minutes = 0.0;
  double remaining_minutes = 0.0;
  bool exceeded = false;

  bool operator==(const RuleStatus&) const = default;
};

struct AppState {
  // Whole seconds since the sync companion's last successful checkpoint; absent when unknown.
  std::optional<std::uint64_t> last_sync_age_secs;
  // Name of the rule whose countdown the title shows.
  std::string active_rule_name;
  // The rules in the order the monitor sent them.
  std::vector<RuleStatus> rules;
  // Version of an update that waits for installation.
  std::optional<std::string> pending_update;
  double active_rule_remaining_minutes = 0.0;
  // False while paused by the user or reported stopped by the monitor.
  bool is_monitoring = true;
  bool rule_timer_active = false;
  // Result of the last Accessibility probe; absent until the first one.
  std::optional<bool> accessibility_granted;
};

// The managed form: one record behind one lock, shared by reference count.
using SharedAppState = std::shared_ptr<fw::PoisonMutex<AppState>>;

}  // namespace corvane_lib
