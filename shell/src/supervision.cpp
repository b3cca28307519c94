// Companion supervision: resolve_command, the two supervisor loops, the stop paths that go
// through the process seam, and the generation that retires older supervisors.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>

#include "base/log.h"
#include "base/paths.h"
#include "base/thread.h"
#include "base/time.h"
#include "base/utf8.h"
#include "shell/framework/panic.h"
#include "shell/src/app_state.h"
#include "shell/src/companion_bridge.h"
#include "shell/src/companion_channel.h"
#include "shell/src/tray.h"

#ifndef CORVANE_DEV_INTERPRETER
#define CORVANE_DEV_INTERPRETER ""
#endif
#ifndef CORVANE_DEV_SCRIPT_DIR
#define CORVANE_DEV_SCRIPT_DIR ""
#endif

namespace corvane_lib {
namespace {

const base::log::Logger& supervision_logger() {
  static const base::log::Logger l("corvane_lib::companion_bridge");
  return l;
}

constexpr double kSyncPollSeconds = 60.0;
constexpr double kShutdownGraceSeconds = 0.8;
constexpr std::int64_t kHungAfterSeconds = 120;

// ---- the real seams ----
class SystemCompanionHost final : public CompanionHost {
 public:
  int start(const base::ChildSpec& spec, base::StartedChild& child) override {
    return base::start_child(spec, child);
  }
  base::ExitStatus wait_until_ended(std::int32_t pid) override {
    return base::wait_until_ended(pid);
  }
  std::optional<base::ExitStatus> poll_ended(std::int32_t pid) override {
    return base::poll_ended(pid);
  }
  void reap(std::int32_t pid) override { base::reap(pid); }
  int signal(std::int32_t pid, int sig) override { return ::kill(pid, sig); }
};

std::mutex g_seams_mu;
SupervisionSeams g_seams;  // guarded by g_seams_mu; null members mean the real ones

SupervisionSeams seams() {
  static SystemCompanionHost host;
  std::lock_guard<std::mutex> lock(g_seams_mu);
  SupervisionSeams s = g_seams;
  if (s.host == nullptr) s.host = &host;
  if (s.clock == nullptr) s.clock = &base::system_clock();
  if (s.sleeper == nullptr) s.sleeper = &base::uninterruptible_sleeper();
  return s;
}

// ---- signalling and releasing pids ----
// Stop paths that hold a companion's pid outside its slot (they took it by exchange, or read
// it) count themselves here while they may still signal it; a supervisor reaps its ended child
// only once none is left, so the pid cannot pass to another process meanwhile.
std::atomic<int> g_signallers{0};
std::mutex g_signallers_mu;
std::condition_variable g_signallers_cv;

class SignallerScope final {
 public:
  SignallerScope() { g_signallers.fetch_add(1); }
  ~SignallerScope() {
    std::lock_guard<std::mutex> lock(g_signallers_mu);
    g_signallers.fetch_sub(1);
    g_signallers_cv.notify_all();
  }
  SignallerScope(const SignallerScope&) = delete;
  SignallerScope& operator=(const SignallerScope&) = delete;
};

void wait_for_signallers() {
  std::unique_lock<std::mutex> lock(g_signallers_mu);
  g_signallers_cv.wait(lock, [] { return g_signallers.load() == 0; });
}

// The pid and its process group. 0, 1 and -1 (and below) name no companion.
void signal_with_group(CompanionHost& host, std::int32_t pid, int sig) {
  if (pid <= 1) return;
  host.signal(pid, sig);
  host.signal(-pid, sig);
}

// Takes an ended (unreaped) child's pid out of its slot, waits for the stop paths that may
// still hold it, then reaps it.
void release_and_reap(CompanionHost& host, std::atomic<std::int32_t>& slot, std::int32_t pid,
                      bool reapable) {
  std::int32_t expected = pid;
  slot.compare_exchange_strong(expected, 0);
  wait_for_signallers();
  if (reapable) host.reap(pid);
}

// ---- generations ----
// Each start of the supervisors begins a generation; a supervisor of an older one is retired.
std::mutex g_start_mu;
std::atomic<std::uint64_t> g_generation{0};

bool retired(std::uint64_t generation) { return g_generation.load() != generation; }

std::string seconds_text(std::uint64_t s) { return std::to_string(s) + "s"; }

// ---- the user's pause ----
std::mutex g_pause_mu;
std::condition_variable g_pause_cv;
bool g_pause_held = false;   // guarded by g_pause_mu
int g_pause_waiters = 0;     // guarded by g_pause_mu; supervisors waiting for the resume
std::uint64_t g_pauses = 0;  // guarded by g_pause_mu; how many pauses were asked for

std::uint64_t pauses_so_far() {
  std::lock_guard<std::mutex> lock(g_pause_mu);
  return g_pauses;
}

// Wakes a supervisor waiting for the resume, after a flag it watches (shutdown, the generation)
// changed; taking the lock first means it cannot miss the change between its check and its wait.
void wake_pause_waiters() {
  { std::lock_guard<std::mutex> lock(g_pause_mu); }
  g_pause_cv.notify_all();
}

// Returns at once when no pause holds; otherwise waits for its end. False when shutdown or a
// newer start ended the wait instead.
bool wait_while_paused(std::uint64_t generation) {
  std::unique_lock<std::mutex> lock(g_pause_mu);
  if (!g_pause_held) return true;
  supervision_logger().info("Monitoring paused by the user \u2014 monitor starts again on resume");
  ++g_pause_waiters;
  g_pause_cv.wait(lock,
                  [&] { return !g_pause_held || SHUTTING_DOWN.load() || retired(generation); });
  --g_pause_waiters;
  if (SHUTTING_DOWN.load()) {
    supervision_logger().info("Shutdown in progress \u2014 monitor will not restart");
    return false;
  }
  if (retired(generation)) return false;
  supervision_logger().info("Monitoring resumed \u2014 starting monitor");
  return true;
}

std::string path_text(const std::filesystem::path& p) { return base::utf8::repair(p.string()); }

std::shared_ptr<RealCompanionBridge> real_bridge(const fw::AppHandle& app) {
  return std::dynamic_pointer_cast<RealCompanionBridge>(
      app.state<std::shared_ptr<CompanionBridgeTrait>>());
}

std::filesystem::path heartbeat_path() {
  const auto home = base::paths::home_dir();
  if (!home) return {};
  return *home / base::paths::kDataDirName / "sync.heartbeat";
}

// What a companion is told of its parent, so that one orphaned before it could record its
// parent still knows it was (see kCompanionParentPidEnv).
std::vector<std::pair<std::string, std::string>> companion_environment() {
  return {{base::kCompanionParentPidEnv, std::to_string(::getpid())}};
}

// A countdown is the monitor's that sent it: once that monitor ended nothing counts it down or
// clears it, so it goes with the monitor, and the next monitor sends its own.
void clear_rule_timer(const fw::AppHandle& app) {
  auto state = app.state<SharedAppState>()->lock();
  state->rule_timer_active = false;
  state->active_rule_name.clear();
  state->active_rule_remaining_minutes = 0.0;
}

void run_monitor_supervisor(const fw::AppHandle& app, std::uint64_t generation) {
  const SupervisionSeams s = seams();
  std::uint32_t failures = 0;
  for (;;) {
    if (retired(generation)) return;
    if (!wait_while_paused(generation)) return;
    const std::uint64_t pauses_at_start = pauses_so_far();
    supervision_logger().info("Starting monitor (failures: " + std::to_string(failures) + ")");
    const std::shared_ptr<RealCompanionBridge> bridge = real_bridge(app);
    const ResolvedCommand command = resolve_command("corvane-monitor", "run_monitor", {"--ipc"});
    base::ChildSpec spec;
    spec.argv.push_back(command.program);
    spec.argv.insert(spec.argv.end(), command.args.begin(), command.args.end());
    spec.pipe_stdin = true;
    spec.pipe_stdout = true;
    spec.env = companion_environment();
    base::StartedChild child;
    if (const int error = s.host->start(spec, child)) {
      // Retried whatever shutdown or revocation says: a monitor that cannot start at all is
      // worth every further attempt.
      supervision_logger().error("Failed to start monitor: " + base::os_error_text(error));
      const std::uint64_t delay = restart_backoff(failures);
      supervision_logger().warning("Retry in " + seconds_text(delay));
      s.sleeper->sleep_for(static_cast<double>(delay));
      continue;
    }
    const std::int32_t pid = child.pid;
    supervision_logger().info("Monitor started (PID: " + std::to_string(pid) + ")");
    failures = 0;
    MONITOR_PID.store(pid);
    auto handle = std::make_shared<MonitorStdin>(std::move(child.stdin_write));
    if (bridge) {
      bridge->attach(handle);
      // A pause asked for while this monitor started may have found no monitor to tell.
      if (monitor_pause_held()) bridge->send("stop_monitoring");
    }

    read_monitor_output(child.stdout_read.get(),
                        [&app](const std::string& line) { handle_companion_message(app, line); });
    child.stdout_read.reset();

    const base::ExitStatus status = s.host->wait_until_ended(pid);
    release_and_reap(*s.host, MONITOR_PID, pid, status.kind != base::ExitStatus::Kind::kWaitFailed);
    if (bridge) bridge->detach(handle);
    clear_rule_timer(app);

    if (SHUTTING_DOWN.load()) {
      supervision_logger().info("Shutdown in progress \u2014 monitor will not restart");
      return;
    }
    if (retired(generation)) return;
    if (is_device_revoked()) {
      supervision_logger().warning("Device was revoked \u2014 monitor will not restart");
      update_tray(app);
      return;
    }
    // Started again, the monitor would record: not while the user's pause holds, and at once
    // when the pause it ended for is over already.
    if (monitor_pause_held()) {
      supervision_logger().info("Monitor (PID " + std::to_string(pid) +
                                ") exited: " + status.describe() + " - paused by the user");
      continue;
    }
    if (pauses_so_far() != pauses_at_start) {
      supervision_logger().info("Monitor (PID " + std::to_string(pid) +
                                ") exited: " + status.describe() + " - resumed, restart now");
      continue;
    }
    const std::uint64_t delay = restart_backoff(failures);
    supervision_logger().warning("Monitor (PID " + std::to_string(pid) + ") exited: " +
                                 status.describe() + " - restart in " + seconds_text(delay));
    s.sleeper->sleep_for(static_cast<double>(delay));
  }
}

// A retired sync supervisor ends the child it still tracks, then returns.
void retire_sync_child(CompanionHost& host, std::int32_t pid) {
  std::int32_t expected = pid;
  const bool still_ours = SYNC_PID.compare_exchange_strong(expected, 0);
  const std::optional<base::ExitStatus> ended = host.poll_ended(pid);
  if (!ended) {
    if (still_ours) signal_with_group(host, pid, SIGTERM);
    return;
  }
  if (ended->kind != base::ExitStatus::Kind::kWaitFailed) {
    wait_for_signallers();
    host.reap(pid);
  }
}

void run_sync_supervisor(const fw::AppHandle&, std::uint64_t generation) {
  const SupervisionSeams s = seams();
  std::uint32_t failures = 0;
  for (;;) {
    if (retired(generation)) return;
    supervision_logger().info("Starting sync manager (failures: " + std::to_string(failures) + ")");
    const ResolvedCommand command = resolve_command("corvane-sync", "sync_manager", {});
    base::ChildSpec spec;
    spec.argv.push_back(command.program);
    spec.argv.insert(spec.argv.end(), command.args.begin(), command.args.end());
    spec.env = companion_environment();
    base::StartedChild child;
    if (const int error = s.host->start(spec, child)) {
      supervision_logger().error("Failed to start sync manager: " + base::os_error_text(error));
    } else {
      const std::int32_t pid = child.pid;
      supervision_logger().info("Sync manager started (PID: " + std::to_string(pid) + ")");
      SYNC_PID.store(pid);
      failures = 0;
      // A newer start may have come while this child started.
      if (retired(generation)) {
        retire_sync_child(*s.host, pid);
        return;
      }
      for (;;) {
        s.sleeper->sleep_for(kSyncPollSeconds);
        if (retired(generation)) {
          retire_sync_child(*s.host, pid);
          return;
        }
        // Neither signalled nor reaped: the stop path that set the flag deals with it.
        if (SHUTTING_DOWN.load()) break;
        const std::optional<base::ExitStatus> ended = s.host->poll_ended(pid);
        if (ended && ended->kind == base::ExitStatus::Kind::kWaitFailed) {
          supervision_logger().error("Error checking sync manager: " +
                                     base::os_error_text(ended->code));
          break;
        }
        if (ended) {
          supervision_logger().warning("Sync manager (PID " + std::to_string(pid) +
                                       ") exited: " + ended->describe());
          release_and_reap(*s.host, SYNC_PID, pid, true);
          break;
        }
        const bool hung = s.host->signal(pid, 0) != 0 ||
                          heartbeat_says_hung(heartbeat_path(), s.clock->now_utc());
        if (!hung) continue;
        supervision_logger().warning("Sync manager (PID " + std::to_string(pid) +
                                     ") is hung - killing");
        s.host->signal(pid, SIGKILL);
        const base::ExitStatus status = s.host->wait_until_ended(pid);
        release_and_reap(*s.host, SYNC_PID, pid,
                         status.kind != base::ExitStatus::Kind::kWaitFailed);
        break;
      }
      std::int32_t expected = pid;
      SYNC_PID.compare_exchange_strong(expected, 0);
    }
    if (SHUTTING_DOWN.load()) {
      supervision_logger().info("Shutdown in progress \u2014 sync manager will not restart");
      return;
    }
    if (retired(generation)) return;
    if (is_device_revoked()) {
      supervision_logger().warning("Device was revoked \u2014 sync manager will not restart");
      shutdown_children();
      return;
    }
    const std::uint64_t delay = restart_backoff(failures);
    supervision_logger().warning("Sync manager restart in " + seconds_text(delay));
    s.sleeper->sleep_for(static_cast<double>(delay));
  }
}

thread_local std::uint64_t t_generation = 0;

void spawn_supervisor(std::function<void()> body) {
  try {
    base::spawn_thread("", std::move(body)).detach();
  } catch (const std::system_error&) {
    fw::panic("failed to spawn thread");
  }
}

}  // namespace

ResolveInputs current_resolve_inputs() {
  ResolveInputs inputs;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) inputs.exe = exe;
  inputs.cwd = std::filesystem::current_path(ec);
  inputs.dev_interpreter = CORVANE_DEV_INTERPRETER;
  inputs.dev_script_dir = CORVANE_DEV_SCRIPT_DIR;
  return inputs;
}

