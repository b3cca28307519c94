// command_line.h
//
// The companions' shared command-line conventions over CLI11: "-h/--help" prints the option list
// and ends with 0; a bad command line prints the usage line and "<program>: error: <why>" on
// standard error and ends with 2; "--config" followed by something that looks like an option is
// a missing value (so "--config --ipc" never silently swallows the option after it).
// Pure functions; never throw.
#pragma once

#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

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

}  // namespace corvane
