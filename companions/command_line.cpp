/*
 * Implements the shared companion command line and the fixed start sequence.
 * parse_companion_command_line first pre-scans argv for a --config whose value looks like an
 * option. It then builds a CLI11 app with help and --config, lets the caller declare its own
 * options, and turns help or a parse error into an outcome carrying text and an exit status
 * instead of exiting. begin_companion_process and start_companion set process-wide state in order,
 * and print_command_line_outcome writes a finished outcome's text.
 */
#include "companions/command_line.h"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "base/line_writer.h"
#include "base/log.h"
#include "base/stop.h"
#include "base/thread.h"
#include "companions/crash_reporting.h"
#include "companions/process_guard.h"
#include "companions/telemetry_client.h"

namespace corvane {

CommandLineOutcome parse_companion_command_line(const CompanionProgram& program,
                                                const std::function<void(CLI::App&)>& declare_own,
                                                int argc, const char* const* argv) {
  CommandLineOutcome result;
  // Every usage error ends with status 2 and puts the usage line first: name "corvane-monitor" and
  // message "x" give usage + "corvane-monitor: error: x\n".
  const auto usage_error = [&](const std::string& message) {
    result.exit_status = 2;
    result.err =
        std::string(program.usage) + std::string(program.name) + ": error: " + message + "\n";
    return result;
  };
  // The parser would take "--config --ipc" as the path "--ipc"; a value that looks like an
  // option is a missing value, so a typo never silently drops the option that follows.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--config") {
      // A lone "-" still counts as a value. The scan skips only the value it accepted, so in
      // "--config a --config --ipc" the second --config is still caught.
      if (i + 1 >= argc || (argv[i + 1][0] == '-' && std::string_view(argv[i + 1]) != "-")) {
        return usage_error("argument --config: expected one argument");
      }
      ++i;
    }
  }
  std::string config_path;
  CLI::App app(std::string(program.description), std::string(program.name));
  app.set_help_flag("-h,--help", "Show this help message and exit");
  CLI::Option* config = app.add_option("--config", config_path, "Path to config file")
                            ->type_name("CONFIG")
                            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  declare_own(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports -h/--help as a ParseError whose exit code is Success; that case returns the
    // help text for standard output with status 0.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      result.exit_status = 0;
      result.out = app.help();
      return result;
    }
    return usage_error(e.what());
  }
  // count() tells an absent --config from one given with an empty value, so config_path stays
  // nullopt only when the option never appeared.
  if (config->count() > 0) result.config_path = config_path;
  result.proceed = true;
  return result;
}

void begin_companion_process() {
  record_parent_pid();
  base::set_main_thread_name();
  base::ignore_sigpipe();
}

void print_command_line_outcome(std::string_view out, std::string_view err) {
  if (!out.empty()) base::stdout_writer().write_raw(out);
  if (!err.empty()) {
    base::LineWriter stderr_writer(STDERR_FILENO);
    stderr_writer.write_raw(err);
  }
}

void start_companion(std::string_view service_name, bool debug, bool forward_pending_crash) {
  base::log::configure_companion(debug ? base::log::Level::kDebug : base::log::Level::kInfo);
  install_telemetry_client();
  init_crash_reporting(service_name);
  if (forward_pending_crash) report_pending_native_crash();
  install_signal_handlers();
  start_parent_watch();
}

}  // namespace corvane
