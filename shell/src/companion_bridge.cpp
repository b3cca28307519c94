#include "shell/src/companion_bridge.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/paths.h"

namespace corvane_lib {

std::atomic<std::int32_t> MONITOR_PID{0};
std::atomic<std::int32_t> SYNC_PID{0};
std::atomic<bool> SHUTTING_DOWN{false};
std::atomic<bool> QUIT_REQUESTED{false};
std::atomic<bool> PROCESSES_RUNNING{false};
OnceAppHandle APP_HANDLE;

namespace {

std::optional<std::filesystem::path> revoked_path() {
  const auto home = base::paths::home_dir();
  if (!home) return std::nullopt;
  return *home / base::paths::kDataDirName / "revoked";
}

void terminate_group(std::int32_t pid, int sig) {
  ::kill(pid, sig);
  ::kill(-pid, sig);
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

void signal_handler(int sig) {
  const std::int32_t monitor = MONITOR_PID.exchange(0);
  const std::int32_t sync = SYNC_PID.exchange(0);
  SHUTTING_DOWN.store(true);
  if (monitor > 0) terminate_group(monitor, SIGTERM);
  if (sync > 0) terminate_group(sync, SIGTERM);
  ::_exit(128 + sig);
}

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = signal_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

void shutdown_children() {
  SHUTTING_DOWN.store(true);
  const std::int32_t monitor = MONITOR_PID.exchange(0);
  const std::int32_t sync = SYNC_PID.exchange(0);
  if (monitor > 0) terminate_group(monitor, SIGTERM);
  if (sync > 0) terminate_group(sync, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  if (monitor > 0 && ::kill(monitor, 0) == 0) terminate_group(monitor, SIGKILL);
  if (sync > 0 && ::kill(sync, 0) == 0) terminate_group(sync, SIGKILL);
}

void clear_revoked_flag() {
  if (auto path = revoked_path()) base::remove_file(*path);
}

bool is_device_revoked() {
  const auto path = revoked_path();
  if (!path) return false;
  std::error_code ec;
  return std::filesystem::exists(*path, ec);
}

void start_companion_processes(const fw::AppHandle& app) { APP_HANDLE.set(app); }

}  // namespace corvane_lib