ResolvedCommand resolve_command(const std::string& name, const std::string& script,
                                const std::vector<std::string>& args, const ResolveInputs& inputs) {
  std::optional<std::filesystem::path> first;
  if (inputs.exe && inputs.exe->has_parent_path()) {
    const std::filesystem::path dir = inputs.exe->parent_path();
    const std::filesystem::path candidates[] = {
        dir / "../Resources/sidecars" / name / name,
        dir / "sidecars" / name / name,
        dir / name,
        dir / "../Resources" / name,
    };
    first = candidates[0];
    for (const auto& candidate : candidates) {
      std::error_code ec;
      if (std::filesystem::exists(candidate, ec)) {
        supervision_logger().info("Using sidecar: \"" + path_text(candidate) + "\"");
        return ResolvedCommand{path_text(candidate), args};
      }
    }
  }
  // The development fallback runs a script found from the working directory: only builds made
  // for development have an interpreter for it.
  if (inputs.dev_interpreter.empty()) {
    return ResolvedCommand{first ? path_text(*first) : std::string(), args};
  }
  const std::string relative[] = {"../../local/" + script, "../Resources/local/" + script};
  std::string chosen = path_text(inputs.dev_script_dir / script);
  for (const std::string& candidate : relative) {
    std::error_code ec;
    if (std::filesystem::exists(inputs.cwd / candidate, ec)) {
      chosen = candidate;
      break;
    }
  }
  supervision_logger().info("Development fallback: running " + chosen + " with " +
                            inputs.dev_interpreter);
  ResolvedCommand command{inputs.dev_interpreter, {chosen}};
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

ResolvedCommand resolve_command(const std::string& name, const std::string& script,
                                const std::vector<std::string>& args) {
  return resolve_command(name, script, args, current_resolve_inputs());
}

std::uint64_t restart_backoff(std::uint32_t& failures) {
  if (failures < UINT32_MAX) ++failures;
  // 5 * 2^6 is already past the cap; larger counts must not shift past the word.
  if (failures >= 6) return 300;
  return std::min<std::uint64_t>(5ULL << failures, 300);
}

bool heartbeat_says_hung(const std::filesystem::path& heartbeat, base::UnixMicros now) {
  if (heartbeat.empty()) return false;
  struct stat st {};
  if (::stat(heartbeat.c_str(), &st) != 0) return false;
  const base::UnixMicros mtime =
      static_cast<base::UnixMicros>(st.st_mtim.tv_sec) * 1'000'000 + st.st_mtim.tv_nsec / 1000;
  if (mtime > now) return true;
  return (now - mtime) / 1'000'000 >= kHungAfterSeconds;
}

void start_companion_processes(const fw::AppHandle& app) {
  APP_HANDLE.set(app);
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(g_start_mu);
    if (PROCESSES_RUNNING.exchange(true)) {
      supervision_logger().warning("Processes already running \u2014 skipping duplicate spawn");
      return;
    }
    generation = g_generation.fetch_add(1) + 1;
  }
  wake_pause_waiters();
  spawn_supervisor([app, generation] {
    // Cleared on every way out of this thread, a panic's unwinding included, so a later
    // recovery start is possible; but never for a newer generation's supervisors.
    struct ClearRunning {
      std::uint64_t generation;
      ~ClearRunning() {
        std::lock_guard<std::mutex> lock(g_start_mu);
        if (g_generation.load() == generation) PROCESSES_RUNNING.store(false);
      }
    } clear_running{generation};
    t_generation = generation;
    start_monitor_process(app);
  });
  spawn_supervisor([app, generation] {
    t_generation = generation;
    start_sync_manager(app);
  });
}

