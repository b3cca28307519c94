// lib.h
//
// The spine of the desktop application: `run` prepares the process (logging, signal handlers,
// the panic hook, the stale `revoked` flag, the bridge), registers the plug-ins, builds the
// application context on a thread of its own and runs the event loop; `app_setup` runs once on
// the loop thread before Ready; `command_handler` serves the application's two page commands;
// `on_run_event` lets an exit through only once a quit was confirmed, and stops the companions
// at the exit. Thread safety: everything here runs on the main (loop) thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "shell/framework/app.h"

namespace corvane_lib {

inline constexpr const char* kContextThreadName = "generated vellum context creation";
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Does not return while the application runs: the process ends inside.
int run();

fw::SetupResult app_setup(fw::App& app);
std::optional<base::json::Value> command_handler(const fw::AppHandle& app,
                                                 const fw::Invocation& invocation);
void on_run_event(const fw::AppHandle& app, fw::RunEvent& event);

// Sign-in links (signin.cpp): the plug-in's event with a JSON list of URLs, one link, the
// refresh of config.json's app_version, a second launch's arguments.
void on_deep_link_event(const fw::AppHandle& app, const std::string& payload);
void handle_deep_link(const fw::AppHandle& app, const std::string& url);
void refresh_config_app_version();
// The update flag's watch (update.h) on the shared state's pending version and the tray; it
// runs for the rest of the process.
void watch_for_update_flag(const fw::AppHandle& app);
void on_second_instance(const fw::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// Callees of the tray: the Accessibility probe (setup, then the tray timer every 10 seconds;
// accessibility.cpp), the grant flow of the menu item grant_accessibility (loop thread), and the
// installation of a waiting update (a task of its own, restarting the application after an
// install).
void refresh_accessibility(const fw::AppHandle& app);
void run_accessibility_grant_flow(const fw::AppHandle& app);
void run_update_install_task(const fw::AppHandle& app);
// The installation of the waiting update with the application's updater and notifications
// (update.h); true when a release was installed.
bool install_update_via_plugin(const fw::AppHandle& app);

}  // namespace corvane_lib
