// Black-box tests of the desktop application's companion supervision: the built `corvane`,
// copied into a temporary application bundle, runs fake companions (scripts that record their
// arguments, process group, session, descriptors, environment and signals) or copies of the real
// ones, with its own HOME, XDG_RUNTIME_DIR and headless state directory. What it did is read from
// the companions' records, its log on standard error and the headless journal events.jsonl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "corvane/store/local_db.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/fake_tools.h"
#include "tests/support/polling.h"
#include "tests/support/process_driver.h"
#include "tests/support/sanitizer.h"
#include "tests/support/temp_home.h"

namespace corvane_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// One start of a fake companion as its record shows it.
struct Start {
  pid_t pid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  std::string args;
  std::map<int, std::string> fds;  // number -> what it points to
  std::string delay_setting;
};

// The common head of every fake: the record of its start, then traps that record the stop
// signals. The tail is the test's.
std::string fake_companion(const fs::path& log, const std::string& tail) {
  return "#!/bin/sh\n"
         "L='" +
         log.string() +
         "'\n"
         "echo \"start $$ $(cut -d' ' -f5,6 /proc/$$/stat) args=$*\" >> \"$L\"\n"
         // The shell's own descriptors: those it was given, and its script (fd 10). Listed by a
         // subshell into a file: in a pipeline, or with a redirection of its own, the shell itself
         // would hold another descriptor while ls reads.
         "(ls -l /proc/$$/fd > \"$L.fd.$$\")\n"
         "sed -n \"s/.* \\([0-9]*\\) -> \\(.*\\)/fd $$ \\1 \\2/p\" \"$L.fd.$$\" >> \"$L\"\n"
         "echo \"env $$ ${CORVANE_SYNC_START_DELAY_MAX-unset}\" >> \"$L\"\n"
         "trap 'echo \"TERM $$\" >> \"$L\"; exit 0' TERM\n"
         "trap 'echo \"HUP $$\" >> \"$L\"; exit 0' HUP\n" +
         tail;
}

// Runs until signalled, with a helper in its group and its standard input copied to LOG.stdin.
const char* kLongLived =
    "cat <&0 >> \"$L.stdin\" &\n"
    "sleep 1000 &\n"
    "echo \"helper $$ $!\" >> \"$L\"\n"
    "wait\n";

class SupervisedBundle {
 public:
  SupervisedBundle() : root_(home_.path() / "T") {
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(root_ / "ui");
    fs::create_directories(macos());
    // A copy, not a link: the application finds its companions from its own file.
    fs::copy_file(bin("corvane"), macos() / "corvane");
    env_ = child_environment(home_.path());
    env_["XDG_RUNTIME_DIR"] = (root_ / "run").string();
    env_["CORVANE_UI_DIR"] = (root_ / "ui").string();
    env_["CORVANE_LOG"] = "info";
  }
  ~SupervisedBundle() {
    app_.reset();
    // Whatever a test left running (a helper outlives a SIGKILL of its companion).
    for (const std::string name : {"corvane-monitor", "corvane-sync"}) {
      std::istringstream in(log_of(name));
      std::string word;
      pid_t pid;
      while (in >> word) {
        if ((word == "start" || word == "helper") && (in >> pid)) {
          if (word == "helper") in >> pid;
          ::kill(pid, SIGKILL);
        }
      }
    }
  }

  fs::path macos() const { return root_ / "B/Contents/MacOS"; }
  fs::path sidecar(const std::string& name) const {
    return root_ / "B/Contents/Resources/sidecars" / name / name;
  }
  fs::path log_path(const std::string& name) const { return root_ / (name + ".log"); }
  std::string log_of(const std::string& name) const { return read_text(log_path(name)); }
  std::string stdin_of(const std::string& name) const {
    return read_text(root_ / (name + ".log.stdin"));
  }

  void fake(const std::string& name, const std::string& tail) {
    fs::create_directories(sidecar(name).parent_path());
    std::ofstream(sidecar(name)) << fake_companion(log_path(name), tail);
    fs::permissions(sidecar(name), fs::perms::owner_all);
  }
  void real(const std::string& name) {
    fs::create_directories(sidecar(name).parent_path());
    fs::copy_file(bin(name), sidecar(name));
  }

  ChildProcess& start() {
    app_.emplace(ProcessSpec{{(macos() / "corvane").string()}, env_});
    return *app_;
  }
  ChildProcess& app() { return *app_; }

