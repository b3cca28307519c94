/*
 * Wires the desktop application together. run names the main thread, ignores SIGPIPE and runs
 * run_steps under fw::run_main_guarded. run_steps installs logging, signal handlers and a chained
 * panic hook, registers plug-ins and managed state, builds the generated context on a dedicated
 * thread and starts the event loop with app_setup, command_handler and on_run_event as callbacks.
 * The file also adapts the application handle to the update module's hooks.
 */
#include "shell/src/lib.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <system_error>

#include "base/exit.h"
#include "base/log.h"
#include "base/stop.h"
#include "base/thread.h"
#include "shell/framework/logging.h"
#include "shell/framework/panic.h"
#include "shell/src/accessibility.h"
#include "shell/src/app_context.h"
#include "shell/src/app_state.h"
#include "shell/src/companion_bridge.h"
#include "shell/src/crash_report.h"
#include "shell/src/embedded_assets.h"
#include "shell/src/onboarding.h"
#include "shell/src/tray.h"
#include "shell/src/update.h"

namespace corvane_lib {
namespace {

const base::log::Logger& lib_logger() {
  static const base::log::Logger l("corvane_lib");
  return l;
}

// Runs generate_context on a thread named kContextThreadName with an 8 MiB stack and hands the
// result back; any failure there prints to stderr and ends the process with status 101.
ApplicationContext build_context_on_its_thread() {
  std::optional<ApplicationContext> context;
  bool panicked = false;
  base::SizedThread thread;
  try {
    thread = base::spawn_thread(kContextThreadName, kContextThreadStack, [&] {
      // Exceptions cannot cross the join, so the worker only sets a flag: a Panic is flagged
      // directly, and any other exception goes to fw::report_escaped first.
      try {
        context = generate_context(embedded_assets());
      } catch (const fw::Panic&) {
        panicked = true;
      } catch (...) {
        fw::report_escaped(std::current_exception());
        panicked = true;
      }
    });
  } catch (const std::system_error& e) {
    fw::panic(std::string("unable to create thread with 8MiB stack: ") + e.what());
  }
  thread.join();
  if (panicked || !context) {
    std::fputs("the generated Vellum `Context` panicked during creation\n", stderr);
    base::exit_process(101);
  }
  return std::move(*context);
}

void run_steps() {
  // Logging comes first so later steps can log; the panic runtime is installed before the hook is
  // replaced, and the old hook is captured so panic_hook can call it last.
  fw::init_logging();
  install_signal_handlers();
  fw::install_panic_runtime();
  fw::set_panic_hook([previous = fw::take_panic_hook()](const fw::PanicInfo& info) {
    panic_hook(info, previous);
  });
  // A revoked flag left on disk is removed at every start; an absent flag is not an error.
  clear_revoked_flag();
  std::shared_ptr<CompanionBridgeTrait> bridge = std::make_shared<RealCompanionBridge>();

  fw::Builder builder;
  builder.plugin(fw::plugins::notification())
      .plugin(fw::plugins::process())
      .plugin(fw::plugins::deep_link())
      .plugin(fw::plugins::updater())
      .plugin(fw::plugins::single_instance(on_second_instance));
  builder.manage<std::shared_ptr<CompanionBridgeTrait>>(bridge);
  // The monitor's messages write it from the first line on.
  builder.manage<SharedAppState>(std::make_shared<fw::PoisonMutex<AppState>>());
  builder.invoke_handler(command_handler).setup(app_setup);

  ApplicationContext context = build_context_on_its_thread();
  std::unique_ptr<fw::App> app;
  try {
    app = builder.build(std::move(context));
  } catch (const std::exception& e) {
    fw::panic(std::string("error while building corvane: ") + e.what());
  }
  app->handle().set_activation_policy(fw::ActivationPolicy::kAccessory);
  app->run(on_run_event);
}

}  // namespace

int run() {
  base::set_main_thread_name("main");
  // A write to a dead companion's pipe must be an error to log, not the end of the application.
  base::ignore_sigpipe();
  fw::run_main_guarded(run_steps);
  return 0;
}

fw::SetupResult app_setup(fw::App& app) {
  lib_logger().info("corvane starting up");
  // A tray setup error is returned at once, which skips deep links, the window, the version
  // refresh and the companions.
  if (fw::SetupResult error = setup_tray(app)) return error;
  const fw::AppHandle handle = app.handle();
  // The listener is registered before the launch URLs are read, so links that arrive afterwards
  // still reach on_deep_link_event.
  handle.listen("deep-link://new-url",
                [handle](const std::string& payload) { on_deep_link_event(handle, payload); });
  if (auto urls = handle.deep_link_current()) {
    for (const std::string& url : *urls) handle_deep_link(handle, url);
  }
  show_if_needed(handle);
  refresh_config_app_version();
  start_companion_processes(handle);
  handle.spawn_task([handle] { watch_for_update_flag(handle); });
  lib_logger().info("corvane ready");
  return std::nullopt;
}

std::optional<base::json::Value> command_handler(const fw::AppHandle& app,
                                                 const fw::Invocation& invocation) {
  // Handled commands answer JSON null; any other name returns nullopt, which the tests show is
  // reported as an unknown command.
  if (invocation.command == "onboarding_continue") {
    onboarding_continue(app);
    return base::json::Value(nullptr);
  }
  if (invocation.command == "onboarding_quit") {
    onboarding_quit(app);
    return base::json::Value(nullptr);
  }
  return std::nullopt;
}

void on_run_event(const fw::AppHandle&, fw::RunEvent& event) {
  if (auto* request = std::get_if<fw::run_event::ExitRequested>(&event)) {
    // Every ExitRequested is blocked until a quit was confirmed, whatever its exit code; the final
    // Exit event stops the child processes.
    if (!QUIT_REQUESTED.load()) request->prevent_exit();
  } else if (std::holds_alternative<fw::run_event::Exit>(event)) {
    shutdown_children();
  }
}

namespace {

// The first callback stores a new pending version under the state lock and returns false when it
// equals the stored one, e.g. the same version seen twice; the second callback refreshes the tray.
UpdateFlagHooks update_flag_hooks(const fw::AppHandle& app) {
  return {[app](const std::optional<std::string>& version) {
            auto state = app.state<SharedAppState>()->lock();
            if (state->pending_update == version) return false;
            state->pending_update = version;
            return true;
          },
          [app] { update_tray(app); }};
}

UpdateInstallHooks update_install_hooks(const fw::AppHandle& app) {
  UpdateInstallHooks hooks;
  // Each closure captures the handle by value, so the hooks stay usable on the install task's
  // thread.
  hooks.obtain_updater = [app] { return fw::updater_for(app); };
  hooks.notify = [app](const std::string& title, const std::string& body) {
    app.notify(title, body);
  };
  return hooks;
}

// The flag's watch lasts as long as the process; it is reachable from here so that nothing
// takes it for a leak, and never destroyed, so no exit path waits for its thread.
std::atomic<fw::DirectoryWatcher*> g_update_flag_watch{nullptr};

// Set while an install task runs, and for good once one installed a release.
std::atomic<bool> g_update_install_running{false};

}  // namespace

void watch_for_update_flag(const fw::AppHandle& app) {
  std::unique_ptr<fw::DirectoryWatcher> watch = watch_for_update_flag(update_flag_hooks(app));
  // The watch is released into the global only when one was created; a null result leaves the
  // global as it was.
  if (watch) g_update_flag_watch = watch.release();
}

void run_accessibility_grant_flow(const fw::AppHandle& app) { run_grant_flow(app); }

bool install_update_via_plugin(const fw::AppHandle& app) {
  return install_update_via_plugin(update_install_hooks(app));
}

void run_update_install_task(const fw::AppHandle& app) {
  run_update_install(update_install_hooks(app), g_update_install_running,
                     [app] { app.request_restart(); });
}

}  // namespace corvane_lib
