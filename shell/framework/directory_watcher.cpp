#include "shell/framework/directory_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "base/thread.h"

namespace fw {
namespace {

// While the directory is gone and its parent cannot be watched either, how often to look.
constexpr int kMissingPollMs = 2000;

}  // namespace

struct DirectoryWatcher::State {
  int inotify_fd = -1;
  int stop_fd = -1;
  std::filesystem::path dir;
  std::uint32_t mask = 0;
  int dir_wd = -1;     // -1 while the directory is gone
  int parent_wd = -1;  // watched only while the directory is gone
  Callback callback;
  std::function<void(const std::string&)> on_error;
  std::function<void()> on_rewatched;
  std::thread thread;

  void error(const std::string& text) {
    if (on_error) on_error(text);
  }

  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // The directory was removed or moved away: its watch is gone (or would follow it elsewhere).
  // Wait for an entry of its name to appear in the parent, and look at once, in case it already
  // came back.
  void lose_directory() {
    if (dir_wd >= 0) ::inotify_rm_watch(inotify_fd, dir_wd);
    dir_wd = -1;
    error("the watched directory " + dir.string() + " went away; watching for it to come back");
    parent_wd = ::inotify_add_watch(inotify_fd, dir.parent_path().c_str(),
                                    IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    try_rewatch();
  }

  void try_rewatch() {
    const int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), mask | IN_ONLYDIR);
    if (wd < 0) return;
    dir_wd = wd;
    if (parent_wd >= 0) ::inotify_rm_watch(inotify_fd, parent_wd);
    parent_wd = -1;
    // Whatever was written into the new directory before this is not reported as a change.
    if (on_rewatched) on_rewatched();
  }

  void handle(const inotify_event& event) {
    if (event.wd == dir_wd && dir_wd >= 0) {
      if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
        lose_directory();
        return;
      }
      if (event.len == 0) return;
      const std::string name(event.name);
      if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) callback(name, Change::kCreated);
      if ((event.mask & IN_CLOSE_WRITE) != 0) callback(name, Change::kModified);
      if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) callback(name, Change::kRemoved);
    } else if (event.wd == parent_wd && parent_wd >= 0 && dir_wd < 0 && event.len > 0 &&
               dir.filename() == event.name) {
      try_rewatch();
    }
  }

  void run() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      const bool looking = dir_wd < 0 && parent_wd < 0;
      const int ready = ::poll(fds, 2, looking ? kMissingPollMs : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (ready == 0) {
        try_rewatch();
        continue;
      }
      const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        error(n < 0 ? std::generic_category().message(errno) : "the watch ended");
        return;
      }
      for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          error("event queue overflowed; events were lost");
          continue;
        }
        handle(*event);
      }
    }
  }
};

DirectoryWatcher::DirectoryWatcher(const std::filesystem::path& dir, Callback callback)
    : DirectoryWatcher(dir, std::move(callback), Options{}) {}

DirectoryWatcher::DirectoryWatcher(const std::filesystem::path& dir, Callback callback,
                                   Options options)
    : state_(std::make_shared<State>()) {
  state_->callback = std::move(callback);
  state_->on_error = std::move(options.on_error);
  state_->on_rewatched = std::move(options.on_rewatched);
  std::error_code ec;
  state_->dir = std::filesystem::absolute(dir, ec);
  if (ec) state_->dir = dir;
  // A trailing "/" would leave the path without a file name to look for in the parent.
  if (!state_->dir.has_filename()) state_->dir = state_->dir.parent_path();
  const std::uint32_t created = options.settled_only ? 0u : static_cast<std::uint32_t>(IN_CREATE);
  state_->mask = created | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                 IN_DELETE_SELF | IN_MOVE_SELF;
  state_->inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (state_->inotify_fd < 0) throw std::system_error(errno, std::generic_category(), "inotify");
  state_->dir_wd = ::inotify_add_watch(state_->inotify_fd, state_->dir.c_str(), state_->mask);
  if (state_->dir_wd < 0) {
    throw std::system_error(errno, std::generic_category(), "watch " + dir.string());
  }
  state_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state_->stop_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  std::shared_ptr<State> state = state_;
  state_->thread = base::spawn_thread("directory-watcher", [state] { state->run(); });
}

DirectoryWatcher::~DirectoryWatcher() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(state_->stop_fd, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace fw
