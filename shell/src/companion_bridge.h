// companion_bridge.h
//
// The process-wide values of companion supervision and the steps that stop the companions: the
// signal handler (SIGTERM, SIGINT, SIGHUP end the application at once with 128 plus the signal,
// after SIGTERM to both companions and their process groups), shutdown_children (SIGTERM, 800 ms,
// SIGKILL to survivors), the `revoked` flag, and the managed bridge to the monitor.
// Supervision itself is not here yet: start_companion_processes only records the handle.
// Thread safety: the values are sequentially consistent atomics (lock-free, so the signal handler
// may use them); APP_HANDLE is set once under a lock and never read by the signal handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "shell/framework/app.h"

namespace corvane_lib {

extern std::atomic<std::int32_t> MONITOR_PID;
extern std::atomic<std::int32_t> SYNC_PID;
extern std::atomic<bool> SHUTTING_DOWN;
extern std::atomic<bool> QUIT_REQUESTED;
extern std::atomic<bool> PROCESSES_RUNNING;
static_assert(std::atomic<std::int32_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// The application handle a later recovery start uses; set by the first caller, never replaced.
class OnceAppHandle final {
 public:
  bool set(const fw::AppHandle& handle);  // false when already set
  std::optional<fw::AppHandle> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<fw::AppHandle> handle_;  // guarded by mu_
};
extern OnceAppHandle APP_HANDLE;

// What the rest of the shell uses to talk to the monitor; its operations come with the channel.
class CompanionBridgeTrait {
 public:
  virtual ~CompanionBridgeTrait() = default;
};

// The bridge with the slot for the running monitor's standard input; empty until a monitor runs.
class RealCompanionBridge final : public CompanionBridgeTrait {};

// Async-signal-safe: atomics, kill and _exit only.
void signal_handler(int sig);
// Installs signal_handler for SIGTERM, SIGINT and SIGHUP, in this order.
void install_signal_handlers();

void shutdown_children();
void clear_revoked_flag();
bool is_device_revoked();

void start_companion_processes(const fw::AppHandle& app);

}  // namespace corvane_lib
