// process.h
//
// The one runner for every child process the system starts: posix_spawnp with an argv vector
// (never a shell), optionally in a new session (so a time-out can kill the whole process group),
// an empty signal mask and default dispositions in the child, stdin from /dev/null unless data is
// given, every descriptor above the standard three closed in the child (also those a library
// opened without close-on-exec), stdout/stderr captured up to a bound, a deadline, a kill of the
// child's process group on time-out, a bounded drain and a reap. Tools are found on PATH by
// name, so tests put fake executables first on PATH.
// run() returns once the child has ended and its pipes reached EOF, or at most 200 ms after its
// end: a helper the tool left running with our pipes open (an application it launched) neither
// holds us nor is killed. On time-out the child (its group when in a new session) is killed
// with SIGKILL, its pipes get the same 200 ms, and it is reaped.
// Thread safety: run() may be called from several threads. Failure: never throws for the
// child's own failures (they are in RunResult); throws Interrupted when the stop token fires
// (after killing and reaping the child's group), or without starting anything when it was
// already set. The observer sees every run that started or failed to start, an interrupted one
// as kSignaled, before the Interrupted is thrown.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace base {

class StopToken;

struct RunOptions {
  std::vector<std::string> argv;           // argv[0] is looked up on PATH
  double timeout_seconds = 10.0;           // <= 0: no time-out
  bool new_session = true;                 // POSIX_SPAWN_SETSID
  std::optional<std::string> stdin_data;   // written to the child's stdin, then closed
  std::size_t max_output_bytes = 1 << 20;  // per stream; the rest is read and dropped
  bool capture_stderr = true;              // false: child's stderr goes to /dev/null
  const StopToken* stop = nullptr;  // when set, a stop kills the child and throws Interrupted
};

struct RunResult {
  enum class Outcome {
    kExited,       // exit_code holds the status
    kSignaled,     // term_signal holds the signal
    kTimedOut,     // killed after the time-out
    kSpawnFailed,  // spawn_errno holds the error (ENOENT when not on PATH, EINVAL: no argv)
    kLost,         // the child's end could not be learned: reap_errno holds why (ECHILD when
                   // SIGCHLD is ignored or something else reaped it); a failure, never success
  };
  Outcome outcome = Outcome::kSpawnFailed;
  int exit_code = -1;
  int term_signal = 0;
  int spawn_errno = 0;
  int reap_errno = 0;
  int pid = 0;      // the child's process id once it was spawned (0 when it never started)
  std::string out;  // raw bytes, not repaired
  std::string err;
  double elapsed_seconds = 0.0;

  bool ok() const { return outcome == Outcome::kExited && exit_code == 0; }
};

// The seam: production code takes a ProcessRunner&, tests may substitute it.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual RunResult run(const RunOptions& options) = 0;
};

class SystemProcessRunner final : public ProcessRunner {
 public:
  RunResult run(const RunOptions& options) override;
};

// The process's runner.
ProcessRunner& system_process_runner();

// Observers see every child the system starts (the telemetry client's integration). Called on
// the running thread after the child was reaped; an observer's exception is swallowed. An
// empty function removes the observer.
using ProcessObserver = std::function<void(const RunOptions&, const RunResult&)>;
void set_process_observer(ProcessObserver observer);

// write() with SIGPIPE held back on the calling thread: a reader that closed its end gives EPIPE
// (errno), never a death by signal, even in a program that does not ignore SIGPIPE. A SIGPIPE
// that was already pending stays pending.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size);

}  // namespace base
