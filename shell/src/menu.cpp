/*
 * Builds the status item's menu in two stages. build_tray_menu copies what the menu shows from
 * AppState into a MenuSnapshot under the lock, forces monitoring off while the user's pause holds,
 * and gathers the extension, revocation and config facts into MenuFiles. tray_menu_items then
 * turns both into the ordered item list with no further state, and the framework creates the menu
 * from that list. The label helpers format the sync age and each rule's time left.
 */
#include "shell/src/menu.h"

#include "base/text.h"
#include "shell/src/build_settings.h"
#include "shell/src/companion_bridge.h"
#include "shell/src/tray.h"

namespace corvane_lib {
namespace {

// The byte length up to which rule names are padded, so the statuses line up.
constexpr std::size_t kRuleNameColumn = 28;

// Shorthand for a text item; items are enabled unless told otherwise, so the informational rows
// pass false.
fw::MenuItem item(std::string id, std::string label, bool enabled = true) {
  return fw::MenuItem::item(std::move(id), std::move(label), enabled);
}

}  // namespace

// Copies only the fields the menu shows, so the caller can release the AppState lock before any
// file read; build_tray_menu may still override is_monitoring afterwards.
MenuSnapshot menu_snapshot(const AppState& state) {
  return MenuSnapshot{state.is_monitoring, state.rules, state.last_sync_age_secs,
                      state.accessibility_granted, state.pending_update};
}

// A missing file, a top level that is not an object, a missing or non-string browser_extension,
// and any string other than stale or absent all give kNone, which hides the extension warning.
ExtensionState read_extension_state() {
  const auto health = read_data_json("capture_health.json");
  if (!health || !health->is_object()) return ExtensionState::kNone;
  const auto it = health->find("browser_extension");
  if (it == health->end() || !it->is_string()) return ExtensionState::kNone;
  const std::string& value = it->get_ref<const std::string&>();
  if (value == "stale") return ExtensionState::kStale;
  if (value == "absent") return ExtensionState::kAbsent;
  return ExtensionState::kNone;
}

// Buckets the age in seconds with integer division: 150 gives Synced 2 min ago, 3700 gives Synced
// 1 hour ago, 7300 gives Synced 2 hours ago. A day or more reads as offline, and no age yet reads
// as waiting.
std::string sync_status_label(std::optional<std::uint64_t> age_secs) {
  if (!age_secs) return "Sync: waiting...";
  const std::uint64_t age = *age_secs;
  if (age < 60) return "Synced just now";
  if (age < 120) return "Synced 1 min ago";
  if (age < 3600) return "Synced " + std::to_string(age / 60) + " min ago";
  if (age < 7200) return "Synced 1 hour ago";
  if (age < 86400) return "Synced " + std::to_string(age / 3600) + " hours ago";
  return "Offline \u2014 saving locally";
}

std::string rule_row_label(const RuleStatus& rule) {
  // Names come from the service: a line break or an escape must not reach the menu.
  std::string label = base::text::drop_control_chars(rule.name);
  const std::size_t length = label.size();
  // Pads to the column, or adds two blanks when the name already reaches it: a 5-byte name gets 23
  // blanks, and a 30-byte name gets 2.
  label.append(length < kRuleNameColumn ? kRuleNameColumn - length : 2, ' ');
  if (rule.exceeded) return label + "exceeded";
  const auto minutes = saturating_whole<std::uint32_t>(rule.remaining_minutes);
  // Under an hour shows minutes alone; 125 minutes reads 2h 5m left.
  if (minutes <= 59) return label + std::to_string(minutes) + "m left";
  return label + std::to_string(minutes / 60) + "h " + std::to_string(minutes % 60) + "m left";
}

std::vector<fw::MenuItem> tray_menu_items(const MenuSnapshot& snapshot, const MenuFiles& files) {
  std::vector<fw::MenuItem> items;
  items.push_back(
      item(menu_id::kHeader, "corvane v" + std::string(build_settings::kVersion), false));
  items.push_back(
      item(menu_id::kSyncStatus, sync_status_label(snapshot.last_sync_age_secs), false));
  items.push_back(fw::MenuItem::separator_item());

  // Only an explicit false shows the prompt; an unknown state (nullopt) shows nothing.
  if (snapshot.accessibility_granted.has_value() && !*snapshot.accessibility_granted) {
    items.push_back(
        item(menu_id::kGrantAccessibility, "\u26A0  Grant Accessibility to track activity"));
    items.push_back(fw::MenuItem::separator_item());
  }
  if (files.extension != ExtensionState::kNone) {
    items.push_back(item(menu_id::kFixBrowserExtension,
                         files.extension == ExtensionState::kStale
                             ? "\u26A0  Browser extension stopped: reload it"
                             : "\u26A0  No browser extension: sites aren't tracked"));
    items.push_back(fw::MenuItem::separator_item());
  }
  // Control characters are dropped from the version as from rule names, so the label stays on one
  // line.
  if (snapshot.pending_update) {
    items.push_back(
        item(menu_id::kInstallUpdate, "\u2B06  Update to v" +
                                          base::text::drop_control_chars(*snapshot.pending_update) +
                                          " (install & restart)"));
    items.push_back(fw::MenuItem::separator_item());
  }
  // A revoked device asks to reconnect and takes precedence over a missing config; both rows lead
  // to the same sign_in id.
  if (files.revoked) {
    items.push_back(item(menu_id::kRevokedMsg, "Device disconnected", false));
    items.push_back(item(menu_id::kSignIn, "Reconnect..."));
    items.push_back(fw::MenuItem::separator_item());
  } else if (!files.has_config) {
    items.push_back(item(menu_id::kSignIn, "Sign in to connect..."));
    items.push_back(fw::MenuItem::separator_item());
  }
  if (!snapshot.rules.empty()) {
    items.push_back(item(menu_id::kRulesHeader, "Rules", false));
    for (std::size_t i = 0; i < snapshot.rules.size(); ++i) {
      // Rule ids are positional (rule_0, rule_1, ...) and the rows are disabled; handle_menu_event
      // has no branch for them.
      items.push_back(item("rule_" + std::to_string(i), rule_row_label(snapshot.rules[i]), false));
    }
    items.push_back(fw::MenuItem::separator_item());
  }
  items.push_back(item(menu_id::kToggleMonitoring,
                       snapshot.is_monitoring ? "Pause Monitoring" : "Start Monitoring"));
  items.push_back(fw::MenuItem::separator_item());
  items.push_back(item(menu_id::kDashboard, "Autopsy"));
  items.push_back(item(menu_id::kSettings, "Settings"));
  items.push_back(item(menu_id::kDevices, "Devices"));
  items.push_back(fw::MenuItem::separator_item());
  items.push_back(item(menu_id::kQuit, "Quit corvane"));
  return items;
}

fw::Menu build_tray_menu(const fw::AppHandle& app) {
  MenuSnapshot snapshot;
  {
    // The lock lives only in this block, so it is released before the files are read and before
    // the menu is created.
    auto state = app.state<SharedAppState>()->lock();
    snapshot = menu_snapshot(*state);
  }
  // The user's pause holds over what a monitor that was told to stop still reports.
  if (monitor_pause_held()) snapshot.is_monitoring = false;
  // These are read fresh on every refresh; no file state is kept from one build to the next.
  MenuFiles files;
  files.extension = read_extension_state();
  files.revoked = is_device_revoked();
  files.has_config = has_config();
  return app.build_menu(tray_menu_items(snapshot, files));
}

}  // namespace corvane_lib
