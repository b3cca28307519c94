#include "companions/monitor_entry.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/line_writer.h"
#include "base/log.h"
#include "base/process.h"
#include "base/run_main.h"
#include "base/stop.h"
#include "base/thread.h"
#include "base/time.h"
#include "companions/command_line.h"
#include "corvane/config.h"
#include "corvane/constants.h"
#include "corvane/context/context_capture.h"
#include "corvane/context/system_state_monitor.h"
#include "corvane/engine/ipc_handler.h"
#include "corvane/engine/monitor.h"
#include "corvane/engine/receiver_page_cache.h"
#include "corvane/engine/usage_rules.h"
#include "corvane/probes/activity_monitor.h"
#include "corvane/probes/native_bridge.h"
#include "corvane/probes/osascript_util.h"
#include "corvane/probes/url_watcher.h"
#include "corvane/receiver/browser_receiver.h"
#include "corvane/store/local_db.h"

namespace corvane {
namespace {

// The monitor's observer only wakes the loop; a daily power poll keeps pmset rare.
constexpr double APP_OBSERVER_POWER_POLL_SECONDS = 86400.0;
constexpr CompanionProgram kMonitorProgram{
    "corvane-monitor", "Corvane Activity Monitor",
    "usage: corvane-monitor [-h] [--config CONFIG] [--ipc] [--screenshot] [--debug]\n"};

#if defined(CORVANE_TEST_HOOKS)
// `seconds`, or the shorter period that the test switch `name` gives: a positive number of
// seconds no larger than `seconds`. Anything else in it is ignored.
double shortened_by_test_switch(const char* name, double seconds) {
  const char* hook = std::getenv(name);
  if (hook == nullptr) return seconds;
  char* end = nullptr;
  const double value = std::strtod(hook, &end);
  return end != hook && *end == '\0' && value > 0 && value <= seconds ? value : seconds;
}
#endif

// The reload duty's period. Test builds (CORVANE_TEST_HOOKS) take a shorter one from
// CORVANE_MONITOR_TEST_RELOAD_SECONDS, so black-box tests need not wait a minute for it; shipped
// builds have none.
double reload_interval_seconds() {
  double seconds = constants::RULES_RELOAD_INTERVAL_SECONDS;
#if defined(CORVANE_TEST_HOOKS)
  seconds = shortened_by_test_switch("CORVANE_MONITOR_TEST_RELOAD_SECONDS", seconds);
#endif
  return seconds;
}

// The heartbeat's period. Test builds take a shorter one from
// CORVANE_MONITOR_TEST_HEARTBEAT_SECONDS, so a black-box test of a killed monitor need not run for
// half a minute; shipped builds have none.
double heartbeat_interval_seconds() {
  double seconds = constants::HEARTBEAT_INTERVAL_SECONDS;
#if defined(CORVANE_TEST_HOOKS)
  seconds = shortened_by_test_switch("CORVANE_MONITOR_TEST_HEARTBEAT_SECONDS", seconds);
#endif
  return seconds;
}

// The engine and its collaborators, built once in dependency order: the native bridge, the
// process runner, the osascript runner, the URL watcher, the URL policy over the receiver's
// browser reports, the change detector, the context capture, the engine with the store on
// db_path, then the usage rules, which read the engine's store and session, and the workspace
// observer, whose callback wakes the engine's loop. The capture and the observer exist only with
// a desktop bridge, one that offers at least one capability: this machine's has none, so
// snapshots stay empty, pmset never runs and no observer thread starts. Members are
// declared in that order so each outlives those built over it. The engine's loop start serves
// the receiver (start_server, recording on); the entry only stops it after the loop.
class MonitorEngine final {
 public:
  // `channel` is the desktop channel in IPC mode, or null.
  MonitorEngine(const LocalConfig& config, BrowserReceiver& receiver, EngineChannel* channel)
      : bridge_(make_native_bridge()),
        processes_(base::system_process_runner()),
        osascript_(processes_, base::system_clock(), &base::process_stop_token()),
        watcher_(*bridge_, osascript_, base::stdout_writer()),
        browser_events_(receiver),
        policy_(watcher_, browser_events_, base::system_clock()),
        sleeper_(base::process_stop_token()),
        detector_(watcher_, policy_, base::system_clock(), sleeper_, base::stdout_writer()),
        foreground_(detector_, policy_),
        capture_(offers_any_capability(*bridge_)
                     ? std::make_unique<MacOSContextCapture>(*bridge_, watcher_, osascript_,
                                                             base::system_clock())
                     : nullptr),
        engine_(config, open_monitor_store(config.db_path, base::system_clock()),
                MonitorDeps{.clock = base::system_clock(),
                            .processes = processes_,
                            .bridge = *bridge_,
                            .foreground = foreground_,
                            .context_capture = capture_.get(),
                            .rules = nullptr,  // set below: the rules read the engine
                            .stop = &base::process_stop_token(),
                            .receiver = &receiver,
                            .channel = channel,
                            .reload_interval_seconds = reload_interval_seconds(),
                            .heartbeat_interval_seconds = heartbeat_interval_seconds()}),
        rules_(UsageRulesDeps{.clock = base::system_clock(),
                              .processes = processes_,
                              .host = engine_,
                              .channel = channel,
                              .choose = {},
                              .stop = &base::process_stop_token()}) {
    engine_.set_rules(&rules_);
    if (offers_any_capability(*bridge_)) {
      CorvaneMonitor& engine = engine_;
      observer_ = std::make_unique<MacOSSystemStateMonitor>(
          *bridge_, processes_, base::system_clock(),
          [&engine](const std::string&, const base::json::Value&) { engine.on_app_activation(); },
          APP_OBSERVER_POWER_POLL_SECONDS,
          NotificationMap{{APP_ACTIVATED_NOTIFICATION, "app_activated"}});
      engine_.set_app_observer(observer_.get());
    }
  }
  MonitorEngine(const MonitorEngine&) = delete;
  MonitorEngine& operator=(const MonitorEngine&) = delete;

