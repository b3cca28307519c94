// companion_bridge.h
//
// Companion supervision and the monitor channel's bridge. The process-wide values of
// supervision; the bridge that writes VellumMessage lines to the running monitor's standard
// input; resolve_command, which finds a companion's program; the two supervisors, which start
// the monitor and the sync companion in process groups of their own and restart them with a
// growing delay (the sync companion also when its heartbeat shows it hung), until shutdown or a
// revocation, the monitor not while the user's pause holds; and the stop paths: signal_handler
// (SIGTERM, SIGINT, SIGHUP end the application at once with 128 plus the signal, after SIGTERM to
// both companions and their groups) and shutdown_children (SIGTERM, 800 ms, SIGKILL to survivors).
// At most one supervisor per companion runs: each start of the supervisors begins a new
// generation, and a supervisor of an older one, when it wakes, ends its own child and returns.
// A companion's pid leaves its slot before the child is reaped, and no child is reaped while a
// stop path that took its pid is still signalling, so no signal reaches a reused pid.
// Log target corvane_lib::companion_bridge.
// Thread safety: the values are sequentially consistent lock-free atomics (the signal handler
// uses them); APP_HANDLE is set once under a lock and never read by the signal handler; the
// bridge's slot and its handle each have a lock of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/json.h"
#include "base/time.h"
#include "shell/framework/app.h"
#include "shell/framework/poison_mutex.h"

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

// What the rest of the shell uses to talk to the monitor.
class CompanionBridgeTrait {
 public:
  virtual ~CompanionBridgeTrait() = default;
  // Writes one VellumMessage line to the running monitor without waiting for it; never reports
  // a failure (they are logged; a full pipe drops the line).
  virtual void send(const std::string& type,
                    const std::optional<base::json::Value>& data = std::nullopt) = 0;
  // As send, and true when the whole line went into a monitor's standard input; false when no
  // monitor could be told (none running, or the write failed). A bridge that cannot tell says
  // true: the caller then leaves to the monitor what a told monitor would do.
  virtual bool send_to_running(const std::string& type,
                               const std::optional<base::json::Value>& data = std::nullopt) {
    send(type, data);
    return true;
  }
};

// The writable end of one monitor's standard input, behind a lock of its own. The end is made
// non-blocking: a monitor that stops reading fills the pipe, and a send then drops its line
// instead of holding its caller (the loop thread) until the monitor reads again.
struct MonitorStdin {
  struct End {
    base::UniqueFd fd;
    // A line was cut short by a full pipe: the next write first ends it, so the monitor drops
    // the fragment and reads the next line whole.
    bool torn = false;
  };
  explicit MonitorStdin(base::UniqueFd fd);
  fw::PoisonMutex<End> end;
};

// The bridge with the slot for the running monitor's standard input; empty until a monitor runs
// and again once it ended.
class RealCompanionBridge final : public CompanionBridgeTrait {
 public:
  void send(const std::string& type,
            const std::optional<base::json::Value>& data = std::nullopt) override;
  bool send_to_running(const std::string& type,
                       const std::optional<base::json::Value>& data = std::nullopt) override;
  // The pipe of a newly started monitor replaces what the slot held.
  void attach(std::shared_ptr<MonitorStdin> handle);
  // Empties the slot when it still holds `handle` (its monitor ended).
  void detach(const std::shared_ptr<MonitorStdin>& handle);

 private:
  fw::PoisonMutex<std::shared_ptr<MonitorStdin>> slot_;
};

// Async-signal-safe: atomics, kill and _exit only.
void signal_handler(int sig);
// Installs signal_handler for SIGTERM, SIGINT and SIGHUP, in this order.
void install_signal_handlers();

void shutdown_children();
void clear_revoked_flag();
bool is_device_revoked();

// ---- finding a companion ----
struct ResolvedCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const ResolvedCommand&) const = default;
};

