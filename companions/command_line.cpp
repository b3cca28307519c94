#include "companions/command_line.h"

#include <unistd.h>

#include "base/line_writer.h"
#include "base/stop.h"
#include "base/thread.h"
#include "companions/process_guard.h"

namespace corvane {

CommandLineOutcome parse_companion_command_line(CLI::App& app, std::string_view program,
                                                std::string_view usage, int argc,
                                                const char* const* argv) {
  CommandLineOutcome result;
  const auto usage_error = [&](const std::string& message) {
    result.exit_status = 2;
    result.err = std::string(usage) + std::string(program) + ": error: " + message + "\n";
    return result;
  };
  // The parser would take "--config --ipc" as the path "--ipc"; a value that looks like an
  // option is a missing value, so a typo never silently drops the option that follows.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--config") {
      if (i + 1 >= argc || (argv[i + 1][0] == '-' && std::string_view(argv[i + 1]) != "-")) {
        return usage_error("argument --config: expected one argument");
      }
      ++i;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      result.exit_status = 0;
      result.out = app.help();
      return result;
    }
    return usage_error(e.what());
  }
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

}  // namespace corvane
