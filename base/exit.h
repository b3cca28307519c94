// exit.h
//
// Programs end through an ordered list of exit steps and then _exit(status), never by returning
// into static destructors while detached threads still run. Steps run in the order they were
// added, each guarded (an exception in one does not stop the others; it is reported on standard
// error as "Exit step NAME failed: what"); stdout and stderr are flushed last. A step that calls
// exit_process again ends there without throwing (it may do so below a noexcept frame): that
// call runs the steps after it and ends the process with the first status. Such a step must not
// hold a lock that a later step takes.
// Thread safety: add_exit_step and exit_process are thread-safe; exit_process runs the steps once
// (a caller on another thread blocks for good and the process ends with the first's status).
#pragma once

#include <functional>
#include <string>

namespace base {

void add_exit_step(std::string name, std::function<void()> step);

// Runs the steps, flushes the standard streams and ends the process with `status`.
[[noreturn]] void exit_process(int status);

}  // namespace base