  std::vector<Start> starts(const std::string& name) const {
    std::vector<Start> out;
    std::istringstream in(log_of(name));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string kind;
      words >> kind;
      if (kind == "start") {
        Start s;
        words >> s.pid >> s.pgid >> s.sid;
        std::getline(words, s.args);
        s.args = s.args.substr(s.args.find("args=") + 5);
        out.push_back(s);
        continue;
      }
      pid_t pid = 0;
      words >> pid;
      for (Start& s : out) {
        if (s.pid != pid) continue;
        if (kind == "fd") {
          int fd;
          std::string target;
          words >> fd;
          std::getline(words, target);
          s.fds[fd] = target.substr(1);
        } else if (kind == "env") {
          words >> s.delay_setting;
        }
      }
    }
    return out;
  }
  std::vector<pid_t> helpers(const std::string& name) const {
    std::vector<pid_t> out;
    std::istringstream in(log_of(name));
    std::string line;
    while (std::getline(in, line)) {
      pid_t owner, helper;
      if (std::sscanf(line.c_str(), "helper %d %d", &owner, &helper) == 2) out.push_back(helper);
    }
    return out;
  }
  // The helpers that already run `sleep`. The fake's shell logs a helper right after its fork;
  // until the child has exec'd, a signal lands in the shell's trap the child inherited and is
  // lost at the exec, so a test that signals the group waits for this.
  std::size_t helpers_running(const std::string& name) const {
    std::size_t n = 0;
    for (const pid_t helper : helpers(name)) {
      std::ifstream comm("/proc/" + std::to_string(helper) + "/comm");
      std::string command;
      if (std::getline(comm, command) && command == "sleep") ++n;
    }
    return n;
  }
  bool started(const std::string& name, std::size_t n, double seconds) {
    return wait_until(
        [&] {
          return starts(name).size() >= n && count_of(log_of(name), "env ") >= static_cast<long>(n);
        },
        seconds);
  }
  std::vector<base::json::Value> notifications() const {
    std::vector<base::json::Value> out;
    std::istringstream in(read_text(root_ / "ui/events.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
      auto v = base::json::parse(line);
      if (v && (*v)["event"] == "notification") out.push_back(*v);
    }
    return out;
  }

  TempHome home_;
  fs::path root_;
  Environment env_;
  std::optional<ChildProcess> app_;
};

std::string pipe_or_null(const std::string& target) {
  if (target.rfind("pipe:", 0) == 0) return "pipe";
  return target;
}

TEST(ShellSupervision, SpawnSettingsNotificationsAndARestartTenSecondsLater) {
  SupervisedBundle b;
  b.env_["CORVANE_SYNC_START_DELAY_MAX"] = "7";
  const fs::path lines = b.root_ / "monitor-lines";
  std::ofstream(lines)
      << R"({"type": "status", "data": {"is_monitoring": true, "current_app": "", "unsynced_count": 0}})"
         "\n"
      << "WARNING: System Events did not answer\n"
      << R"({"type": "limit_warning", "data": {"rule": "Social", "usage_minutes": 25.6, "limit_minutes": 30, "remaining_minutes": 4.4}})"
         "\n"
      << R"({"type": "limit_exceeded", "data": {"rule": "Video", "usage_minutes": 61.5, "limit_minutes": 60}})"
         "\r\n"
      << R"({"type": "moment", "data": {"id": "m1", "moment_type": "nudge", "title": "Caf\u00e9 break", "message": "<b>Stand</b> up", "priority": 1}})"
         "\n"
      << "\n"
      << R"({"type": "config_warning", "data": {"message": "Sign in to sync"}})";
  b.fake("corvane-monitor", "cat '" + lines.string() + "'\nexit 3\n");
  b.fake("corvane-sync", kLongLived);
  ChildProcess& app = b.start();
  ASSERT_TRUE(b.started("corvane-monitor", 1, 10));
  ASSERT_TRUE(b.started("corvane-sync", 1, 10));
  const auto t0 = std::chrono::steady_clock::now();

  const Start monitor = b.starts("corvane-monitor")[0];
  EXPECT_EQ(monitor.args, "--ipc");
  EXPECT_EQ(monitor.pgid, monitor.pid);
  EXPECT_EQ(monitor.sid, monitor.pid);
  std::map<int, std::string> fds;
  for (const auto& [fd, target] : monitor.fds) fds[fd] = pipe_or_null(target);
  EXPECT_EQ(fds, (std::map<int, std::string>{{0, "pipe"},
                                             {1, "pipe"},
                                             {2, "/dev/null"},
                                             {10, b.sidecar("corvane-monitor").string()}}));
  EXPECT_EQ(monitor.delay_setting, "7");
  const Start sync = b.starts("corvane-sync")[0];
  EXPECT_EQ(sync.args, "");
  EXPECT_EQ(sync.pgid, sync.pid);
  EXPECT_EQ(sync.sid, sync.pid);
  EXPECT_EQ(sync.fds, (std::map<int, std::string>{{0, "/dev/null"},
                                                  {1, "/dev/null"},
                                                  {2, "/dev/null"},
                                                  {10, b.sidecar("corvane-sync").string()}}));
  EXPECT_EQ(sync.delay_setting, "7");

  ASSERT_TRUE(wait_until([&] { return b.notifications().size() >= 4; }, 10));
  const auto notes = b.notifications();
  std::vector<std::pair<std::string, std::string>> shown;
  for (const auto& n : notes) shown.emplace_back(n["title"], n["body"]);
  EXPECT_EQ(std::vector(shown.begin(), shown.begin() + 4),
            (std::vector<std::pair<std::string, std::string>>{
                {"Social: 4 min remaining", "You've used 26 of 30 minutes. Time to wrap up."},
                {"Time Limit Reached", "Video: 62 minutes used"},
                {"Caf\u00e9 break", "<b>Stand</b> up"},
                {"corvane", "Sign in to sync"}}));

  // It ended at once with status 3: the next start comes 10 seconds later.
  ASSERT_TRUE(b.started("corvane-monitor", 2, 20));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(9));
  const std::string err = app.stderr_text();
  EXPECT_THAT(err, HasSubstr("INFO: Companion status: monitoring=true"));
  EXPECT_THAT(err, HasSubstr("INFO: Limit warning: Social (4.4 min remaining)"));
  EXPECT_THAT(err, HasSubstr("INFO: Moment [nudge]: Caf\u00e9 break \u2014 <b>Stand</b> up"));
  EXPECT_THAT(err, HasSubstr("Monitor (PID " + std::to_string(monitor.pid) +
                             ") exited: exit status: 3 - restart in 10s"));
  EXPECT_THAT(
      err,
      HasSubstr("INFO: Using sidecar: \"" +
                (b.macos() / "../Resources/sidecars/corvane-monitor/corvane-monitor").string() +
                "\""));
  EXPECT_THAT(err, HasSubstr("(line: WARNING: System Events did not answer)"));
  EXPECT_EQ(b.starts("corvane-sync").size(), 1u);
}

