/*
 * Reports exceptions that escape a program's main body. report_uncaught_exception copies the
 * installed hook under a mutex, calls it outside the lock, and falls back to
 * print_uncaught_exception when no hook is set or the hook throws. Printing rethrows the
 * exception_ptr to get its demangled type, what() and any nested exception, writing one line per
 * level. A thread-local flag silences the default printing for the length of a report made with
 * print_default false. run_main turns Interrupted into status 0 and anything else into 1, and
 * always ends through exit_process.
 */
#include "base/run_main.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "base/exit.h"
#include "base/stop.h"

namespace base {
namespace {

struct Slot {
  std::mutex mu;
  UncaughtExceptionHook hook;  // guarded by mu
};

Slot& slot() {
  static Slot* const s = new Slot();  // leaked: reports may arrive while statics go away
  return *s;
}

// __cxa_demangle returns a malloc'ed buffer, which the unique_ptr frees; on failure the raw
// mangled name is returned.
std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Exceptions not derived from std::exception leave what empty, so their line ends after the type.
// Levels 0 to 8 print, so at most nine lines come out.
void print_one(const std::exception_ptr& error, const char* prefix, int depth) {
  std::string what;
  std::exception_ptr inner;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e))
      inner = nested->nested_ptr();
  } catch (...) {
  }
  const std::string type = exception_type_name(error);
  std::fprintf(stderr, "%s%s%s%s\n", prefix, type.c_str(), what.empty() ? "" : ": ", what.c_str());
  if (inner && depth < 8) print_one(inner, "  caused by: ", depth + 1);
}

}  // namespace

// typeid on the caught reference gives the dynamic type; for non-std exceptions,
// __cxa_current_exception_type inside catch(...) still names it, such as "int".
std::string exception_type_name(const std::exception_ptr& error) {
  if (!error) return "unknown";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return demangled(typeid(e).name());
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    return t != nullptr ? demangled(t->name()) : "unknown";
  }
}

std::string exception_message(const std::exception_ptr& error, const std::string& fallback) {
  if (!error) return fallback;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return fallback;
  }
}

UncaughtExceptionHook set_uncaught_exception_hook(UncaughtExceptionHook hook) {
  std::lock_guard<std::mutex> lock(slot().mu);
  return std::exchange(slot().hook, std::move(hook));
}

// Thread-local, so a quiet report on one thread never silences a report running on another.
static thread_local bool t_quiet_default = false;

void print_uncaught_exception(std::exception_ptr error) noexcept {
  if (t_quiet_default) return;
  try {
    print_one(error, "Uncaught exception: ", 0);
    std::fflush(stderr);
  } catch (...) {
  }
}

void report_uncaught_exception(std::exception_ptr error, bool print_default) noexcept {
  // Saves the flag and ORs in quiet, so a report made inside a quiet one stays quiet; the
  // destructor restores it on every exit, including the early return.
  struct Quiet {
    bool previous;
    explicit Quiet(bool quiet) : previous(t_quiet_default) {
      t_quiet_default = t_quiet_default || quiet;
    }
    ~Quiet() { t_quiet_default = previous; }
  } quiet(!print_default);
  // The hook is copied and called outside the lock, so a hook may itself install hooks or report
  // without deadlocking.
  UncaughtExceptionHook hook;
  {
    std::lock_guard<std::mutex> lock(slot().mu);
    hook = slot().hook;
  }
  try {
    if (hook) {
      // A hook that returns owns the report; the default line comes only with no hook or after a
      // throwing one.
      hook(error);
      return;
    }
  } catch (...) {
    // A failing hook still leaves the default line.
  }
  print_uncaught_exception(error);
}

void run_main(const std::function<int()>& body) {
  int status = 1;
  try {
    status = body();
  } catch (const Interrupted&) {
    status = 0;
  } catch (...) {
    report_uncaught_exception(std::current_exception());
    status = 1;
  }
  exit_process(status);
}

}  // namespace base
