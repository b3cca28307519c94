// run_main.h
//
// The end of a program by an exception nobody caught. run_main runs a program's main body; an
// exception that escapes it (other than base::Interrupted) goes to report_uncaught_exception and
// the process ends with status 1 through exit_process, whose steps (such as the telemetry
// client's flush) still run. A companion that catches its own fatal error ("Monitor crashed")
// reports it the same way before it ends.
//
// report_uncaught_exception hands the exception to the installed hook; without one (and as the
// last hook in a chain) the default writes "Uncaught exception: {type}: {what}" on standard
// error. A hook that installs itself
// keeps the previous one and calls it after its own work.
// Thread safety: all functions are thread-safe; the hook is called on the reporting thread.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace base {

using UncaughtExceptionHook = std::function<void(std::exception_ptr)>;

// Installs the hook (an empty one restores the default); returns the previous one.
UncaughtExceptionHook set_uncaught_exception_hook(UncaughtExceptionHook hook);

// Never throws; a hook that throws is ignored. `print_default` false: the caller has already
// logged the error, so the default line at the end of the chain is left out (the hooks still
// run; the telemetry client reports).
void report_uncaught_exception(std::exception_ptr error, bool print_default = true) noexcept;

// The default: "Uncaught exception: {type}: {what}" (what only for a std::exception, nested
// exceptions below it, each on a line "  caused by: {type}: {what}") on standard error. Silent
// inside a report_uncaught_exception(..., false).
void print_uncaught_exception(std::exception_ptr error) noexcept;

// The demangled, qualified type name of the exception an exception_ptr holds ("unknown" for an
// empty one).
std::string exception_type_name(const std::exception_ptr& error);

// what() of the std::exception an exception_ptr holds; `fallback` for anything else or an empty
// one.
std::string exception_message(const std::exception_ptr& error, const std::string& fallback);

// Runs `body` and ends the process with its status, or with 1 after reporting an exception
// that escaped it.
[[noreturn]] void run_main(const std::function<int()>& body);

}  // namespace base
