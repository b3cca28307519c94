// spawn_handles.h
//
// Owners of posix_spawn's file actions and attributes, for the two places that start children
// (the runner and the long-lived child): each is initialised on construction and destroyed with
// its owner. Not copyable; not thread-safe (one per spawn). Also the pipe both hand to children.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace base::detail {

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The child starts with an empty signal mask and default dispositions of the signals this
// process blocks, ignores or handles (it ignores SIGPIPE; a child must still die of it), in a
// session of its own when asked.
inline void reset_child_signals(SpawnAttr& attr, bool new_session) {
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(attr.get(), flags);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(attr.get(), &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
}

// When our own standard descriptors are closed, pipe2() may hand out 0, 1 or 2; the child's
// dup2() onto those numbers would then be a no-op that leaves close-on-exec set. Keep every
// pipe end above them.
inline int lift_above_std(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return lifted;
}

// A close-on-exec pipe whose ends are both above the standard descriptors, in fds[0] (read) and
// fds[1] (write). Returns 0, or the errno with nothing left open.
inline int pipe_above_std(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  fds[0] = lift_above_std(fds[0]);
  fds[1] = lift_above_std(fds[1]);
  if (fds[0] >= 0 && fds[1] >= 0) return 0;
  const int error = errno != 0 ? errno : EMFILE;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
  }
  return error;
}

// The same pipe with each end in an owner. Returns 0 or the errno.
inline int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (const int e = pipe_above_std(fds)) return e;
  read_end = UniqueFd(fds[0]);
  write_end = UniqueFd(fds[1]);
  return 0;
}

}  // namespace base::detail
