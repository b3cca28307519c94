/*
 * Keeps the application's record of whether it may observe input. It probes the grant, stores the
 * answer in the shared state, refreshes the tray and tells the user on a change, and runs tccutil
 * to clear old grants or the current entry. refresh_accessibility and run_grant_flow each come as
 * a core taking an AccessibilityEnv plus a wrapper that builds the env from the application
 * handle, so tests can swap the probe, the process runner and every callback. Failures of tccutil,
 * of a notification and of writing the flag file are logged or dropped and never stop the caller.
 */
#include "shell/src/accessibility.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/utf8.h"
#include "shell/src/companion_bridge.h"
#include "shell/src/menu_actions.h"
#include "shell/src/tray.h"

namespace corvane_lib {
namespace {

// Made on first use and shared by every log line here.
const base::log::Logger& accessibility_logger() {
  static const base::log::Logger l("corvane_lib::tray");
  return l;
}

class LinuxProbe final : public AccessibilityProbe {
 public:
  bool process_trusted() override { return answer() == "trusted"; }
  bool listen_only_tap_available() override {
    const std::string a = answer();
    return a == "trusted" || a == "tap-only";
  }

 private:
  // In test builds a set, non-empty CORVANE_TEST_AX_FILE decides the answer: the file's text with
  // surrounding whitespace stripped, or "" when it cannot be read. Both probes treat "" as not
  // granted.
  static std::string answer() {
#ifdef CORVANE_TEST_HOOKS
    if (const char* file = std::getenv("CORVANE_TEST_AX_FILE"); file != nullptr && *file != '\0') {
      try {
        if (auto text = base::read_file(file)) return std::string(base::text::strip(*text));
      } catch (const std::exception&) {
      }
      return "";
    }
#endif
    // No Accessibility permission exists here: the process always counts as trusted.
    return "trusted";
  }
};

// Describes how tccutil ended, for a log line. A timeout is written as "signal: 9", the same text
// as a kill by that signal.
std::string status_text(const base::RunResult& r) {
  if (r.outcome == base::RunResult::Outcome::kSignaled) {
    return "signal: " + std::to_string(r.term_signal);
  }
  if (r.outcome == base::RunResult::Outcome::kTimedOut) return "signal: 9";
  return "exit status: " + std::to_string(r.exit_code);
}

// Repairs stderr to valid UTF-8 and strips it, e.g. "  no such service\n" gives "no such service".
std::string trimmed_stderr(const base::RunResult& r) {
  return std::string(base::text::strip(base::utf8::repair(r.err)));
}

base::RunResult run_tccutil(base::ProcessRunner& runner, const std::string& service,
                            const std::string& bundle) {
  base::RunOptions options;
  options.argv = {"tccutil", "reset", service, bundle};
  options.new_session = true;
  return runner.run(options);
}

// Both services are reset in turn, whatever the first run gave, and the flag is written afterwards
// either way. A failing tccutil is therefore tried once per data directory, not on every refusal.
// If writing the flag fails, the reset runs again on the next refusal.
void legacy_reset(const AccessibilityEnv& env) {
  for (const char* service : {"Accessibility", "AppleEvents"}) {
    const base::RunResult r = run_tccutil(*env.runner, service, kLegacyBundleId);
    if (r.outcome == base::RunResult::Outcome::kSpawnFailed) {
      accessibility_logger().warning(std::string("Could not run tccutil to clear the legacy ") +
                                     service + " grant: " + std::strerror(r.spawn_errno));
    } else if (!r.ok()) {
      accessibility_logger().warning(std::string("tccutil could not reset ") + service +
                                     " on the legacy bundle id " + kLegacyBundleId + " (" +
                                     status_text(r) + "): " + trimmed_stderr(r));
    } else {
      accessibility_logger().info(std::string("Cleared the ") + service +
                                  " grant on the legacy bundle id " + kLegacyBundleId);
    }
  }
  const std::filesystem::path flag = legacy_reset_flag_path();
  try {
    base::create_directories(flag.parent_path());
  } catch (const std::exception&) {
  }
  try {
    base::write_file_atomic(flag, "", base::kPrivateFileMode);
  } catch (const std::exception&) {
  }
}

// An error while checking counts as absent, so the legacy reset then runs.
bool flag_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

AccessibilityProbe& system_accessibility_probe() {
  static LinuxProbe probe;
  return probe;
}

void* event_tap_noop(void*, std::uint32_t, void* event, void*) { return event; }

std::filesystem::path legacy_reset_flag_path() {
  return base::paths::data_file("legacy_accessibility_reset");
}

AccessibilityEnv accessibility_env(const fw::AppHandle& app) {
  AccessibilityEnv env;
  env.probe = &system_accessibility_probe();
  env.runner = &base::system_process_runner();
  // Exceptions from the notification are swallowed, so a failing notification cannot abort a
  // refresh.
  env.notify = [app](const std::string& title, const std::string& body) {
    try {
      app.notify(title, body);
    } catch (const std::exception&) {
    }
  };
  env.restart_monitor = [] { return restart_monitor_for_permission_change(); };
  env.update_tray = [app] { update_tray(app); };
  env.open_url = [](const std::string& url) { open_url(url); };
  return env;
}

void refresh_accessibility(fw::PoisonMutex<AppState>& state, const AccessibilityEnv& env) {
  // The tap probe is asked only when the process is not trusted.
  bool granted = env.probe->process_trusted();
  if (!granted) granted = env.probe->listen_only_tap_available();

  std::optional<bool> previous;
  {
    auto guard = state.lock();
    previous = guard->accessibility_granted;
    // On the first probe previous is empty, so the answer is always stored and the tray refreshed.
    // Later, an unchanged answer returns here with no side effects.
    if (previous && *previous == granted) return;
    guard->accessibility_granted = granted;
  }
  // The tray is updated only after the lock is released.
  env.update_tray();

  if (granted) {
    // Only a change from refused to granted restarts the monitor; a first probe that grants does
    // not. The user is told only when restart_monitor returns true.
    if (previous && !*previous && env.restart_monitor()) {
      env.notify("corvane can see your activity now",
                 "Accessibility granted. Restarting capture, this takes a few seconds.");
    }
    return;
  }
  // Every change to refused notifies the user, while the legacy reset runs only while its flag
  // file is missing.
  if (!flag_exists(legacy_reset_flag_path())) legacy_reset(env);
  env.notify("corvane needs Accessibility",
             "corvane can't see your activity yet. Switch corvane on under Accessibility in "
             "System Settings. If it already looks switched on, remove it with the minus button "
             "and add it again.");
}

void refresh_accessibility(const fw::AppHandle& app) {
  refresh_accessibility(*app.state<SharedAppState>(), accessibility_env(app));
}

// The reset's outcome is only logged; the pane opens and the user is told in every case.
void run_grant_flow(const AccessibilityEnv& env) {
  const base::RunResult r = run_tccutil(*env.runner, "Accessibility", kBundleId);
  if (r.outcome == base::RunResult::Outcome::kSpawnFailed) {
    accessibility_logger().warning(std::string("Could not run tccutil: ") +
                                   std::strerror(r.spawn_errno));
  } else if (!r.ok()) {
    accessibility_logger().warning(std::string("tccutil could not reset Accessibility for ") +
                                   kBundleId + " (" + status_text(r) + "): " + trimmed_stderr(r));
  } else {
    accessibility_logger().info(std::string("Cleared the Accessibility entry for ") + kBundleId +
                                " so it can be re-added");
  }
  accessibility_logger().info("Opening Accessibility settings pane");
  env.open_url(kAccessibilitySettingsUrl);
  env.notify("Add corvane under Accessibility",
             "corvane's old entry has been cleared. In the list that just opened, add corvane "
             "with the + button and switch it on.");
}

void run_grant_flow(const fw::AppHandle& app) { run_grant_flow(accessibility_env(app)); }

}  // namespace corvane_lib
