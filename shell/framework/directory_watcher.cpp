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

struct DirectoryWatcher::State {
  int inotify_fd = -1;
  int stop_fd = -1;
  Callback callback;
  std::function<void(const std::string&)> on_error;
  std::thread thread;

  void error(const std::string& text) {
    if (on_error) on_error(text);
  }

  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void run() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        error(n < 0 ? std::generic_category().message(errno) : "the watch ended");
        return;
      }
      for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_Q_OVERFLOW) != 0) error("event queue overflowed; events were lost");
        if (event->len == 0) continue;
        const std::string name(event->name);
        if ((event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) callback(name, Change::kCreated);
        if ((event->mask & IN_CLOSE_WRITE) != 0) callback(name, Change::kModified);
        if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0) callback(name, Change::kRemoved);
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
  const std::uint32_t created = options.settled_only ? 0u : static_cast<std::uint32_t>(IN_CREATE);
  state_->inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (state_->inotify_fd < 0) throw std::system_error(errno, std::generic_category(), "inotify");
  if (::inotify_add_watch(state_->inotify_fd, dir.c_str(),
                          created | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM) < 0) {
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
