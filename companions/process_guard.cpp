#include "companions/process_guard.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <thread>

#include "base/child_process.h"
#include "base/stop.h"
#include "base/thread.h"

namespace corvane {
namespace {

std::atomic<pid_t> g_parent_pid{0};

}  // namespace

pid_t expected_parent_pid(const char* announced, pid_t current_parent) {
  if (announced == nullptr || *announced == '\0') return current_parent;
  long long value = 0;
  for (const char* c = announced; *c != '\0'; ++c) {
    // Anything but a plain decimal pid above 1 is no announcement at all.
    if (*c < '0' || *c > '9') return current_parent;
    value = value * 10 + (*c - '0');
    if (value > std::numeric_limits<pid_t>::max()) return current_parent;
  }
  return value > 1 ? static_cast<pid_t>(value) : current_parent;
}

void record_parent_pid() {
  pid_t expected = 0;
  g_parent_pid.compare_exchange_strong(
      expected, expected_parent_pid(std::getenv(base::kCompanionParentPidEnv), ::getppid()));
}

pid_t recorded_parent_pid() { return g_parent_pid.load(); }

void install_signal_handlers() { base::install_stop_signal_handlers(); }

void watch_parent_pid(const ParentWatchOptions& options) noexcept {
  try {
    const base::StopToken& stop =
        options.stop != nullptr ? *options.stop : base::process_stop_token();
    const pid_t original =
        options.original_parent != 0 ? options.original_parent : recorded_parent_pid();
    // Without a recorded parent there is nothing to compare with; watching getppid() against 0
    // would stop every companion at once.
    if (original == 0) return;
    for (;;) {
      const pid_t now = options.current_parent ? options.current_parent() : ::getppid();
      if (now != original) {
        if (options.on_orphaned) {
          options.on_orphaned();
        } else {
          ::kill(::getpid(), SIGTERM);
        }
        return;
      }
      if (stop.wait_for(options.interval_seconds)) return;
    }
  } catch (...) {
    // A failing check only costs the orphan detection; the companion runs on.
  }
}

void start_parent_watch() {
  base::spawn_thread("parent-watch", [] { watch_parent_pid(); }).detach();
}

}  // namespace corvane
