// auto_instrument.h
//
// Automatic start: switches the telemetry client on in a program that contains it but never
// calls it, guided only by environment variables and a configuration file. A program gets it by
// linking the object library quillmetry_auto, whose initialiser runs auto_start once when the
// program starts; the client is then stopped (default time-out) when the program exits through
// std::exit or a return from main. That stop runs before the static objects made before the
// start are destroyed, and the exit goes on only once the sender thread has ended: a sender
// still busy after its time-out has its transfer aborted and gets two more seconds, after which
// the process ends at once with the program's exit status (output flushed, no destructors run),
// so no thread outlives what it uses. The companions do not link it.
//
//   QUILLMETRY_ENABLED           "true", "1", "yes", "on" (any case) switches it on
//   QUILLMETRY_CONFIG_FILE       name or absolute path of the file (default "quillmetry.yaml")
//   QUILLMETRY_DISABLE_AUTO      any non-empty value prevents the start (and silences it)
//   QUILLMETRY_INSTRUMENT_TESTS  any non-empty value allows the start where GoogleTest is linked
//   QUILLMETRY_API_KEY           lets the start go ahead without a configuration file
//   QUILLMETRY_DEBUG             "true"/"1" starts the client with its logging on; any non-empty
//                                value also prints a failed start's error chain to stderr
//
// A found configuration file is used only when it belongs to the user (or root) and others may
// not write to it, because the file chooses where the key and the reports go. Logger
// "quillmetry.auto". Thread safety: runs on the thread that starts the program, before main.
// Failure: nothing leaves auto_start; a missing configuration is a warning, a failed start an
// error line.
#pragma once

#include <filesystem>
#include <optional>

namespace quillmetry::auto_instrument {

// True when the switch is on, QUILLMETRY_DISABLE_AUTO is empty, and no test framework is linked
// into the process unless QUILLMETRY_INSTRUMENT_TESTS is set.
bool should_instrument();

// The configured path itself when it is absolute (nullopt when it does not exist); otherwise the
// name in the working directory, its parent, ~/.quillmetry and /etc/quillmetry, first hit wins.
std::optional<std::filesystem::path> find_config();

// Whether GoogleTest is part of this program.
bool test_framework_loaded();

// Owned by the user running the program (or root) and not writable by others.
bool config_file_trusted(const std::filesystem::path& path);

// Starts the client when due; never throws.
void auto_start() noexcept;

}  // namespace quillmetry::auto_instrument
