// stack_trace.h
//
// Where an exception was thrown. The client defines the C++ runtime's throw entry
// (`__cxa_throw`) and forwards every throw to the runtime's own; while capture is on it first
// keeps, in a small fixed table of the throwing thread, up to 64 return addresses and the
// exception that was being handled at the throw (the "context" of the new one), keyed by the
// thrown object. Recording allocates nothing, takes no lock and cannot throw, so it is safe on
// every thread and in every state of the program. Only when a report is built are the addresses
// turned into frames (file, line, function: demangled and qualified, without parameters) by the
// compiler's backtrace library, from the program's debug information.
//
// The table keeps the last 8 throws of each thread: a report is built on the thread that caught
// the exception, soon after, so older entries are never needed. The runtime's catch entry
// (`__cxa_begin_catch`) is forwarded the same way, so the raise notification can finish its work
// once the exception is caught, outside the throw entry.
// Thread safety: all functions are thread-safe. Failure: none throws beyond std::bad_alloc; a
// program without debug information gives frames without file and line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

namespace quillmetry {

struct StackFrame {
  std::string file;  // source path; empty when unknown
  int line = 0;
  std::string function;  // "corvane::LocalConfig::load"; empty when unknown
};

// Turns the recording of throws on or off (the instrumentation's hooks). The first time it is
// turned on, the symbol reader is prepared.
void set_throw_capture(bool on) noexcept;
bool throw_capture_enabled() noexcept;

// The raise notification, in two halves so that nothing heavy runs inside the throw entry:
//   - `raise` is called on every throw while capture is on, after the recording, with the thrown
//     object's type. It runs inside the throw entry, so it must not allocate, lock or throw; it
//     only answers whether this throw wants the second half.
//   - `caught` is called, on the same thread, when a handler first catches an exception whose
//     throw `raise` flagged (the exception is then the current one); the program runs normally
//     there, so it may build and queue a report. Catches made inside the C++ library itself
//     (the handler the runtime enters on its way to std::terminate) are not notified. Whatever it
//     throws is swallowed; throws and catches inside it are neither recorded nor notified.
// One slot (the client claims it as "quillmetry"); claim fails (false) when it is taken.
using RaiseObserver = bool (*)(const std::type_info* type) noexcept;
using CatchObserver = void (*)(const std::exception_ptr& error);
bool claim_throw_observer(RaiseObserver raise, CatchObserver caught) noexcept;
void release_throw_observer(RaiseObserver raise) noexcept;

// The frames of the throw of the exception `error` holds, innermost first, trimmed of the
// hook's own frames and of those before `main` (or the thread's entry); empty when this thread
// did not record it.
std::vector<StackFrame> thrown_stack(const std::exception_ptr& error);
// The exception being handled on this thread when `error` was thrown, or null.
std::exception_ptr thrown_context(const std::exception_ptr& error);

// The frames of the calling code, innermost first (for tests and diagnostics).
std::vector<StackFrame> current_stack(std::size_t skip = 0);

// "ns::Class::method(int) const" -> "ns::Class::method".
std::string without_parameters(const std::string& demangled);

}  // namespace quillmetry
