/*
 * Tests the companion supervision code: where a sidecar program is found, the restart backoff
 * sequence, when a heartbeat file counts as hung and, when CORVANE_TEST_HOOKS is defined, the
 * monitor and sync supervisors themselves. The Supervision fixture installs a ScriptedHost, a
 * ManualClock and a GatedSleeper through set_supervision_seams, resets the shared flags, and runs
 * the application loop on its own thread. ScriptedHost gives each start the next queued Plan for
 * its program and records starts, polls, signals and reaps as strings that tests compare.
 * GatedSleeper advances the manual clock, but first holds sleeps of gated lengths until the test
 * releases them, so a test can inspect state between two supervisor steps. Every wait across
 * threads is bounded in real time, through eventually or wait_for_arrivals.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/src/app_context.h"
#include "shell/src/app_state.h"
#include "shell/src/companion_bridge.h"
#include "shell/src/embedded_assets.h"
#include "shell/src/menu_actions.h"
#include "tests/support/headless_backend.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_home.h"

namespace corvane_lib {
namespace {

namespace fs = std::filesystem;
using base::ExitStatus;
using corvane_test::LogCapture;

// ---- resolve_command ----

void touch(const fs::path& p) {
  // Parent directories are created first; the contents do not matter, since only the file's
  // existence is tested.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
}

// Lays out a per-process temporary tree shaped like an app bundle, with the executable at
// B/Contents/MacOS/corvane and a separate working directory; the destructor removes the whole
// tree.
class ResolveCommand : public ::testing::Test {
 protected:
  ResolveCommand()
      : root_(fs::temp_directory_path() / ("corvane-resolve-" + std::to_string(::getpid()))) {
    // Clears anything left under the same pid by an earlier run, so that no candidate exists
    // before a test creates it.
    fs::remove_all(root_);
    macos_ = root_ / "B/Contents/MacOS";
    fs::create_directories(macos_);
    touch(macos_ / "corvane");
    inputs_.exe = macos_ / "corvane";
    inputs_.cwd = root_ / "work/dir";
    fs::create_directories(inputs_.cwd);
    inputs_.dev_script_dir = "/opt/dev/local";
  }
  ~ResolveCommand() override { fs::remove_all(root_); }

  ResolvedCommand resolve() {
    // Every test resolves the same program, script name and argument list; only inputs_ and the
    // files on disk change between calls.
    return resolve_command("corvane-monitor", "run_monitor", {"--ipc"}, inputs_);
  }

  fs::path root_;
  fs::path macos_;
  ResolveInputs inputs_;
};

// Both the bundle's sidecar and a copy beside the executable exist; the sidecar is chosen, and the
// choice is logged exactly once at INFO.
TEST_F(ResolveCommand, TheBundleBeatsACopyBesideTheExecutable) {
  LogCapture log(base::log::Level::kDebug);
  touch(macos_ / "corvane-monitor");
  touch(macos_ / "../Resources/sidecars/corvane-monitor/corvane-monitor");
  const std::string bundle =
      (macos_ / "../Resources/sidecars/corvane-monitor/corvane-monitor").string();
  EXPECT_EQ(resolve(), (ResolvedCommand{bundle, {"--ipc"}}));
  EXPECT_EQ(log.count("INFO: Using sidecar: \"" + bundle + "\""), 1);
}

// Each candidate path is taken relative to the executable's directory, and the array holds them
// from highest to lowest priority.
TEST_F(ResolveCommand, CandidatesAreTriedInOrder) {
  const fs::path candidates[] = {
      macos_ / "../Resources/sidecars/corvane-monitor/corvane-monitor",
      macos_ / "sidecars/corvane-monitor/corvane-monitor",
      macos_ / "corvane-monitor",
      macos_ / "../Resources/corvane-monitor",
  };
  // Each from the last to the first: once it exists it wins over those after it.
  for (int i = 3; i >= 0; --i) {
    // Running i = 3 first: only Resources/corvane-monitor exists, so it is chosen; at i = 2 a
    // directory beside the executable is added and wins over it, and so on up to the bundle
    // sidecar.
    if (i == 2) {
      fs::create_directory(candidates[i]);  // any kind of entry counts
    } else {
      touch(candidates[i]);
    }
    EXPECT_EQ(resolve().program, candidates[i].string()) << i;
  }
}

// With the executable known and no interpreter set, no script fallback applies, so the result is
// the highest-priority candidate even though nothing exists there.
TEST_F(ResolveCommand, DevelopmentFallbackOnlyWithAnInterpreter) {
  const std::string first =
      (macos_ / "../Resources/sidecars/corvane-monitor/corvane-monitor").string();
  // No fallback in this build: the first candidate, whose start then fails.
  EXPECT_EQ(resolve(), (ResolvedCommand{first, {"--ipc"}}));
  // Without an executable path there are no candidates at all, so the program is empty and only
  // the arguments remain.
  inputs_.exe.reset();
  EXPECT_EQ(resolve(), (ResolvedCommand{"", {"--ipc"}}));

  // With an interpreter, the interpreter becomes the program and the script path is put before the
  // arguments; no relative script exists yet, so the absolute dev_script_dir path is used.
  inputs_.dev_interpreter = "devinterp";
  EXPECT_EQ(resolve(), (ResolvedCommand{"devinterp", {"/opt/dev/local/run_monitor", "--ipc"}}));
  inputs_.exe = macos_ / "corvane";
  // A script under ../Resources/local relative to the working directory is used as that relative
  // string; the interpreter fallback is now chosen over the nonexistent bundle candidate.
  touch(inputs_.cwd / "../Resources/local/run_monitor");
  EXPECT_EQ(resolve(), (ResolvedCommand{"devinterp", {"../Resources/local/run_monitor", "--ipc"}}));
  // Once ../../local/run_monitor also exists it is preferred over the ../Resources/local script.
  touch(inputs_.cwd / "../../local/run_monitor");
  EXPECT_EQ(resolve(), (ResolvedCommand{"devinterp", {"../../local/run_monitor", "--ipc"}}));
  // A different program and script with an empty argument list: ../../local holds no sync_manager
  // script, so the absolute path is used and it is the only argument.
  EXPECT_EQ(resolve_command("corvane-sync", "sync_manager", {}, inputs_),
            (ResolvedCommand{"devinterp", {"/opt/dev/local/sync_manager"}}));
  // A built program still wins over the scripts.
  touch(macos_ / "corvane-monitor");
  // As soon as a real candidate exists beside the executable, it wins over every interpreter
  // fallback.
  EXPECT_EQ(resolve(), (ResolvedCommand{(macos_ / "corvane-monitor").string(), {"--ipc"}}));
}

// restart_backoff increments the counter it is passed and returns 10 seconds doubled per earlier
// failure, capped at 300: 0→10, 1→20, 2→40, 3→80, 4→160, 5 would give 320 and is capped to 300.
TEST(RestartBackoff, DoublesFromTenToTheCap) {
  std::uint32_t failures = 0;
  std::vector<std::uint64_t> delays;
  for (int i = 0; i < 7; ++i) delays.push_back(restart_backoff(failures));
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{10, 20, 40, 80, 160, 300, 300}));
  // One increment for each of the seven calls.
  EXPECT_EQ(failures, 7u);
  // Counts far past the cap, including the largest values, still give 300, and the counter is
  // never left below where it started.
  for (std::uint32_t start : {31u, 32u, 33u, 64u, UINT32_MAX - 1, UINT32_MAX}) {
    failures = start;
    EXPECT_EQ(restart_backoff(failures), 300u) << start;
    EXPECT_GE(failures, start) << "the counter never wraps";
  }
}

// The file's modification time is set to 1'700'000'000 s; mtime holds the same instant in
// microseconds, and each case measures "now" from it.
TEST(HeartbeatSaysHung, ByTheAgeOfItsModificationTime) {
  const fs::path dir =
      fs::temp_directory_path() / ("corvane-heartbeat-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "sync.heartbeat";
  touch(file);
  const base::UnixMicros mtime = 1'700'000'000'000'000;
  const timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct Case {
    double age_seconds;
    bool hung;
  };
  // Ages below 120 s are not hung and 120 s or more is; a negative age, meaning a modification
  // time later than now, also counts as hung.
  const Case cases[] = {{0, false},  {119.9, false}, {119.999999, false}, {120, true},
                        {200, true}, {-5, true},     {-0.000001, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(heartbeat_says_hung(file, mtime + base::from_seconds(c.age_seconds)), c.hung)
        << c.age_seconds;
  }
  // A missing file, a path whose metadata cannot be read and an empty path are all reported as not
  // hung.
  EXPECT_FALSE(heartbeat_says_hung(dir / "missing", mtime + base::from_seconds(500)));
  // Its metadata cannot be read: a path through a regular file.
  EXPECT_FALSE(heartbeat_says_hung(file / "x", mtime + base::from_seconds(500)));
  EXPECT_FALSE(heartbeat_says_hung(fs::path(), mtime));
  fs::remove_all(dir);
}

// ---- supervisors on the manual clock ----
#ifdef CORVANE_TEST_HOOKS

std::string basename_of(const std::string& program) {
  // Plans are keyed by file name alone, so the full resolved path of a sidecar still finds its
  // program's queue.
  return fs::path(program).filename().string();
}

// Companions as scripts: each start takes the next plan for its program. A monitor's output is
// written into a real pipe, which is closed at once unless the plan keeps it open (then SIGTERM
// or SIGKILL, or end(), closes it). Signals and reaps are recorded, never sent.
class ScriptedHost final : public CompanionHost {
 public:
  // start_error, when nonzero, makes the start fail with that errno and no child. output is
  // written into the stdout pipe at start. Unless keep_open is set, the child has ended as soon as
  // it started, with exit as its status. on_start runs once the start has been recorded.
  struct Plan {
    int start_error = 0;
    std::string output;
    bool keep_open = false;
    ExitStatus exit{ExitStatus::Kind::kExited, 0};
    std::function<void()> on_start;
  };

  void plan(const std::string& program, Plan p) {
    std::lock_guard<std::mutex> lock(mu_);
    plans_[program].push_back(std::move(p));
  }

  // Takes the next plan for the program, records "start <program>" even when that start fails, and
  // gives each successful start the next pid of that program's range, so the second monitor is
  // kMonitorPid + 1.
  int start(const base::ChildSpec& spec, base::StartedChild& child) override {
    Plan p;
    std::function<void()> on_start;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const std::string program = basename_of(spec.argv.at(0));
      auto& queue = plans_[program];
      if (queue.empty()) {
        ADD_FAILURE() << "no plan left for " << program;
        return ENOENT;
      }
      p = std::move(queue.front());
      queue.pop_front();
      events_.push_back("start " + program);
      // A failing start consumes its plan but creates no child and gives no pid.
      if (p.start_error != 0) return p.start_error;
      const std::int32_t pid = next_pid_[program]++;
      child.pid = pid;
      Child& c = children_[pid];
      c.program = program;
      c.exit = p.exit;
      // The host keeps the read end of stdin, so stdin_of can later show the test what the
      // supervisor sent.
      if (spec.pipe_stdin) {
        int in[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        c.stdin_read = base::UniqueFd(in[0]);
        child.stdin_write = base::UniqueFd(in[1]);
      }
      if (spec.pipe_stdout) {
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        child.stdout_read = base::UniqueFd(out[0]);
        c.stdout_write = base::UniqueFd(out[1]);
        // The whole output is written before the supervisor gets the read end, so it must fit in
        // the pipe's buffer.
        EXPECT_EQ(::write(out[1], p.output.data(), p.output.size()),
                  static_cast<ssize_t>(p.output.size()));
        // Closing the write end gives the supervisor's reader end of file right away, as if the
        // child had printed its lines and exited.
        if (!p.keep_open) {
          c.stdout_write.reset();
          c.ended = true;
        }
      }
      on_start = std::move(p.on_start);
    }
    // Called after the lock is released, so a hook may set shared flags or call back into the host
    // without deadlocking.
    if (on_start) on_start();
    changed_.notify_all();
    return 0;
  }

  ExitStatus wait_until_ended(std::int32_t pid) override {
    std::unique_lock<std::mutex> lock(mu_);
    // Blocks until end(), a SIGTERM or SIGKILL, or a plan without keep_open has marked the child
    // ended.
    changed_.wait(lock, [&] { return children_.at(pid).ended; });
    return children_.at(pid).exit;
  }

  std::optional<ExitStatus> poll_ended(std::int32_t pid) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back("poll " + std::to_string(pid));
    const Child& c = children_.at(pid);
    // Polling an already reaped pid gives a wait failure with ECHILD, the way waitpid fails for a
    // child that was already collected.
    if (c.reaped) return ExitStatus{ExitStatus::Kind::kWaitFailed, ECHILD};
    if (!c.ended) return std::nullopt;
    return c.exit;
  }

  void reap(std::int32_t pid) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back("reap " + std::to_string(pid));
    children_.at(pid).reaped = true;
  }

  // A negative pid names the process group; it is mapped to the same scripted child. Signal 0 is
  // not recorded as an event but still reports whether the child exists and is unreaped.
  int signal(std::int32_t pid, int sig) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Fails the test for any target whose magnitude is 0 or 1, so a zero pid or a group of 1
      // never passes unnoticed.
      EXPECT_GT(pid < 0 ? -pid : pid, 1) << "signal " << sig << " to " << pid;
      if (sig != 0) events_.push_back("signal " + std::to_string(pid) + " " + std::to_string(sig));
      auto it = children_.find(pid < 0 ? -pid : pid);
      if (it == children_.end() || it->second.reaped) return -1;
      if (sig == SIGTERM || sig == SIGKILL) {
        // A child that had already ended keeps its own exit status; only a running one becomes
        // kSignaled. Repeated signals to an ended child are still recorded until it is reaped.
        if (!it->second.ended) it->second.exit = ExitStatus{ExitStatus::Kind::kSignaled, sig};
        // Closing stdout gives the supervisor's reader end of file, as a real child's death would.
        it->second.stdout_write.reset();
        it->second.ended = true;
      }
    }
    changed_.notify_all();
    return 0;
  }

  // Ends a running child as if it exited on its own.
  void end(std::int32_t pid, ExitStatus exit = {ExitStatus::Kind::kExited, 0}) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      Child& c = children_.at(pid);
      c.exit = exit;
      c.stdout_write.reset();
      c.ended = true;
    }
    changed_.notify_all();
  }

  // What the supervisor wrote to a monitor's standard input so far.
  std::string stdin_of(std::int32_t pid) {
    // Reads the stdin pipe without blocking and drains it, so each call returns only what was
    // written since the previous call, and "" when nothing new was written.
    int fd;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fd = children_.at(pid).stdin_read.get();
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  long count(const std::string& event) {
    const auto e = events();
    // Counts exact matches only; a prefix such as "signal 41001" does not match "signal 41001 15".
    return std::count(e.begin(), e.end(), event);
  }
  std::vector<std::int32_t> live(const std::string& program) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::int32_t> out;
    for (const auto& [pid, c] : children_) {
      // A child counts as live until it has ended, whether or not it has been reaped.
      if (c.program == program && !c.ended) out.push_back(pid);
    }
    return out;
  }

  // First pid of each program's range; tests refer to them as P1 and S1.
  static constexpr std::int32_t kMonitorPid = 41001;
  static constexpr std::int32_t kSyncPid = 42001;

 private:
  // Holds the host's side of each child: ended is set on exit or on a terminating signal, reaped
  // by reap(), and closing stdout_write is what makes the supervisor see end of file.
  struct Child {
    std::string program;
    ExitStatus exit;
    bool ended = false;
    bool reaped = false;
    base::UniqueFd stdin_read;
    base::UniqueFd stdout_write;
  };
  std::mutex mu_;
  std::condition_variable changed_;
  // One queue of plans per program name, consumed front first by start().
  std::map<std::string, std::deque<Plan>> plans_;
  std::map<std::int32_t, Child> children_;
  std::vector<std::string> events_;
  // Each program has its own range, whichever supervisor starts first.
  std::map<std::string, std::int32_t> next_pid_{{"corvane-monitor", kMonitorPid},
                                                {"corvane-sync", kSyncPid}};
};

// The manual clock as the sleeper. Sleeps of a gated length wait at a gate; allow(n) lets the
// next n of them through, counted in the order they arrived.
class GatedSleeper final : public base::Sleeper {
 public:
  explicit GatedSleeper(corvane_test::ManualClock& clock) : clock_(clock) {}
  void sleep_for(double seconds) override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      sleeps_.push_back(seconds);
      if (gated_.count(seconds) != 0) {
        // The k-th gated sleep of a length waits until allow() has released at least k of that
        // length, or open_all() has been called; the third 60-second sleep, for example, needs
        // released_[60] to reach 3.
        const int arrival = ++arrivals_[seconds];
        // Wakes wait_for_arrivals, which waits on the same condition variable.
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_ || arrival <= released_[seconds]; });
      }
    }
    // The clock advances only after the gate lets the sleep through, so while a sleep is held the
    // manual clock still shows the time before it.
    clock_.advance_seconds(seconds);
  }
  void gate(double seconds) {
    std::lock_guard<std::mutex> lock(mu_);
    gated_.insert(seconds);
  }
  void allow(double seconds, int n = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    // Releases accumulate, so allow(60, 2) lets the next two 60-second sleeps through even when
    // they arrive later.
    released_[seconds] += n;
    changed_.notify_all();
  }
  void open_all() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (real time, bounded) until `n` sleeps of `seconds` have come to its gate in all.
  bool wait_for_arrivals(double seconds, int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Arrival counts are totals since construction, including sleeps already released, so
    // successive waits ask for 1, 2, 3 and so on.
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return arrivals_[seconds] >= n; });
  }
  std::vector<double> sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  corvane_test::ManualClock& clock_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<double> gated_;
  std::map<double, int> released_;
  std::map<double, int> arrivals_;
  bool open_ = false;
  std::vector<double> sleeps_;
};

// Exit and restart requests do nothing, so ending the application loop in the fixture's destructor
// leaves the test process running.
class SupervisionNoExit final : public fw::Terminator {
 public:
  void exit(int) override {}
  void restart(const fw::RestartPlan&) override {}
};

// Bounded real-time wait for a condition another thread brings about.
template <class F>
bool eventually(F condition) {
  // Up to 1000 tries 10 ms apart, about ten seconds, followed by one last check.
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class Supervision : public ::testing::Test {
 protected:
  // The seams are swapped in for the whole test and restored in the destructor. The flags and pids
  // are process-wide, so each is reset here in case an earlier test left them set, and a pause an
  // earlier test held is released.
  Supervision() : sleeper_(clock_), log_(base::log::Level::kDebug) {
    previous_ = set_supervision_seams({&host_, &clock_, &sleeper_});
    SHUTTING_DOWN = false;
    PROCESSES_RUNNING = false;
    MONITOR_PID = 0;
    SYNC_PID = 0;
    release_monitor_pause();
    // The application runs its loop on a thread of its own, as it would on main, so the
    // supervisors' tray refreshes reach a running loop instead of waiting for one forever.
    std::promise<void> built;
    // The thread captures the local promise by reference; the constructor waits for set_value
    // before returning, so app_ is assigned before any test uses it and the promise outlives its
    // last use.
    loop_ = std::thread([this, &built] {
      fw::Builder b;
      b.backend(corvane_test::headless_backend(home_.path() / "ui"))
          .terminator(std::make_shared<SupervisionNoExit>())
          .args({"corvane"});
      // The bridge the test reaches through bridge(), and state_, are registered with the
      // application, so the message handler and the test work on the same objects.
      b.manage<std::shared_ptr<CompanionBridgeTrait>>(std::make_shared<RealCompanionBridge>());
      b.manage<SharedAppState>(state_);
      app_ = b.build(generate_context(embedded_assets()));
      built.set_value();
      app_->run([](const fw::AppHandle&, fw::RunEvent&) {});
    });
    built.get_future().wait();
  }
  // Seams are restored only after every supervisor has stopped, since a supervisor still running
  // would otherwise call the real host and clock.
  ~Supervision() override {
    // Every supervisor a test started has ended before the seams go away.
    EXPECT_TRUE(eventually([&] { return !PROCESSES_RUNNING.load(); }));
    app_->handle().exit(0);
    loop_.join();
    set_supervision_seams(previous_);
  }

  fw::AppHandle app() const { return app_->handle(); }
  CompanionBridgeTrait& bridge() { return *app().state<std::shared_ptr<CompanionBridgeTrait>>(); }
  long records(const std::string& text) { return log_.count(text); }
  // Creates the empty revoked file in the data directory, which the sync supervisor's checks tests
  // below rely on.
  void revoke() { home_.write_data_file("revoked", ""); }

  corvane_test::TempHome home_;
  corvane_test::ManualClock clock_;
  GatedSleeper sleeper_;
  ScriptedHost host_;
  LogCapture log_;
  // Shared with the application at construction, so assertions read the same AppState the
  // companion handler writes.
  SharedAppState state_ = std::make_shared<fw::PoisonMutex<AppState>>();
  std::unique_ptr<fw::App> app_;
  std::thread loop_;
  SupervisionSeams previous_;
};

constexpr std::int32_t P1 = ScriptedHost::kMonitorPid;
constexpr std::int32_t S1 = ScriptedHost::kSyncPid;

// All three monitors print one status line and exit 1 at once. Because each start succeeds, the
// failure count goes back to zero, so each restart waits 10 s instead of doubling.
TEST_F(Supervision, AMonitorThatEndsAtOnceRestartsEveryTenSeconds) {
  for (int i = 0; i < 3; ++i) {
    ScriptedHost::Plan p;
    p.exit = {ExitStatus::Kind::kExited, 1};
    p.output = R"({"type": "status", "data": {"is_monitoring": false}})"
               "\n";
    // The third run ends in shutdown, so the supervisor returns.
    if (i == 2) p.on_start = [] { SHUTTING_DOWN = true; };
    host_.plan("corvane-monitor", p);
  }
  // Runs on the test thread and returns only when the supervisor stops.
  start_monitor_process(app());
  EXPECT_EQ(sleeper_.sleeps(), (std::vector<double>{10, 10}));
  EXPECT_EQ(host_.count("start corvane-monitor"), 3);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(records("WARNING: Monitor (PID " + std::to_string(P1 + i) +
                      ") exited: exit status: 1 - restart in 10s"),
              1);
    EXPECT_EQ(host_.count("reap " + std::to_string(P1 + i)), 1);
  }
  // Each end counts one failure before its wait; each successful start clears the count.
  EXPECT_EQ(records("INFO: Starting monitor (failures: 0)"), 1);
  EXPECT_EQ(records("INFO: Starting monitor (failures: 1)"), 2);
  EXPECT_EQ(records("INFO: Monitor started (PID: " + std::to_string(P1) + ")"), 1);
  EXPECT_EQ(records("INFO: Shutdown in progress \u2014 monitor will not restart"), 1);
  // Each monitor's lines reached the handler.
  EXPECT_EQ(records("INFO: Companion status: monitoring=false"), 3);
  EXPECT_FALSE(state_->lock()->is_monitoring);
  EXPECT_EQ(MONITOR_PID.load(), 0);
}

// Both shutdown and revocation are already in force, yet failed starts keep retrying; five ENOENT
// starts are followed by one that succeeds with the default plan and ends at once.
TEST_F(Supervision, FailedStartsBackOffAndRetryThroughShutdownAndRevocation) {
  SHUTTING_DOWN = true;
  revoke();
  for (int i = 0; i < 5; ++i) host_.plan("corvane-monitor", {ENOENT, "", false, {}, {}});
  host_.plan("corvane-monitor", {});
  start_monitor_process(app());
  // No start succeeded, so the count is never cleared and the delay doubles: 10, 20, 40, 80, 160.
  EXPECT_EQ(sleeper_.sleeps(), (std::vector<double>{10, 20, 40, 80, 160}));
  EXPECT_EQ(records("ERROR: Failed to start monitor: No such file or directory (os error 2)"), 5);
  for (const char* delay : {"10s", "20s", "40s", "80s", "160s"}) {
    EXPECT_EQ(records(std::string("WARNING: Retry in ") + delay), 1) << delay;
  }
  EXPECT_EQ(records("INFO: Starting monitor (failures: 5)"), 1);
  // The one successful monitor ends at once; shutdown is already set, so it is not restarted.
  EXPECT_EQ(records("INFO: Shutdown in progress \u2014 monitor will not restart"), 1);
}

// Both monitors stay open until end(). After P1 ends, the 10-second restart delay is not gated, so
// P1 + 1 follows at once on the manual clock.
TEST_F(Supervision, SendAfterARestartReachesTheNewMonitor) {
  host_.plan("corvane-monitor", {0, "", true, {}, {}});
  host_.plan("corvane-monitor", {0, "", true, {}, {}});
  std::thread supervisor([&] { start_monitor_process(app()); });
  ASSERT_TRUE(eventually([&] { return MONITOR_PID.load() == P1; }));
  bridge().send("stop_monitoring");
  // send writes one JSON line with the given type to the current monitor's standard input.
  EXPECT_EQ(host_.stdin_of(P1), "{\"type\":\"stop_monitoring\"}\n");

  host_.end(P1);
  ASSERT_TRUE(eventually([&] { return MONITOR_PID.load() == P1 + 1; }));
  bridge().send("start_monitoring");
  EXPECT_EQ(host_.stdin_of(P1 + 1), "{\"type\":\"start_monitoring\"}\n");
  // Nothing more reaches the ended monitor; the earlier read already drained its pipe.
  EXPECT_EQ(host_.stdin_of(P1), "");

  SHUTTING_DOWN = true;
  host_.end(P1 + 1);
  supervisor.join();
  // The ended monitor's pipe left the slot.
  bridge().send("start_monitoring");
  // Once the supervisor has returned, send finds no monitor and logs a warning instead of writing.
  EXPECT_EQ(records("WARNING: Companion process not running, cannot send: start_monitoring"), 1);
}

// With no children, shutdown still sleeps 0.8 s once, signals nothing and leaves SHUTTING_DOWN
// set; a permission restart is refused both during shutdown and when no monitor is running.
TEST_F(Supervision, ShutdownChildrenAloneTakes800Ms) {
  shutdown_children();
  EXPECT_EQ(sleeper_.sleeps(), (std::vector<double>{0.8}));
  EXPECT_TRUE(host_.events().empty());
  EXPECT_TRUE(SHUTTING_DOWN.load());
  EXPECT_FALSE(restart_monitor_for_permission_change());
  SHUTTING_DOWN = false;
  EXPECT_FALSE(restart_monitor_for_permission_change());
  EXPECT_TRUE(host_.events().empty());
}

// The permission restart SIGTERMs P1, which the scripted host ends as signaled 15; the supervisor
// then logs a 10-second restart and starts P1 + 1.
TEST_F(Supervision, APidTakenByShutdownIsNotReapedBeforeShutdownEnds) {
  host_.plan("corvane-monitor", {0, "", true, {}, {}});
  std::thread supervisor([&] { start_monitor_process(app()); });
  ASSERT_TRUE(eventually([&] { return MONITOR_PID.load() == P1; }));
  // The SIGTERM ends the scripted monitor; its restart is the one shutdown then stops.
  host_.plan("corvane-monitor", {0, "", true, {}, {}});
  EXPECT_TRUE(restart_monitor_for_permission_change());
  EXPECT_EQ(records("INFO: Accessibility granted \u2014 restarting monitor (PID " +
                    std::to_string(P1) + ") to pick it up"),
            1);
  ASSERT_TRUE(eventually([&] { return MONITOR_PID.load() == P1 + 1; }));

  // Holds shutdown inside its 0.8-second sleep, so the test can look at the host while shutdown
  // still owns the new monitor's pid.
  sleeper_.gate(0.8);
  std::thread stopper([] { shutdown_children(); });
  ASSERT_TRUE(sleeper_.wait_for_arrivals(0.8, 1));
  // The monitor ended on the SIGTERM, but shutdown still holds its pid: no reap yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host_.count("reap " + std::to_string(P1 + 1)), 0);
  sleeper_.allow(0.8);
  stopper.join();
  supervisor.join();
  const auto events = host_.events();
  const std::string p = std::to_string(P1 + 1);
  // After the sleep, shutdown sends SIGKILL to the pid and to its group after the earlier
  // SIGTERMs, and only then is the pid reaped; the KILLs are still recorded because the child is
  // not yet reaped.
  const std::vector<std::string> tail(events.end() - 5, events.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"signal " + p + " 15", "signal -" + p + " 15",
                                      "signal " + p + " 9", "signal -" + p + " 9", "reap " + p}));
  EXPECT_EQ(records("WARNING: Monitor (PID " + std::to_string(P1) +
                    ") exited: signal: 15 (SIGTERM) - restart in 10s"),
            1);
}

// A menu pause sends stop_monitoring; when that monitor exits 0, the supervisor waits for the
// resume without any clock sleep and clears MONITOR_PID.
TEST_F(Supervision, APauseHoldsTheEndedMonitorAndTheResumeStartsOneAtOnce) {
  host_.plan("corvane-monitor", {0, "", true, {}, {}});
  std::thread supervisor([&] { start_monitor_process(app()); });
  ASSERT_TRUE(eventually([&] { return MONITOR_PID.load() == P1; }));

  // The menu's pause; the monitor writes `paused` and exits 0, as told.
  toggle_monitoring(app());
  EXPECT_EQ(host_.stdin_of(P1), "{\"type\":\"stop_monitoring\"}\n");
  host_.end(P1);
  ASSERT_TRUE(eventually([&] {
    return records("INFO: Monitoring paused by the user \u2014 monitor starts again on resume") ==
           1;
  }));
  EXPECT_EQ(records("INFO: Monitor (PID " + std::to_string(P1) +
                    ") exited: exit status: 0 - paused by the user"),
            1);
  // It waits on no clock: no restart delay, no second start.
  EXPECT_TRUE(sleeper_.sleeps().empty());
  EXPECT_EQ(host_.count("start corvane-monitor"), 1);
  EXPECT_EQ(MONITOR_PID.load(), 0);
  EXPECT_FALSE(state_->lock()->is_monitoring);

  // The resume starts a monitor at once; it records from its start, so nothing is sent to it.
  host_.plan("corvane-monitor", {0, "", true, {}, {}});
  toggle_monitoring(app());
  ASSERT_TRUE(eventually([&] { return MONITOR_PID.load() == P1 + 1; }));
  EXPECT_EQ(records("INFO: Monitoring resumed \u2014 starting monitor"), 1);
  EXPECT_EQ(host_.stdin_of(P1 + 1), "");
  EXPECT_EQ(records("Companion process not running"), 0);
  EXPECT_TRUE(sleeper_.sleeps().empty());
  EXPECT_TRUE(state_->lock()->is_monitoring);

  SHUTTING_DOWN = true;
  host_.end(P1 + 1);
  supervisor.join();
}

// Nothing counts a countdown down once its monitor ended: it goes with that monitor, however it
// ended, and the rules it reported stay for the menu.
TEST_F(Supervision, AnEndedMonitorsCountdownGoesWithIt) {
  const std::string lines =
      R"({"type": "rules_status", "data": {"rules": [{"name": "edit", "limit_minutes": 30, )"
      R"("used_minutes": 28.0, "remaining_minutes": 2.0, "exceeded": false}]}})"
      "\n"
      R"({"type": "rule_timer", "data": {"active": true, "rule": "edit", )"
      R"("remaining_minutes": 0.4}})"
      "\n";
  const ExitStatus ends[] = {{ExitStatus::Kind::kSignaled, SIGSEGV},
                             {ExitStatus::Kind::kExited, 0}};
  for (std::size_t i = 0; i < std::size(ends); ++i) {
    host_.plan("corvane-monitor", {0, lines, true, {}, {}});
  }
  // A third monitor with no output, started after the second delay, so the loop below ends with a
  // running monitor to shut down.
  host_.plan("corvane-monitor", {0, "", true, {}, {}});
  sleeper_.gate(10);
  std::thread supervisor([&] { start_monitor_process(app()); });
  for (std::size_t i = 0; i < std::size(ends); ++i) {
    const std::int32_t pid = P1 + static_cast<std::int32_t>(i);
    ASSERT_TRUE(eventually([&] {
      auto s = state_->lock();
      return MONITOR_PID.load() == pid && s->rule_timer_active;
    })) << i;
    EXPECT_EQ(state_->lock()->active_rule_name, "edit");
    host_.end(pid, ends[i]);
    // Seen while the supervisor waits out the restart delay, before the next monitor speaks.
    ASSERT_TRUE(sleeper_.wait_for_arrivals(10, static_cast<int>(i) + 1)) << i;
    const AppState after = *state_->lock();
    EXPECT_FALSE(after.rule_timer_active) << i;
    EXPECT_EQ(after.active_rule_name, "") << i;
    EXPECT_EQ(after.active_rule_remaining_minutes, 0.0) << i;
    ASSERT_EQ(after.rules.size(), 1u) << i;
    EXPECT_EQ(after.rules[0].name, "edit");
    // Releases this delay; the next monitor starts and reports the countdown again.
    sleeper_.allow(10);
  }
  ASSERT_TRUE(eventually([&] { return MONITOR_PID.load() == P1 + 2; }));
  SHUTTING_DOWN = true;
  host_.end(P1 + 2);
  supervisor.join();
}

// Pause and resume both reach P1 before it ends; its exit 0 is then taken as a resume and
// restarted without any delay.
TEST_F(Supervision, AMonitorThatEndsAfterAPauseAndItsResumeStartsAgainAtOnce) {
  host_.plan("corvane-monitor", {0, "", true, {}, {}});
  host_.plan("corvane-monitor", {0, "", true, {}, {}});
  std::thread supervisor([&] { start_monitor_process(app()); });
  ASSERT_TRUE(eventually([&] { return MONITOR_PID.load() == P1; }));
  // Both before the monitor has ended: it hears both, and ends for the first.
  toggle_monitoring(app());
  toggle_monitoring(app());
  EXPECT_EQ(host_.stdin_of(P1),
            "{\"type\":\"stop_monitoring\"}\n{\"type\":\"start_monitoring\"}\n");
  host_.end(P1);
  ASSERT_TRUE(eventually([&] { return MONITOR_PID.load() == P1 + 1; }));
  EXPECT_EQ(records("INFO: Monitor (PID " + std::to_string(P1) +
                    ") exited: exit status: 0 - resumed, restart now"),
            1);
  EXPECT_TRUE(sleeper_.sleeps().empty());

  // A monitor that ends with no pause since its start is restarted as before, after 10 s.
  host_.plan("corvane-monitor", {0, "", true, {}, {}});
  // P1 + 1 saw no pause, so its exit 1 gets the usual 10-second delay, the only sleep in the test.
  host_.end(P1 + 1, {ExitStatus::Kind::kExited, 1});
  ASSERT_TRUE(eventually([&] { return MONITOR_PID.load() == P1 + 2; }));
  EXPECT_EQ(sleeper_.sleeps(), (std::vector<double>{10}));
  SHUTTING_DOWN = true;
  host_.end(P1 + 2);
  supervisor.join();
}

// P1 crashes while the pause holds; the supervisor waits for a resume instead of restarting, and
// shutdown_children ends that wait so the supervisor thread can be joined.
TEST_F(Supervision, WhileThePauseHoldsACrashIsNotRestartedAndShutdownEndsTheWait) {
  host_.plan("corvane-monitor", {0, "", true, {}, {}});
  std::thread supervisor([&] { start_monitor_process(app()); });
  ASSERT_TRUE(eventually([&] { return MONITOR_PID.load() == P1; }));
  toggle_monitoring(app());
  host_.end(P1, {ExitStatus::Kind::kSignaled, SIGSEGV});
  ASSERT_TRUE(eventually([&] {
    return records("INFO: Monitoring paused by the user \u2014 monitor starts again on resume") ==
           1;
  }));
  EXPECT_EQ(host_.count("start corvane-monitor"), 1);
  shutdown_children();
  supervisor.join();
  EXPECT_EQ(records("INFO: Shutdown in progress \u2014 monitor will not restart"), 1);
  EXPECT_EQ(host_.count("start corvane-monitor"), 1);
}

// Both supervisors through start_companion_processes; the sync companion's 60-second polls
// wait at a gate the test opens.
class BothSupervisors : public Supervision {
 protected:
  BothSupervisors() { sleeper_.gate(60); }
  ~BothSupervisors() override {
    SHUTTING_DOWN = true;
    sleeper_.open_all();
    // A monitor may still be starting: end each one that runs until its supervisor is gone.
    EXPECT_TRUE(eventually([&] {
      for (auto pid : host_.live("corvane-monitor")) host_.end(pid);
      return !PROCESSES_RUNNING.load();
    }));
    EXPECT_TRUE(eventually([&] { return done_records() >= expected_sync_ends_; }));
  }
  // A sync supervisor ends either by logging that it will not restart or, when it retires after a
  // recovery, without that line; the second kind are counted in sync_retirements_.
  long done_records() { return records("sync manager will not restart") + sync_retirements_; }
  // How many sync supervisors the test started; tests that start a second one raise it to 2.
  long expected_sync_ends_ = 1;
  long sync_retirements_ = 0;
};

// The first 60-second arrival shows the sync supervisor has begun polling; a second start while
// both run is refused and logged.
TEST_F(BothSupervisors, RevocationStopsBothAndASignInStartsThemAgain) {
  host_.plan("corvane-monitor", {0, "", true, {}, {}});
  host_.plan("corvane-sync", {});
  start_companion_processes(app());
  ASSERT_TRUE(sleeper_.wait_for_arrivals(60, 1));
  ASSERT_TRUE(eventually([&] { return MONITOR_PID.load() == P1; }));
  start_companion_processes(app());
  EXPECT_EQ(records("WARNING: Processes already running \u2014 skipping duplicate spawn"), 1);

  // The sync companion writes `revoked` and exits; the next poll sees it.
  revoke();
  host_.end(S1);
  sleeper_.allow(60);
  ASSERT_TRUE(eventually([&] { return !PROCESSES_RUNNING.load(); }));
  EXPECT_EQ(
      records("WARNING: Sync manager (PID " + std::to_string(S1) + ") exited: exit status: 0"), 1);
  EXPECT_EQ(records("WARNING: Device was revoked \u2014 sync manager will not restart"), 1);
  EXPECT_EQ(records("INFO: Shutdown in progress \u2014 monitor will not restart"), 1);
  EXPECT_EQ(host_.count("signal " + std::to_string(P1) + " 15"), 1);
  EXPECT_EQ(host_.count("signal -" + std::to_string(P1) + " 15"), 1);
  EXPECT_EQ(host_.count("start corvane-monitor"), 1);
  EXPECT_EQ(host_.count("start corvane-sync"), 1);

  // A sign-in link: the flag goes, both start again at once.
  clear_revoked_flag();
  host_.plan("corvane-monitor", {0, "", true, {}, {}});
  host_.plan("corvane-sync", {});
  start_companion_processes_if_needed();
  EXPECT_EQ(records("INFO: Processes not running \u2014 spawning (recovery after revocation)"), 1);
  EXPECT_FALSE(SHUTTING_DOWN.load());
  ASSERT_TRUE(sleeper_.wait_for_arrivals(60, 2));
  EXPECT_TRUE(eventually([&] { return host_.count("start corvane-monitor") == 2; }));
  EXPECT_EQ(host_.count("start corvane-sync"), 2);
  // Now both are running, so the call only logs that the running processes will pick up the
  // configuration.
  start_companion_processes_if_needed();
  EXPECT_EQ(records("INFO: Processes already running \u2014 config reload will pick up changes"),
            1);
  expected_sync_ends_ = 2;
}

// The revocation's shutdown also ends a supervisor waiting on a pause, and the later recovery
// starts with no pause held and sends the new monitor nothing.
TEST_F(BothSupervisors, ARevocationEndsThePauseAndTheRecoveryRecordsAgain) {
  host_.plan("corvane-monitor", {0, "", true, {}, {}});
  host_.plan("corvane-sync", {});
  start_companion_processes(app());
  ASSERT_TRUE(sleeper_.wait_for_arrivals(60, 1));
  ASSERT_TRUE(eventually([&] { return MONITOR_PID.load() == P1; }));
  toggle_monitoring(app());
  host_.end(P1);
  ASSERT_TRUE(eventually([&] {
    return records("INFO: Monitoring paused by the user \u2014 monitor starts again on resume") ==
           1;
  }));

  // The revocation's shutdown ends the waiting supervisor, so a sign-in can start both again.
  revoke();
  host_.end(S1);
  sleeper_.allow(60);
  ASSERT_TRUE(eventually([&] { return !PROCESSES_RUNNING.load(); }));
  EXPECT_EQ(records("INFO: Shutdown in progress \u2014 monitor will not restart"), 1);
  clear_revoked_flag();
  host_.plan("corvane-monitor", {0, "", true, {}, {}});
  host_.plan("corvane-sync", {});
  start_companion_processes_if_needed();
  EXPECT_FALSE(monitor_pause_held());
  EXPECT_TRUE(eventually([&] { return MONITOR_PID.load() == P1 + 1; }));
  ASSERT_TRUE(sleeper_.wait_for_arrivals(60, 2));
  EXPECT_EQ(host_.stdin_of(P1 + 1), "");
  expected_sync_ends_ = 2;
}

// revoked exists from the start: the monitor ends at once and its supervisor returns, while the
// sync supervisor keeps polling its child S1.
TEST_F(BothSupervisors, ARecoveryWhileTheOldSyncSupervisorSleepsLeavesOneSyncChild) {
  // The monitor ends on its own while `revoked` exists: its supervisor returns, the sync
  // supervisor still watches its live child.
  revoke();
  host_.plan("corvane-monitor", {});
  host_.plan("corvane-sync", {});
  start_companion_processes(app());
  ASSERT_TRUE(eventually([&] { return !PROCESSES_RUNNING.load(); }));
  ASSERT_TRUE(sleeper_.wait_for_arrivals(60, 1));
  const std::int32_t old_sync = S1;
  EXPECT_EQ(SYNC_PID.load(), old_sync);

  clear_revoked_flag();
  host_.plan("corvane-monitor", {0, "", true, {}, {}});
  host_.plan("corvane-sync", {});
  // Recovery starts a second sync supervisor and sends the old child SIGTERM; both supervisors now
  // wait at the 60-second gate, which makes two arrivals.
  start_companion_processes_if_needed();
  ASSERT_TRUE(sleeper_.wait_for_arrivals(60, 2));
  EXPECT_EQ(host_.count("signal " + std::to_string(old_sync) + " 15"), 1);
  // Both wake: the old supervisor retires, the new one goes on watching its own child.
  sleeper_.allow(60, 2);
  ASSERT_TRUE(eventually([&] { return host_.count("reap " + std::to_string(old_sync)) == 1; }));
  ASSERT_TRUE(sleeper_.wait_for_arrivals(60, 3));
  EXPECT_EQ(host_.live("corvane-sync").size(), 1u);
  EXPECT_EQ(host_.count("start corvane-sync"), 2);
  EXPECT_NE(SYNC_PID.load(), old_sync);
  EXPECT_NE(SYNC_PID.load(), 0);
  // The retired supervisor logs no "will not restart" line, so it is counted here for the
  // destructor's wait.
  sync_retirements_ = 1;
  expected_sync_ends_ = 2;
}

// The sync child stays live; two plans let it be started a second time after the kill.
TEST_F(BothSupervisors, AHungSyncCompanionIsKilledAndRestartedTenSecondsLater) {
  host_.plan("corvane-monitor", {0, "", true, {}, {}});
  host_.plan("corvane-sync", {});
  host_.plan("corvane-sync", {});
  start_companion_processes(app());
  ASSERT_TRUE(sleeper_.wait_for_arrivals(60, 1));
  // A first poll with a fresh heartbeat, then one 200 seconds old.
  home_.write_data_file("sync.heartbeat", "1");
  const timespec fresh[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(clock_.now_utc() / 1'000'000 + 60), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, home_.data_file("sync.heartbeat").c_str(), fresh, 0), 0);
  sleeper_.allow(60);
  ASSERT_TRUE(sleeper_.wait_for_arrivals(60, 2));
  EXPECT_EQ(host_.count("signal " + std::to_string(S1) + " 9"), 0);
  // This mtime is 200 s old when the next poll runs, past the 120-second limit, so that poll
  // counts the child as hung.
  const timespec old[2] = {{0, UTIME_OMIT},
                           {static_cast<time_t>(clock_.now_utc() / 1'000'000 + 60 - 200), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, home_.data_file("sync.heartbeat").c_str(), old, 0), 0);
  sleeper_.allow(60);
  // The hung child gets SIGKILL to its pid alone, not its group, is reaped, and is started again
  // after one 10-second delay.
  ASSERT_TRUE(eventually([&] { return host_.count("start corvane-sync") == 2; }));
  EXPECT_EQ(records("WARNING: Sync manager (PID " + std::to_string(S1) + ") is hung - killing"), 1);
  EXPECT_EQ(host_.count("signal " + std::to_string(S1) + " 9"), 1);
  EXPECT_EQ(host_.count("signal -" + std::to_string(S1) + " 9"), 0);
  EXPECT_EQ(host_.count("reap " + std::to_string(S1)), 1);
  EXPECT_EQ(records("WARNING: Sync manager restart in 10s"), 1);
  const auto sleeps = sleeper_.sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 10.0), 1);
}

// An AppState lock held while an exception passes through leaves the mutex poisoned, so the
// handler fails on the monitor's first status line; PROCESSES_RUNNING must still end up cleared.
TEST_F(BothSupervisors, APanicInTheMessageHandlerStillClearsProcessesRunning) {
  // A poisoned AppState: the first status line panics the monitor supervisor's thread.
  std::thread([&] {
    try {
      auto guard = state_->lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }).join();
  ASSERT_TRUE(state_->is_poisoned());
  host_.plan("corvane-monitor", {0,
                                 R"({"type": "status", "data": {"is_monitoring": true}})"
                                 "\n",
                                 true,
                                 {},
                                 {}});
  host_.plan("corvane-sync", {});
  start_companion_processes(app());
  EXPECT_TRUE(eventually([&] { return !PROCESSES_RUNNING.load(); }));
  // MONITOR_PID still holds the first monitor's pid after the failure.
  EXPECT_EQ(MONITOR_PID.load(), P1);
  ASSERT_TRUE(sleeper_.wait_for_arrivals(60, 1));
  // The stop path of the real panic hook ends what is left.
  shutdown_children();
}

#endif  // CORVANE_TEST_HOOKS

}  // namespace
}  // namespace corvane_lib