TEST(ShellSupervision, StopSignalsEndTheApplicationAtOnceWithBothGroupsSignalled) {
  struct Case {
    int sig;
    int status;
  };
  for (const Case c : {Case{SIGTERM, 143}, Case{SIGINT, 130}, Case{SIGHUP, 129}}) {
    SupervisedBundle b;
    b.fake("corvane-monitor", kLongLived);
    b.fake("corvane-sync", kLongLived);
    ChildProcess& app = b.start();
    ASSERT_TRUE(wait_until(
        [&] {
          return b.helpers_running("corvane-monitor") == 1 &&
                 b.helpers_running("corvane-sync") == 1;
        },
        10));
    const auto before = std::chrono::steady_clock::now();
    app.signal(c.sig);
    EXPECT_EQ(app.wait(5), c.status) << c.sig;
    // "At once": no 800 ms grace, no waiting for the companions. ThreadSanitizer runs a handler
    // only once the thread that took the signal is back from its wait: up to a second here.
    const auto at_once = std::chrono::milliseconds(corvane_test::kThreadSanitizer ? 1700 : 700);
    EXPECT_LT(std::chrono::steady_clock::now() - before, at_once) << c.sig;
    for (const std::string name : {"corvane-monitor", "corvane-sync"}) {
      const pid_t pid = b.starts(name)[0].pid;
      EXPECT_TRUE(wait_until(
          [&] { return count_of(b.log_of(name), "TERM " + std::to_string(pid)) >= 1; }, 5))
          << name << " " << c.sig;
      // The helper in the companion's group got the group's SIGTERM too.
      const pid_t helper = b.helpers(name)[0];
      EXPECT_TRUE(wait_until([&] { return process_gone(helper); }, 5)) << name << " " << c.sig;
    }
  }
}

TEST(ShellSupervision, AHungSyncCompanionIsKilledAtThePollAndRestartedTenSecondsLater) {
  SupervisedBundle b;
  b.fake("corvane-monitor", kLongLived);
  // Its heartbeat is 200 seconds old from the start.
  b.fake("corvane-sync",
         "mkdir -p \"$HOME/.corvane\"\n"
         "touch -d '-200 seconds' \"$HOME/.corvane/sync.heartbeat\"\n" +
             std::string(kLongLived));
  ChildProcess& app = b.start();
  ASSERT_TRUE(b.started("corvane-sync", 1, 10));
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t first = b.starts("corvane-sync")[0].pid;
  ASSERT_TRUE(b.started("corvane-sync", 2, 90));
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(elapsed, std::chrono::seconds(69));
  EXPECT_LE(elapsed, std::chrono::seconds(80));
  const std::string err = app.stderr_text();
  EXPECT_THAT(err, HasSubstr("WARNING: Sync manager (PID " + std::to_string(first) +
                             ") is hung - killing"));
  EXPECT_THAT(err, HasSubstr("WARNING: Sync manager restart in 10s"));
  // SIGKILL to the companion alone: no trap ran, its helper lives on.
  EXPECT_TRUE(process_gone(first));
  EXPECT_EQ(count_of(b.log_of("corvane-sync"), "TERM " + std::to_string(first)), 0);
  EXPECT_FALSE(process_gone(b.helpers("corvane-sync")[0]));
  EXPECT_EQ(b.starts("corvane-monitor").size(), 1u);
}

