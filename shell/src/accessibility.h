// accessibility.h
//
// The Accessibility grant: the probe behind a seam of our own, refresh_accessibility (keeps the
// answer in AppState, refreshes the tray on a change, restarts the monitor when the grant
// arrives, tells the user when it is missing, and once per data directory resets the former
// bundle identifier's grants), and the grant flow behind the menu item `grant_accessibility`.
// tccutil runs through the process runner and is waited for; its failures are logged under
// corvane_lib::tray and never stop the caller. Linux has no such permission: its probe answers
// trusted, so no mark, no notification and no tccutil run. Test builds read the probe's answer
// from the file named by CORVANE_TEST_AX_FILE when it is set.
// Thread safety: refresh_accessibility runs on the setup step, then on one timer thread (probes
// never overlap); the AppState lock is held only to compare and store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/process.h"
#include "shell/framework/app.h"
#include "shell/src/app_state.h"

namespace corvane_lib {

inline constexpr const char* kBundleId = "com.corvane.desktop";
inline constexpr const char* kLegacyBundleId = "com.corvane.app";
inline constexpr const char* kAccessibilitySettingsUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

class AccessibilityProbe {
 public:
  virtual ~AccessibilityProbe() = default;
  // Whether the process holds the Accessibility grant.
  virtual bool process_trusted() = 0;
  // Whether a listen-only event tap for mouse moves can be created (and released at once);
  // that also counts as granted.
  virtual bool listen_only_tap_available() = 0;
};

// The platform's probe (on Linux: always trusted; in test builds the CORVANE_TEST_AX_FILE file's
// "trusted" or "tap-only" when the variable is set, anything else or no file: neither).
AccessibilityProbe& system_accessibility_probe();

// The event-tap callback of the probe: hands the event back unchanged. The probe's tap is never
// enabled, so it is never called.
void* event_tap_noop(void* proxy, std::uint32_t type, void* event, void* user_info);

// ~/.corvane/legacy_accessibility_reset (./.corvane/... without a home).
std::filesystem::path legacy_reset_flag_path();

// What the Accessibility steps reach outside themselves.
struct AccessibilityEnv {
  AccessibilityProbe* probe = nullptr;
  base::ProcessRunner* runner = nullptr;
  std::function<void(const std::string& title, const std::string& body)> notify;
  std::function<bool()> restart_monitor;
  std::function<void()> update_tray;
  std::function<void(const std::string& url)> open_url;
};
AccessibilityEnv accessibility_env(const fw::AppHandle& app);

void refresh_accessibility(fw::PoisonMutex<AppState>& state, const AccessibilityEnv& env);
void refresh_accessibility(const fw::AppHandle& app);

// The grant flow: reset this application's entry, open the settings pane, tell the user.
void run_grant_flow(const AccessibilityEnv& env);
void run_grant_flow(const fw::AppHandle& app);

}  // namespace corvane_lib