void start_companion_processes_if_needed() {
  const std::optional<fw::AppHandle> app = APP_HANDLE.get();
  if (!app) return;
  if (PROCESSES_RUNNING.load()) {
    supervision_logger().info(
        "Processes already running \u2014 config reload will pick up changes");
    return;
  }
  supervision_logger().info("Processes not running \u2014 spawning (recovery after revocation)");
  {
    // Retire the supervisors still around before anything can start again, and stop the sync
    // child an older supervisor may still be watching.
    std::lock_guard<std::mutex> lock(g_start_mu);
    g_generation.fetch_add(1);
  }
  // A revocation ended the user's pause: the new monitor records, as after a relaunch.
  {
    std::lock_guard<std::mutex> lock(g_pause_mu);
    g_pause_held = false;
  }
  wake_pause_waiters();
  {
    const SupervisionSeams s = seams();
    SignallerScope signalling;
    signal_with_group(*s.host, SYNC_PID.exchange(0), SIGTERM);
  }
  SHUTTING_DOWN.store(false);
  start_companion_processes(*app);
}

// Called on a thread of their own by start_companion_processes, which hands them its generation;
// called otherwise, they belong to the current one.
void start_monitor_process(const fw::AppHandle& app) {
  run_monitor_supervisor(app, t_generation != 0 ? t_generation : g_generation.load());
}