TEST(ShellSupervision, RealCompanionsStopForGoodWhenTheServiceRevokesTheDevice) {
  FakeHttpService service;
  service.answer("/api/v1/sync/checkpoint", ScriptedAnswer{401, "", {}, 0.0});
  FakeTools tools;
  add_desktop_probe_fakes(tools);
  SupervisedBundle b;
  b.env_ = child_environment(b.home_.path(), tools.bin_dir());
  b.env_["XDG_RUNTIME_DIR"] = (b.root_ / "run").string();
  b.env_["CORVANE_UI_DIR"] = (b.root_ / "ui").string();
  b.env_["CORVANE_LOG"] = "info";
  b.env_["CORVANE_SYNC_START_DELAY_MAX"] = "0";
  b.home_.write_data_file("config.json",
                          "{\"server_url\": \"" + service.origin() +
                              "\", \"api_key\": \"key-1\", \"device_id\": \"dev-1\"}");
  b.real("corvane-monitor");
  b.real("corvane-sync");
  ChildProcess& app = b.start();
  ASSERT_TRUE(app.wait_for_stderr("INFO: Companion status: monitoring=true", 20));
  ASSERT_TRUE(service.wait_for_requests("/api/v1/sync/checkpoint", 1, 20));
  // The sync companion's exit is noticed at the 60-second poll.
  ASSERT_TRUE(app.wait_for_stderr("Shutdown in progress \u2014 monitor will not restart", 90));
  const std::string err = app.stderr_text();
  EXPECT_THAT(err, HasSubstr("WARNING: Device was revoked \u2014 sync manager will not restart"));
  EXPECT_TRUE(b.home_.data_file_exists("revoked"));
  // The monitor stopped in order: its loop closed the log of the run.
  corvane::LocalActivityDB db(b.home_.data_file("activity.db"));
  const auto rows = db.get_unsynced_batch();
  db.close();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().event_type, "monitoring_start");
  EXPECT_EQ(rows.back().event_type, "monitoring_end");
  // Nothing restarts.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  const std::string later = app.stderr_text();
  EXPECT_EQ(count_of(later, "Starting monitor"), 1);
  EXPECT_EQ(count_of(later, "Starting sync manager"), 1);
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(5), 143);
}

TEST(ShellSupervision, CompanionsOrphanedBeforeTheyStartStopToo) {
  FakeHttpService service;
  service.answer("/api/v1/sync/checkpoint", ScriptedAnswer{200, "{}", {}, 0.0});
  FakeTools tools;
  add_desktop_probe_fakes(tools);
  SupervisedBundle b;
  b.env_ = child_environment(b.home_.path(), tools.bin_dir());
  b.env_["XDG_RUNTIME_DIR"] = (b.root_ / "run").string();
  b.env_["CORVANE_UI_DIR"] = (b.root_ / "ui").string();
  b.env_["CORVANE_LOG"] = "info";
  b.env_["CORVANE_SYNC_START_DELAY_MAX"] = "0";
  b.home_.write_data_file("config.json",
                          "{\"server_url\": \"" + service.origin() +
                              "\", \"api_key\": \"key-1\", \"device_id\": \"dev-1\"}");
  // Each companion gets going only after the application is gone: by then its parent is init
  // (or a subreaper), and no later look at its parent can see a change.
  for (const std::string name : {"corvane-monitor", "corvane-sync"}) {
    b.fake(name, "sleep 2\nexec '" + bin(name).string() + "' \"$@\"\n");
  }
  ChildProcess& app = b.start();
  ASSERT_TRUE(b.started("corvane-monitor", 1, 20));
  ASSERT_TRUE(b.started("corvane-sync", 1, 20));
  app.signal(SIGKILL);
  app.wait(5);
  const auto killed = std::chrono::steady_clock::now();

  const pid_t monitor = b.starts("corvane-monitor").front().pid;
  const pid_t sync = b.starts("corvane-sync").front().pid;
  EXPECT_TRUE(wait_until([&] { return process_gone(monitor) && process_gone(sync); }, 6.0))
      << "monitor " << (process_gone(monitor) ? "gone" : "running") << ", sync "
      << (process_gone(sync) ? "gone" : "running");
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(6));
}

}  // namespace
}  // namespace corvane_test
