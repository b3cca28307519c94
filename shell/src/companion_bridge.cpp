/*
 * Defines the process-wide supervision values, the once-set application handle, the monitor
 * bridge's send path and the signal handler. A send takes the bridge's slot lock, then the
 * attached pipe's own lock, encodes one line and writes it to the non-blocking pipe, remembering a
 * partial write as a torn line that the next send closes with a newline. The signal handler takes
 * both companion pids out of their slots, marks shutdown, sends SIGTERM to each companion and its
 * group, and exits.
 */
#include "shell/src/companion_bridge.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "shell/src/companion_channel.h"

namespace corvane_lib {

std::atomic<std::int32_t> MONITOR_PID{0};
std::atomic<std::int32_t> SYNC_PID{0};
std::atomic<bool> SHUTTING_DOWN{false};
std::atomic<bool> QUIT_REQUESTED{false};
std::atomic<bool> PROCESSES_RUNNING{false};
OnceAppHandle APP_HANDLE;

namespace {

const base::log::Logger& companion_bridge_logger() {
  static const base::log::Logger l("corvane_lib::companion_bridge");
  return l;
}

// Without a home directory there is no path: revocation then reads as absent and clearing does
// nothing.
std::optional<std::filesystem::path> revoked_path() {
  const auto home = base::paths::home_dir();
  if (!home) return std::nullopt;
  return *home / base::paths::kDataDirName / "revoked";
}

// 0, 1 and -1 name no companion: kill() would reach our own group, init or every process.
void terminate_group_from_handler(std::int32_t pid, int sig) {
  if (pid <= 1) return;
  ::kill(pid, sig);
  ::kill(-pid, sig);
}

// 0, or the errno of the failed write (EAGAIN: the pipe is full). `done` counts what went.
int write_all(int fd, const std::string& bytes, std::size_t& done) {
  // Loops until the whole line went: a short write advances done, EINTR retries, and a zero-byte
  // write is reported as EIO. For a 10-byte line that takes 4 bytes and then EAGAIN, it returns
  // EAGAIN with done at 4.
  done = 0;
  while (done < bytes.size()) {
    const ssize_t n = base::write_without_sigpipe(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 ? errno : EIO;
    }
  }
  return 0;
}

}  // namespace

bool OnceAppHandle::set(const fw::AppHandle& handle) {
  std::lock_guard<std::mutex> lock(mu_);
  if (handle_) return false;
  handle_ = handle;
  return true;
}

std::optional<fw::AppHandle> OnceAppHandle::get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handle_;
}

void RealCompanionBridge::send(const std::string& type,
                               const std::optional<base::json::Value>& data) {
  (void)send_to_running(type, data);
}

bool RealCompanionBridge::send_to_running(const std::string& type,
                                          const std::optional<base::json::Value>& data) {
  // Lock order is the slot, then the pipe's end; attach and detach take only the slot.
  auto slot = slot_.lock();
  if (!*slot) {
    companion_bridge_logger().warning("Companion process not running, cannot send: " + type);
    return false;
  }
  auto end = (*slot)->end.lock();
  std::string line;
  try {
    line = vellum_line(type, data);
  } catch (const base::json::JsonError& e) {
    companion_bridge_logger().error(std::string("Failed to write to Companion stdin: ") + e.what());
    return false;
  }
  if (end->torn) line.insert(line.begin(), '\n');
  // A line of up to PIPE_BUF bytes goes into the pipe whole or not at all; only a longer one
  // can be cut short.
  std::size_t done = 0;
  if (const int error = write_all(end->fd.get(), line, done)) {
    // Only a partial write tears the line; with nothing written the earlier torn state is kept,
    // since its newline did not go out either.
    if (done > 0) end->torn = true;
    companion_bridge_logger().error("Failed to write to Companion stdin: " +
                                    base::os_error_text(error));
    return false;
  }
  end->torn = false;
  return true;
}

MonitorStdin::MonitorStdin(base::UniqueFd fd) : end(End{std::move(fd), false}) {
  const int raw = end.lock()->fd.get();
  if (raw >= 0) {
    const int flags = ::fcntl(raw, F_GETFL);
    // Adds O_NONBLOCK to the existing flags; when reading them fails, the end stays blocking.
    if (flags >= 0) ::fcntl(raw, F_SETFL, flags | O_NONBLOCK);
  }
}

void RealCompanionBridge::attach(std::shared_ptr<MonitorStdin> handle) {
  *slot_.lock() = std::move(handle);
}

void RealCompanionBridge::detach(const std::shared_ptr<MonitorStdin>& handle) {
  auto slot = slot_.lock();
  // Compares by pointer, so the end of an old monitor cannot empty a slot that a newer monitor's
  // pipe already took.
  if (*slot == handle) slot->reset();
}

void signal_handler(int sig) {
  // exchange leaves 0 behind, so any later stop path finds no pid to signal; the exit status is
  // 128 plus the signal, 143 for SIGTERM.
  const std::int32_t monitor = MONITOR_PID.exchange(0);
  const std::int32_t sync = SYNC_PID.exchange(0);
  SHUTTING_DOWN.store(true);
  terminate_group_from_handler(monitor, SIGTERM);
  terminate_group_from_handler(sync, SIGTERM);
  ::_exit(128 + sig);
}

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = signal_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

void clear_revoked_flag() {
  if (auto path = revoked_path()) base::remove_file(*path);
}

bool is_device_revoked() {
  const auto path = revoked_path();
  if (!path) return false;
  std::error_code ec;
  // The error_code overload does not throw: a check that fails counts as not revoked.
  return std::filesystem::exists(*path, ec);
}

}  // namespace corvane_lib
