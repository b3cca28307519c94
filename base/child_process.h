// child_process.h
//
// Long-lived children (the desktop application's companions): unlike the runner in process.h,
// which waits for its child, start_child() returns as soon as the child runs and leaves watching
// it to the caller. The spawn settings are the runner's: posix_spawnp with an argv vector (never
// a shell), optionally a new session (POSIX_SPAWN_SETSID, so the child leads its own process
// group), an empty signal mask and default dispositions (SIGPIPE included) in the child, pipes
// from pipe2(O_CLOEXEC). Standard input and output are each a pipe or /dev/null, standard error
// is /dev/null, and every other descriptor is closed in the child, so nothing else of the parent
// reaches it. The environment passes unchanged but for the variables the ChildSpec sets; the
// working directory passes unchanged.
// Ending: wait_until_ended() and poll_ended() leave an ended child unreaped (a zombie), so its
// process id cannot be handed to another process before the caller has cleared every place that
// still holds it; reap() then frees it.
// Thread safety: all functions may be called from any thread. Failure: start_child returns the
// errno of what failed (the exec error too: ENOENT, EACCES); the waits report failures in
// ExitStatus.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace base {

// Names the process id of the desktop application in the environment of each companion it
// starts. A companion whose parent is not that process when it starts was orphaned before it
// could look (its parent ended and it was handed to init or a subreaper); one started by hand
// has no such variable.
inline constexpr const char* kCompanionParentPidEnv = "CORVANE_PARENT_PID";

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it holds a "/"
  bool new_session = true;
  bool pipe_stdin = false;   // false: /dev/null
  bool pipe_stdout = false;  // false: /dev/null
  // Set in the child's environment, each replacing a variable of the same name.
  std::vector<std::pair<std::string, std::string>> env = {};
};

struct StartedChild {
  pid_t pid = -1;
  UniqueFd stdin_write;  // our end of the child's standard input, when piped
  UniqueFd stdout_read;  // our end of the child's standard output, when piped
};

// Starts the child. Returns 0 and fills `child`, or returns the errno (EINVAL for an empty argv).
int start_child(const ChildSpec& spec, StartedChild& child);

// How a child ended, or why that could not be learnt.
struct ExitStatus {
  enum class Kind { kExited, kSignaled, kWaitFailed };
  Kind kind = Kind::kWaitFailed;
  int code = 0;  // kExited: the exit status; kSignaled: the signal; kWaitFailed: the errno
  bool operator==(const ExitStatus&) const = default;

  // "exit status: 1", "signal: 9 (SIGKILL)", "wait failed: No child processes (os error 10)".
  std::string describe() const;
};

// Blocks until `pid` (a child of this process) has ended, without reaping it.
ExitStatus wait_until_ended(pid_t pid);
// Nullopt while `pid` still runs; otherwise how it ended (not reaped), or the wait failure.
std::optional<ExitStatus> poll_ended(pid_t pid);
// Reaps `pid`, which has ended; a failure (already reaped) is ignored.
void reap(pid_t pid);

// The system's text for an errno: "No such file or directory (os error 2)".
std::string os_error_text(int error);

}  // namespace base
