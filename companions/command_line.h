// command_line.h
//
// The companions' shared command-line conventions over CLI11: "-h/--help" prints the option list
// and ends with 0; a bad command line prints the usage line and "<program>: error: <why>" on
// standard error and ends with 2; "--config" followed by something that looks like an option is
// a missing value (so "--config --ipc" never silently swallows the option after it).
// The parser is pure and never throws; the two process steps below write to the process's
// streams and set process-wide state, and run on the main thread.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <string_view>

namespace corvane {

struct CommandLineOutcome {
  bool proceed = false;  // true: the options were read; false: end now with exit_status
  int exit_status = 0;
  std::string out;  // for standard output (help)
  std::string err;  // for standard error (usage errors)
};

// Parses argv with `app` (its options already declared). `usage` is the usage line printed before
// an error, `program` the name that starts the error line.
CommandLineOutcome parse_companion_command_line(CLI::App& app, std::string_view program,
                                                std::string_view usage, int argc,
                                                const char* const* argv);

// The first steps of a companion's main, before anything else: records the parent (so an orphan
// is recognised against the parent that started us), names the main thread and ignores SIGPIPE.
void begin_companion_process();

// Writes what a command line that ends the process has to say: `out` (help) on standard output,
// `err` (usage errors) on standard error. A closed stream loses only the text.
void print_command_line_outcome(std::string_view out, std::string_view err);

}  // namespace corvane
