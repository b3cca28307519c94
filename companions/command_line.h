// command_line.h
//
// What both companions do first: their shared command-line conventions over CLI11 and their start
// steps. The conventions: "-h/--help" prints the option list and ends with 0; a bad command line
// prints the usage line and "<program>: error: <why>" on standard error and ends with 2;
// "--config CONFIG" (the last one given counts) comes first in every companion's options, and
// "--config" followed by something that looks like an option is a missing value (so
// "--config --ipc" never silently swallows the option after it).
// Thread safety: the parsers are pure and never throw; the process steps below write to the
// process's streams and set process-wide state, and run on the main thread. Failure: the start
// steps throw only what start_parent_watch throws (no thread could be made).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace CLI {
class App;
}

namespace corvane {

// The companion a command line is for.
struct CompanionProgram {
  std::string_view name;         // "corvane-monitor": starts the error line
  std::string_view description;  // the first line of the help
  std::string_view usage;        // the usage line printed before an error, with its newline
};

struct CommandLineOutcome {
  bool proceed = false;  // true: the options were read; false: end now with exit_status
  int exit_status = 0;
  std::string out;                         // for standard output (help)
  std::string err;                         // for standard error (usage errors)
  std::optional<std::string> config_path;  // --config, when given
};

// Parses argv with an app that declares -h/--help and --config, then whatever `declare_own`
// adds (the companion's own options, bound to its own variables).
CommandLineOutcome parse_companion_command_line(const CompanionProgram& program,
                                                const std::function<void(CLI::App&)>& declare_own,
                                                int argc, const char* const* argv);

// What a companion's command line asks for: options to run with, or an immediate end (help:
// status 0 and `out` for standard output; a bad command line: status 2 and a usage message in
// `err` for standard error).
template <typename Options>
struct CompanionCommandLine {
  std::optional<Options> options;
  int exit_status = 0;
  std::string out;
  std::string err;
};

// The same into a companion's Options, which has `std::optional<std::string> config_path`;
// `declare_own(app, options)` binds the companion's own options to the fields of `options`.
template <typename Options, typename DeclareOwn>
CompanionCommandLine<Options> parse_companion_options(const CompanionProgram& program,
                                                      DeclareOwn declare_own, int argc,
                                                      const char* const* argv) {
  Options options;
  CommandLineOutcome outcome = parse_companion_command_line(
      program, [&](CLI::App& app) { declare_own(app, options); }, argc, argv);
  CompanionCommandLine<Options> result;
  result.exit_status = outcome.exit_status;
  result.out = std::move(outcome.out);
  result.err = std::move(outcome.err);
  if (!outcome.proceed) return result;
  options.config_path = std::move(outcome.config_path);
  result.options = std::move(options);
  return result;
}

// The first steps of a companion's main, before anything else: records the parent (so an orphan
// is recognised against the parent that started us), names the main thread and ignores SIGPIPE.
void begin_companion_process();

// Writes what a command line that ends the process has to say: `out` (help) on standard output,
// `err` (usage errors) on standard error. A closed stream loses only the text.
void print_command_line_outcome(std::string_view out, std::string_view err);

// The first steps of a companion's main: begin_companion_process(), then `parse(argc, argv)`,
// whose CompanionCommandLine is returned; when it ends the process, what it says is printed
// first, and the caller returns its exit_status.
template <typename Parse>
auto begin_companion(Parse parse, int argc, const char* const* argv) {
  begin_companion_process();
  auto command_line = parse(argc, argv);
  if (!command_line.options) print_command_line_outcome(command_line.out, command_line.err);
  return command_line;
}

// The start steps after the command line, in order: logging (DEBUG with `debug`, else INFO), the
// telemetry client, crash reporting for `service_name`, with `forward_pending_crash` (the
// monitor) the crash record the desktop application may have left, then the stop-signal
// handlers and the parent watch.
void start_companion(std::string_view service_name, bool debug, bool forward_pending_crash);

}  // namespace corvane
