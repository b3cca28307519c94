// panic.h
//
// The desktop application's fatal-error path. panic() runs the installed hook chain at the point
// where the panic is raised (so the hook sees the raising thread and its location), then throws
// Panic, which deliberately is no std::exception: a `catch (const std::exception&)` never swallows
// it. Whoever catches it at the top of a thread decides what ends: the main thread's top level
// ends the process with status 101; a thread started through base::spawn_thread just ends.
// An escaping std::exception (or anything else) is a panic too, reported by the catching wrapper
// with its what() (or "unknown panic payload") and the wrapper's own location.
// Thread safety: everything may be called from any thread. A panic raised while the same thread
// runs the hook aborts the process (the hook cannot be trusted any more).
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace fw {

struct PanicLocation {
  std::string file;
  unsigned line = 0;
  unsigned column = 0;

  static PanicLocation from(const std::source_location& loc);
  std::string text() const;  // "file:line:column"
};

struct PanicInfo {
  std::optional<std::string> payload;  // the panic's text, when it has one
  PanicLocation location;
  std::string thread;  // the panicking thread's name, "unnamed" when it has none

  // "panicked at file:line:column: message", the standard description logs show.
  std::string description() const;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Removes the installed hook and returns it; the default report (on standard error) is installed
// in its place, so a hook can keep what it replaced and call it last.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Thrown by panic() after the hook ran.
struct Panic {
  std::string message;
  PanicLocation location;
};

// Runs the hook for a panic with `message` raised at `loc`, then throws Panic.
[[noreturn]] void panic(std::string message,
                        std::source_location loc = std::source_location::current());

// Runs the hook for an exception that escaped a body (not for Panic, whose hook already ran).
void report_escaped(std::exception_ptr error,
                    std::source_location loc = std::source_location::current());

// Runs `body` as the main thread's top level: a panic or an escaping exception ends the process
// through base::exit_process(101) after the hook ran.
void run_main_guarded(const std::function<void()>& body);

// Installs the process-wide parts: threads started by base::spawn_thread report what escapes
// them as panics, and std::terminate runs the hook before it aborts. Idempotent.
void install_panic_runtime();

// The current thread's name for panic reports: "unnamed" when it has none (or an empty one).
std::string panic_thread_name();

}  // namespace fw
