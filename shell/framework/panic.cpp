/*
 * Runs the panic hook machinery: one process-wide hook behind a mutex, a thread-local flag that
 * turns a panic inside the hook into an abort, and the paths that lead into the hook. panic() runs
 * the hook and then throws Panic. report_escaped() and the thread-exception hook run it for other
 * exceptions, getting what() by rethrowing. on_terminate runs it for std::terminate. A Panic is
 * never reported again, because panic() already ran the hook when it was raised.
 */
#include "shell/framework/panic.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/exit.h"
#include "base/thread.h"

namespace fw {
namespace {

void default_report(const PanicInfo& info) {
  // A thread named worker panicking with boom gives: thread 'worker' panicked at file:line:column:
  // boom.
  const std::string text = "thread '" + info.thread + "' " + info.description() + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

struct HookState {
  std::mutex mu;
  PanicHook hook = default_report;  // guarded by mu
};

HookState& hook_state() {
  // Leaked: panics may happen while statics are being destroyed.
  static HookState* const s = new HookState();
  return *s;
}

thread_local bool in_hook = false;

void run_hook(const PanicInfo& info) {
  if (in_hook) {
    std::fputs("panic while processing a panic; aborting\n", stderr);
    std::abort();
  }
  // The hook is copied out under the lock and called without it, so a hook may call set_panic_hook
  // or take_panic_hook itself without deadlocking.
  PanicHook hook;
  {
    std::lock_guard<std::mutex> lock(hook_state().mu);
    hook = hook_state().hook;
  }
  // The flag is per thread. A panic raised inside the hook re-enters run_hook on this thread and
  // takes the abort branch above.
  in_hook = true;
  try {
    if (hook) hook(info);
  } catch (...) {
    // A hook that fails (a Panic raised inside it included) cannot be trusted to run again.
    std::fputs("panic while processing a panic; aborting\n", stderr);
    std::abort();
  }
  in_hook = false;
}

PanicInfo info_for(std::exception_ptr error, const std::source_location& loc) {
  PanicInfo info;
  info.location = PanicLocation::from(loc);
  info.thread = panic_thread_name();
  try {
    // Rethrowing is the only way to reach what(). Anything not derived from std::exception leaves
    // the payload empty.
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    info.payload = e.what();
  } catch (...) {
  }
  return info;
}

bool is_panic(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Panic&) {
    return true;
  } catch (...) {
    return false;
  }
}

[[noreturn]] void on_terminate() {
  std::exception_ptr error = std::current_exception();
  // Inside the hook, terminate aborts without running the hook again. A Panic that reaches
  // terminate was already reported when it was raised.
  if (!in_hook) {
    if (error == nullptr) {
      PanicInfo info;
      info.payload = "terminate called without an active exception";
      info.location = PanicLocation::from(std::source_location::current());
      info.thread = panic_thread_name();
      run_hook(info);
    } else if (!is_panic(error)) {
      report_escaped(error);
    }
  }
  std::abort();
}

}  // namespace

PanicLocation PanicLocation::from(const std::source_location& loc) {
  return PanicLocation{loc.file_name(), static_cast<unsigned>(loc.line()),
                       static_cast<unsigned>(loc.column())};
}

std::string PanicLocation::text() const {
  return file + ":" + std::to_string(line) + ":" + std::to_string(column);
}

std::string PanicInfo::description() const {
  return "panicked at " + location.text() + ": " + payload.value_or("unknown panic payload");
}

PanicHook take_panic_hook() {
  std::lock_guard<std::mutex> lock(hook_state().mu);
  // std::exchange returns the old hook and puts default_report in its place in one step under the
  // lock.
  return std::exchange(hook_state().hook, PanicHook(default_report));
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard<std::mutex> lock(hook_state().mu);
  hook_state().hook = std::move(hook);
}

void panic(std::string message, std::source_location loc) {
  PanicInfo info;
  // The message is copied here because it is moved into the thrown Panic below.
  info.payload = message;
  info.location = PanicLocation::from(loc);
  info.thread = panic_thread_name();
  run_hook(info);
  throw Panic{std::move(message), std::move(info.location)};
}

void report_escaped(std::exception_ptr error, std::source_location loc) {
  // A Panic is skipped because panic() already ran the hook for it.
  if (error == nullptr || is_panic(error)) return;
  run_hook(info_for(std::move(error), loc));
}

void run_main_guarded(const std::function<void()>& body) {
  try {
    body();
  } catch (const Panic&) {
    base::exit_process(101);
  } catch (...) {
    report_escaped(std::current_exception());
    base::exit_process(101);
  }
}

void install_panic_runtime() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::set_terminate(on_terminate);
    base::set_thread_exception_hook(
        [](const std::string&, std::exception_ptr error) { report_escaped(std::move(error)); });
  });
}

std::string panic_thread_name() {
  std::string name = base::current_thread_name();
  return name.empty() ? "unnamed" : name;
}

}  // namespace fw
