// menu.h
//
// The status item's menu, built whole from scratch at every refresh: the disabled header and
// sync line, the calls to action that apply (grant Accessibility, fix the browser extension,
// install an update, reconnect or sign in), the disabled rule rows, and the fixed items. Item ids
// are constant texts, so an event from an older menu still dispatches.
// Labels are plain data: a backend shows them as they are, never as markup or mnemonics.
// Thread safety: build_tray_menu runs on any thread; it holds the AppState lock only while it
// copies the snapshot, never while it reads files or creates the menu.
// Failure: an unreadable or odd capture_health.json only leaves its group out; a framework
// failure to create the menu is thrown as fw::Error. A poisoned AppState lock is fatal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/framework/app.h"
#include "shell/src/app_state.h"

namespace corvane_lib {

namespace menu_id {
inline constexpr const char* kHeader = "header";
inline constexpr const char* kSyncStatus = "sync_status";
inline constexpr const char* kGrantAccessibility = "grant_accessibility";
inline constexpr const char* kFixBrowserExtension = "fix_browser_extension";
inline constexpr const char* kInstallUpdate = "install_update";
inline constexpr const char* kRevokedMsg = "revoked_msg";
inline constexpr const char* kSignIn = "sign_in";
inline constexpr const char* kRulesHeader = "rules_header";
inline constexpr const char* kToggleMonitoring = "toggle_monitoring";
inline constexpr const char* kDashboard = "dashboard";
inline constexpr const char* kSettings = "settings";
inline constexpr const char* kDevices = "devices";
inline constexpr const char* kQuit = "quit";
}  // namespace menu_id

// What the menu takes from AppState, copied in one step under its lock.
struct MenuSnapshot {
  bool is_monitoring = true;
  std::vector<RuleStatus> rules;
  std::optional<std::uint64_t> last_sync_age_secs;
  std::optional<bool> accessibility_granted;
  std::optional<std::string> pending_update;
};
MenuSnapshot menu_snapshot(const AppState& state);

// browser_extension in capture_health.json: exactly "stale" or "absent"; anything else is kNone.
enum class ExtensionState { kNone, kStale, kAbsent };
ExtensionState read_extension_state();

// What the menu reads outside AppState at build time.
struct MenuFiles {
  ExtensionState extension = ExtensionState::kNone;
  bool revoked = false;
  bool has_config = true;
};

std::string sync_status_label(std::optional<std::uint64_t> age_secs);
// The name, blanks up to 28 bytes (at least 2), then "exceeded" or the time left.
std::string rule_row_label(const RuleStatus& rule);

// Every entry, in order.
std::vector<fw::MenuItem> tray_menu_items(const MenuSnapshot& snapshot, const MenuFiles& files);

// The menu from the managed AppState (the pause item reading "Start Monitoring" while the user's
// pause holds) and the files; throws fw::Error when the framework cannot
// create it.
fw::Menu build_tray_menu(const fw::AppHandle& app);

}  // namespace corvane_lib