// What resolve_command looks at: the running executable, the working directory, and the build's
// development fallback (an interpreter found on PATH, empty when the build has none, and the
// directory of the development scripts).
struct ResolveInputs {
  std::optional<std::filesystem::path> exe;
  std::filesystem::path cwd;
  std::string dev_interpreter;
  std::filesystem::path dev_script_dir;
};
ResolveInputs current_resolve_inputs();

// The first of the bundle's candidates that exists (beside the executable: ../Resources/sidecars/
// NAME/NAME, sidecars/NAME/NAME, NAME, ../Resources/NAME); else, when the build has a development
// interpreter, the interpreter running the first development script that exists; else the first
// candidate, whose start then fails.
ResolvedCommand resolve_command(const std::string& name, const std::string& script,
                                const std::vector<std::string>& args, const ResolveInputs& inputs);
ResolvedCommand resolve_command(const std::string& name, const std::string& script,
                                const std::vector<std::string>& args);

// Adds one to `failures` (saturating) and returns the delay before the next start in whole
// seconds: min(5 * 2^failures, 300), so 10, 20, 40, 80, 160, then 300.
std::uint64_t restart_backoff(std::uint32_t& failures);

// The sync companion's liveness: hung when `heartbeat`'s modification time lies after `now` or
// 120 whole seconds or more before it; a missing or unreadable file is not hung.
bool heartbeat_says_hung(const std::filesystem::path& heartbeat, base::UnixMicros now);

// ---- supervision ----
void start_companion_processes(const fw::AppHandle& app);
void start_companion_processes_if_needed();
// The supervisor loops; they return once shutdown or a revocation ends them (or a newer start
// retired them). When a monitor ends, the rule countdown it set in AppState is cleared.
void start_monitor_process(const fw::AppHandle& app);
void start_sync_manager(const fw::AppHandle& app);
// SIGTERM to the running monitor and its group, so that it restarts with a new grant.
bool restart_monitor_for_permission_change();

// ---- the user's pause ----
// The menu's pause holds from the moment it is asked for (before its stop_monitoring goes out)
// until the user resumes, or a recovery start (start_companion_processes_if_needed) ends it.
// While it holds, the monitor supervisor starts no monitor: one that ends, however it ends, is
// not started again, and the supervisor waits (on no clock) until the pause ends, shutdown
// begins or a newer start retires it. A monitor that ended after a pause that has already ended
// is started again at once, without the restart delay.
void hold_monitor_pause();
// Ends the pause. True when a monitor supervisor was waiting for it, which then starts a monitor
// at once (that monitor records from its start, so it needs no start_monitoring); false when
// none was waiting (a monitor may still be running and want the start_monitoring).
bool release_monitor_pause();
bool monitor_pause_held();

// The one seam around the companions' processes: starting, waiting, signalling.
class CompanionHost {
 public:
  virtual ~CompanionHost() = default;
  // 0 and the started child, or the errno.
  virtual int start(const base::ChildSpec& spec, base::StartedChild& child) = 0;
  virtual base::ExitStatus wait_until_ended(std::int32_t pid) = 0;
  virtual std::optional<base::ExitStatus> poll_ended(std::int32_t pid) = 0;
  virtual void reap(std::int32_t pid) = 0;
  // kill(2): 0 or -1. Never called for the ids 0, 1 and -1 (nor their negatives).
  virtual int signal(std::int32_t pid, int sig) = 0;
};

struct SupervisionSeams {
  CompanionHost* host = nullptr;
  const base::Clock* clock = nullptr;
  base::Sleeper* sleeper = nullptr;
};

#ifdef CORVANE_TEST_HOOKS
// Replaces the real processes, clock and sleeper (null members keep the real ones); returns the
// previous seams. For tests on the manual clock with scripted companions.
SupervisionSeams set_supervision_seams(SupervisionSeams seams);
#endif

}  // namespace corvane_lib
