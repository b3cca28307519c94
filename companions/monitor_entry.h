// monitor_entry.h
//
// The entry of corvane-monitor: the command line, the start sequence (logging, crash reporting,
// the process guard, the configuration and the data directories, the store) and the stop
// sequence around the monitor loop. main() only hands run_monitor_main's status to
// base::exit_process.
// Logger: "corvane.monitor". Thread safety: run_monitor_main runs once, on the main thread.
// Failure: a bad command line ends with 2, start-up errors with 1 (logged), an error escaping the
// loop with 1 (logged as "Monitor crashed: ..."), a stop with 0.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "companions/command_line.h"

namespace base {
class StopToken;
}

namespace corvane {

struct MonitorOptions {
  std::optional<std::string> config_path;  // --config
  bool ipc = false;                        // --ipc
  bool screenshot = false;                 // --screenshot
  bool debug = false;                      // --debug
};

using MonitorCommandLine = CompanionCommandLine<MonitorOptions>;

MonitorCommandLine parse_monitor_command_line(int argc, const char* const* argv);

// Runs `monitor_loop` unless a stop already arrived, then the stop sequence: the interrupt is
// swallowed; any other error is logged at ERROR as "Monitor crashed: {what}" and gives status 1;
// `before_shutdown_log` (the channel's stop) runs, and "Monitor shutdown complete" is logged, in
// every case. Returns the exit status.
int run_until_stopped(const std::function<void()>& monitor_loop, const base::StopToken& stop,
                      const std::function<void()>& before_shutdown_log = {});

// The whole program; returns the exit status.
int run_monitor_main(int argc, char** argv);

}  // namespace corvane
