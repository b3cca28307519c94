/*
 * Starts long-lived children with posix_spawnp and reports how they ended. start_child sets up the
 * spawn file actions, argv and, when the ChildSpec sets variables, a merged environment, then
 * spawns and hands our pipe ends back. wait_until_ended and poll_ended read the end with waitid
 * and WNOWAIT, so the child stays a zombie and can be asked again until reap collects it with
 * waitpid. Wait failures become a kWaitFailed ExitStatus that carries the errno, and every wait
 * loop retries on EINTR.
 */
#include "base/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/spawn_handles.h"

extern char** environ;

namespace base {
namespace {

using detail::FileActions;
using detail::make_pipe;
using detail::SpawnAttr;

// With only WEXITED requested, anything but CLD_EXITED is a signal end, and si_status then holds
// the signal number.
ExitStatus from_siginfo(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.kind = ExitStatus::Kind::kExited;
    status.code = info.si_status;
  } else {
    status.kind = ExitStatus::Kind::kSignaled;
    status.code = info.si_status;
  }
  return status;
}

ExitStatus wait_failure(int error) {
  ExitStatus status;
  status.kind = ExitStatus::Kind::kWaitFailed;
  status.code = error;
  return status;
}

}  // namespace

int start_child(const ChildSpec& spec, StartedChild& child) {
  // Checked before any pipe exists, so an empty argv returns with nothing opened.
  if (spec.argv.empty() || spec.argv[0].empty()) return EINVAL;
  FileActions actions;
  UniqueFd child_in, child_out, our_in, our_out;
  if (spec.pipe_stdin) {
    // Our end moves into `child` only after a successful spawn; an early return leaves `child`
    // untouched.
    if (const int e = make_pipe(child_in, our_in)) return e;
    posix_spawn_file_actions_adddup2(actions.get(), child_in.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (spec.pipe_stdout) {
    if (const int e = make_pipe(our_out, child_out)) return e;
    posix_spawn_file_actions_adddup2(actions.get(), child_out.get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Actions run in the order added: the dup2s onto 0 and 1 happen before every descriptor above 2
  // is closed, and that close also drops the pipe ends they came from.
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Whatever a library of ours opened without close-on-exec stays ours.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  SpawnAttr attr;
  detail::reset_child_signals(attr, spec.new_session);

  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  // The pointers point into spec.argv, which outlives the spawn; the trailing nullptr ends the
  // list for exec.
  for (const std::string& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Our environment without the variables the ChildSpec replaces, then the ChildSpec's.
  std::vector<std::string> extra;
  std::vector<char*> envp;
  if (!spec.env.empty()) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      // An entry without '=' makes find return npos, so the whole entry is taken as its name.
      const std::string_view name = text.substr(0, text.find('='));
      bool replaced = false;
      // Each inherited entry is checked against every key: with PATH in spec.env, an inherited
      // "PATH=/bin" is dropped and the spec's "PATH=..." is added below.
      for (const auto& [key, value] : spec.env) replaced = replaced || name == key;
      if (!replaced) envp.push_back(*entry);
    }
    extra.reserve(spec.env.size());
    // A value may hold '=', so ADDED with "a=b" becomes "ADDED=a=b"; envp points into `extra`,
    // which lives until posix_spawnp returns.
    for (const auto& [key, value] : spec.env) extra.push_back(key + "=" + value);
    for (std::string& entry : extra) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], actions.get(), attr.get(), argv.data(),
                              spec.env.empty() ? environ : envp.data());
  if (rc != 0) return rc;
  child.pid = pid;
  child.stdin_write = std::move(our_in);
  child.stdout_read = std::move(our_out);
  return 0;
}

std::string ExitStatus::describe() const {
  switch (kind) {
    case Kind::kExited:
      return "exit status: " + std::to_string(code);
    case Kind::kSignaled: {
      const char* abbrev = sigabbrev_np(code);
      std::string text = "signal: " + std::to_string(code);
      if (abbrev != nullptr) text += std::string(" (SIG") + abbrev + ")";
      return text;
    }
    case Kind::kWaitFailed:
      return "wait failed: " + os_error_text(code);
  }
  // Reached only for a kind outside the three cases, which yields an empty text.
  return {};
}

ExitStatus wait_until_ended(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
      return from_siginfo(info);
    }
    if (errno != EINTR) return wait_failure(errno);
  }
}

std::optional<ExitStatus> poll_ended(pid_t pid) {
  for (;;) {
    // With WNOHANG, waitid returns 0 and leaves si_pid at 0 while the child runs; zeroing `info`
    // first makes that check hold.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == 0) return std::nullopt;
      return from_siginfo(info);
    }
    if (errno != EINTR) return wait_failure(errno);
  }
}

void reap(pid_t pid) {
  int status = 0;
  // Only EINTR repeats the call; any other failure, such as ECHILD for a pid already reaped, ends
  // the loop silently.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string os_error_text(int error) {
  char buf[256];
  // The GNU strerror_r returns the text to use, which need not be in buf.
  const char* text = strerror_r(error, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(error) + ")";
}

}  // namespace base