  CorvaneMonitor& engine() { return engine_; }

  // Runs on the main thread until the stop; a stop signal ends it with base::Interrupted or a
  // plain return, after the engine's own stop work.
  void monitor_loop() {
    engine_.monitor_loop();
    base::process_stop_token().throw_if_stopped();
  }

 private:
  std::unique_ptr<NativeBridge> bridge_;
  base::ProcessRunner& processes_;
  OsascriptRunner osascript_;
  UrlWatcher watcher_;
  ReceiverBrowserEventCache browser_events_;
  UrlPolicy policy_;
  base::SystemSleeper sleeper_;
  UnifiedActivityMonitor detector_;
  DetectorForegroundSource foreground_;
  std::unique_ptr<MacOSContextCapture> capture_;
  CorvaneMonitor engine_;
  UsageRules rules_;
  std::unique_ptr<MacOSSystemStateMonitor> observer_;  // stopped before the engine goes
};

void print_banner(const LocalConfig& config) {
  base::LineWriter& out = base::stdout_writer();
  // A closed standard output only loses the banner; the monitor still records.
  out.write_line("Corvane Activity Monitor");
  out.write_line(std::string(40, '='));
  out.write_line("Database: " + std::filesystem::path(config.db_path).string());
  out.write_line("Press Ctrl+C to stop");
  out.write_line("");
}

}  // namespace

MonitorCommandLine parse_monitor_command_line(int argc, const char* const* argv) {
  return parse_companion_options<MonitorOptions>(
      kMonitorProgram,
      [](CLI::App& app, MonitorOptions& options) {
        app.add_flag("--ipc", options.ipc, "JSON-lines IPC mode (for Vellum)")
            ->disable_flag_override();
        app.add_flag("--screenshot", options.screenshot, "Enable screenshots")
            ->disable_flag_override();
        app.add_flag("--debug", options.debug, "Enable debug logging")->disable_flag_override();
      },
      argc, argv);
}

int run_until_stopped(const std::function<void()>& monitor_loop, const base::StopToken& stop,
                      const std::function<void()>& before_shutdown_log) {
  const base::log::Logger log = base::log::get("corvane.monitor");
  int status = 0;
  try {
    // A stop that arrived during start-up ends the process without running the loop, so no
    // monitoring rows are written for a run that never began.
    if (!stop.stop_requested()) monitor_loop();
  } catch (const base::Interrupted&) {
    // The orderly stop: the loop has done its own stop work.
  } catch (...) {
    log.exception("Monitor crashed: " +
                  base::exception_message(std::current_exception(), "unknown error"));
    base::report_uncaught_exception(std::current_exception(), false);
    status = 1;
  }
  if (before_shutdown_log) before_shutdown_log();
  log.info("Monitor shutdown complete");
  return status;
}

int run_monitor_main(int argc, char** argv) {
  const MonitorCommandLine command_line = begin_companion(parse_monitor_command_line, argc, argv);
  if (!command_line.options) return command_line.exit_status;
  const MonitorOptions& options = *command_line.options;

  start_companion(kMonitorProgram.name, options.debug, /*forward_pending_crash=*/true);
  const base::log::Logger log = base::log::get("corvane.monitor");

  LocalConfig config;
  BrowserReceiver receiver;
  // Declared before the engine, so the engine never outlives its channel. The reader thread
  // keeps its own state and calls no handler once stop() returned.
  std::optional<IPCHandler> ipc;
  std::optional<MonitorEngine> monitor;
  try {
    config = LocalConfig::load_at_start(options.config_path);
    if (options.screenshot) config.screenshot_enabled = true;
    if (options.ipc) config.ipc_mode = true;
    config.ensure_dirs();
    if (config.ipc_mode) ipc.emplace();
    monitor.emplace(config, receiver, ipc ? &*ipc : nullptr);
  } catch (const base::Interrupted&) {
    // A stop signal during the store's wait for the other companion's schema work: the program
    // ends as a stop ends the loop, with nothing recorded.
    log.info("Monitor shutdown complete");
    return 0;
  } catch (...) {
    log.exception("Monitor failed to start: " +
                  base::exception_message(std::current_exception(), "unknown error"));
    base::report_uncaught_exception(std::current_exception(), false);
    return 1;
  }

  if (ipc) {
    CorvaneMonitor& engine = monitor->engine();
    ipc->set_message_handler(
        [&engine](const base::json::Value& message) { engine.handle_ipc_message(message); });
    // The main loop is taken before any command is read: a start_monitoring already waiting
    // in the input must not start a second loop on the reader thread.
    engine.claim_loop();
    ipc->start();
  } else {
    print_banner(config);
  }

  // The handler reaches the engine no more once the channel is stopped.
  const auto stop_channel = [&] {
    if (ipc) ipc->stop();
  };
  const int status =
      run_until_stopped([&] { monitor->monitor_loop(); }, base::process_stop_token(), stop_channel);
  receiver.stop_server();
  return status;
}

}  // namespace corvane