void start_sync_manager(const fw::AppHandle& app) {
  run_sync_supervisor(app, t_generation != 0 ? t_generation : g_generation.load());
}

bool restart_monitor_for_permission_change() {
  if (SHUTTING_DOWN.load()) return false;
  SignallerScope signalling;
  const std::int32_t pid = MONITOR_PID.load();
  if (pid <= 1) return false;
  supervision_logger().info("Accessibility granted \u2014 restarting monitor (PID " +
                            std::to_string(pid) + ") to pick it up");
  signal_with_group(*seams().host, pid, SIGTERM);
  return true;
}

void shutdown_children() {
  const SupervisionSeams s = seams();
  SignallerScope signalling;
  SHUTTING_DOWN.store(true);
  wake_pause_waiters();
  const std::int32_t monitor = MONITOR_PID.exchange(0);
  const std::int32_t sync = SYNC_PID.exchange(0);
  signal_with_group(*s.host, monitor, SIGTERM);
  signal_with_group(*s.host, sync, SIGTERM);
  s.sleeper->sleep_for(kShutdownGraceSeconds);
  if (monitor > 1 && s.host->signal(monitor, 0) == 0) signal_with_group(*s.host, monitor, SIGKILL);
  if (sync > 1 && s.host->signal(sync, 0) == 0) signal_with_group(*s.host, sync, SIGKILL);
}

void hold_monitor_pause() {
  std::lock_guard<std::mutex> lock(g_pause_mu);
  g_pause_held = true;
  ++g_pauses;
}

bool release_monitor_pause() {
  bool waiting = false;
  {
    std::lock_guard<std::mutex> lock(g_pause_mu);
    g_pause_held = false;
    waiting = g_pause_waiters > 0;
  }
  g_pause_cv.notify_all();
  return waiting;
}

bool monitor_pause_held() {
  std::lock_guard<std::mutex> lock(g_pause_mu);
  return g_pause_held;
}

#ifdef CORVANE_TEST_HOOKS
SupervisionSeams set_supervision_seams(SupervisionSeams next) {
  std::lock_guard<std::mutex> lock(g_seams_mu);
  return std::exchange(g_seams, next);
}
#endif

}  // namespace corvane_lib
