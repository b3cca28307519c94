// process_guard.h
//
// The companion process guard, the same in both companions: stop signals become the process's
// cooperative stop, and a companion whose parent went away stops itself.
//
// The parent's process id is recorded by record_parent_pid(), which each companion calls as the
// first statement of its entry, before the options are read (an explicit call rather than a static
// initialiser, because a static library's unreferenced initialisers may never run). The
// "parent-watch" thread compares the current parent with that id at once and then every interval;
// when they differ, the system has handed the process to a new parent (the old one ended), and the
// guard sends SIGTERM to its own process, which the main loop turns into its orderly stop.
// The desktop application names itself in the companions' environment (kCompanionParentPidEnv):
// that process is the parent recorded, so a companion whose parent ended before it could look,
// and which already belongs to init or a subreaper when it loads, differs at the first check and
// stops within a moment, as any orphan does. A companion started by hand has no such variable
// and records the parent it finds; if that is already init, it is never stopped this way.
//
// Thread safety: record_parent_pid and recorded_parent_pid are thread-safe; the watch shares no
// data with other threads beyond the stop token. Failure: nothing here throws to its caller except
// start_parent_watch when no thread can be created; an error inside the watch ends it silently.
#pragma once

#include <sys/types.h>

#include <functional>

namespace base {
class StopToken;
}

namespace corvane {

// The parent to watch for: the pid `announced` in the environment by the desktop application
// when it is a plain decimal number above 1, else `current_parent` (getppid() at load).
pid_t expected_parent_pid(const char* announced, pid_t current_parent);

// Records expected_parent_pid(the environment's kCompanionParentPidEnv, getppid()) once; later
// calls keep the first value.
void record_parent_pid();
// The recorded parent id, or 0 when record_parent_pid() was never called.
pid_t recorded_parent_pid();

// SIGTERM, SIGHUP and SIGINT set the process stop token (the loop's interrupt); SIGPIPE ignored.
void install_signal_handlers();

inline constexpr double PARENT_CHECK_INTERVAL_SECONDS = 5.0;

// What the watch reads and does; the defaults are the real process. Tests inject their own.
struct ParentWatchOptions {
  pid_t original_parent = 0;  // 0: recorded_parent_pid()
  double interval_seconds = PARENT_CHECK_INTERVAL_SECONDS;
  std::function<pid_t()> current_parent;  // empty: getppid()
  std::function<void()> on_orphaned;      // empty: kill(getpid(), SIGTERM)
  const base::StopToken* stop = nullptr;  // null: the process stop token
};

// The body of the "parent-watch" thread: returns when the parent changed (after on_orphaned),
// when the stop is requested (promptly, the wait between checks is interruptible), or after any
// error in a check. Never throws.
void watch_parent_pid(const ParentWatchOptions& options = {}) noexcept;

// Starts watch_parent_pid with the defaults on a detached thread named "parent-watch"; it ends
// with the process.
void start_parent_watch();

}  // namespace corvane
