// Black-box tests of the desktop application's status item: corvane runs from a temporary
// bundle with fake companions, the headless backend's files are read and its control socket
// clicks the menu. Fake xdg-open and ioreg sit first on PATH.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "corvane/store/local_db.h"
#include "shell/framework/unix_socket.h"
#include "tests/support/fake_tools.h"
#include "tests/support/polling.h"
#include "tests/support/process_driver.h"
#include "tests/support/temp_home.h"

namespace {

using corvane_test::count_of;
using corvane_test::read_text;
using corvane_test::wait_until;

namespace fs = std::filesystem;
using base::json::Value;
using Clock = std::chrono::steady_clock;

void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// A fake companion: records its pid, SIGTERM and (for the monitor) every byte of its standard
// input, prints `lines` (each after the given pause), then waits until it is told to stop.
std::string companion_body(const fs::path& record, const std::string& name,
                           const std::vector<std::pair<double, std::string>>& lines) {
  const std::string dir = record.string();
  std::string body = "D='" + dir + "'\n";
  body += "echo $$ > \"$D/" + name + ".pid\"\n";
  body += "trap 'echo TERM >> \"$D/" + name + ".signals\"; exit 0' TERM\n";
  // The recorder ignores SIGTERM (sent to the whole group) and drains the pipe to its end, so a
  // line written just before the signal is not lost.
  body += "exec 3<&0\n";
  body += "(trap '' TERM; exec cat <&3 >> \"$D/" + name + ".stdin\") &\n";
  for (const auto& [pause, line] : lines) {
    if (pause > 0) body += "sleep " + std::to_string(pause) + "\n";
    body += "printf '%s\\n' '" + line + "'\n";
  }
  body += "while :; do sleep 1000 & wait $!; done\n";
  return body;
}

// How many rows of `event_type` the activity store holds; -1 when it cannot be read.
long event_count(const fs::path& db_path, const std::string& event_type) {
  sqlite3* db = nullptr;
  long n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM activity_log WHERE event_type = ?", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, event_type.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return n;
}

// The monitoring and session rows of the activity store in order, checked for nesting: a
// monitoring run opens and closes once, sessions open and close inside one. The first fault, or
// "" when every row nests; `open` says whether a monitoring run is still open at the end.
std::string nesting_fault(const fs::path& db_path, bool& open) {
  sqlite3* db = nullptr;
  std::vector<std::string> types;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT event_type FROM activity_log WHERE event_type IN "
                           "('monitoring_start', 'monitoring_end', 'session_start', "
                           "'session_end') ORDER BY local_id",
                           -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        types.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  open = false;
  bool session = false;
  for (std::size_t i = 0; i < types.size(); ++i) {
    const std::string& t = types[i];
    const bool ok = t == "monitoring_start" ? !open
                    : t == "monitoring_end" ? open && !session
                    : t == "session_start"  ? open && !session
                                            : open && session;
    if (!ok) return "row " + std::to_string(i) + ": " + t;
    if (t == "monitoring_start" || t == "monitoring_end") open = t == "monitoring_start";
    if (t == "session_start" || t == "session_end") session = t == "session_start";
  }
  return "";
}

class ShellTray : public ::testing::Test {
 protected:
  ShellTray() {
    fs::create_directories(home_.path() / "run");
    ::chmod((home_.path() / "run").c_str(), 0700);
    fs::create_directories(record_);
    fs::create_directories(bundle_ / "MacOS");
    fs::copy_file(corvane_test::bin("corvane"), bundle_ / "MacOS" / "corvane");
    tools_.add("xdg-open", "exit 0\n");
    tools_.add("ioreg",
               "printf '  \"IOPlatformUUID\" = \"11112222-AAAA-BBBB-CCCC-333344445555\"\\n'\n");
  }

  void companions(const std::vector<std::pair<double, std::string>>& monitor_lines) {
    write_script(bundle_ / "Resources/sidecars/corvane-monitor/corvane-monitor",
                 companion_body(record_, "monitor", monitor_lines));
    write_script(bundle_ / "Resources/sidecars/corvane-sync/corvane-sync",
                 companion_body(record_, "sync", {}));
  }

  corvane_test::Environment env() const {
    corvane_test::Environment env = corvane_test::child_environment(home_.path(), tools_.bin_dir());
    env["CORVANE_UI_DIR"] = ui_.string();
    env["CORVANE_LOG"] = "info";
    env["XDG_RUNTIME_DIR"] = (home_.path() / "run").string();
    return env;
  }

  std::unique_ptr<corvane_test::ChildProcess> start() {
    auto child = std::make_unique<corvane_test::ChildProcess>(
        corvane_test::ProcessSpec{{(bundle_ / "MacOS" / "corvane").string()}, env()});
    EXPECT_TRUE(wait_until([&] { return tray().value("visible", false); }, 20)) << "no tray.json";
    return child;
  }

  Value tray() const {
    auto parsed = base::json::parse(read_text(ui_ / "tray.json"));
    return parsed ? *parsed : Value::object();
  }
  Value title() const { return tray().value("title", Value()); }
  std::vector<std::string> menu() const {
    std::vector<std::string> lines;
    const Value t = tray();
    for (const auto& e : t.value("menu", Value::array())) {
      lines.push_back(e.contains("separator")
                          ? "---"
                          : e["id"].get<std::string>() + "|" + e["label"].get<std::string>() +
                                (e["enabled"].get<bool>() ? "|e" : "|-"));
    }
    return lines;
  }
  std::vector<Value> events() const {
    std::vector<Value> out;
    std::ifstream in(ui_ / "events.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (auto v = base::json::parse(line)) out.push_back(*v);
    }
    return out;
  }
  std::string control(const std::string& line) const {
    const int fd = fw::unix_socket::connect_to(ui_ / "control.sock");
    if (fd < 0) return "(no socket)";
    fw::unix_socket::write_all(fd, line + "\n");
    auto reply = fw::unix_socket::read_line(fd, 1 << 16, 15000);
    ::close(fd);
    return reply.value_or("(no reply)");
  }
  std::string recorded(const std::string& file) const { return read_text(record_ / file); }
  std::vector<Value> events_named(const std::string& kind) const {
    std::vector<Value> out;
    for (const Value& e : events()) {
      if (e["event"] == kind) out.push_back(e);
    }
    return out;
  }

  // The built monitor in the bundle, with one cached rule it reports at each loop start and a
  // short check interval, so that a told monitor stops within half a second.
  void real_monitor() {
    {
      corvane::LocalActivityDB db(home_.data_file("activity.db"));
      db.cache_settings(
          Value::object(),
          *base::json::parse(R"([{"name": "Editor time", "patterns": )"
                             R"(["com.example.editor"], "time_limit_minutes": 90}])"));
      db.close();
    }
    home_.write_data_file("config.json", R"({"check_interval_seconds": 0.5})");
    companions({});
    const fs::path monitor = bundle_ / "Resources/sidecars/corvane-monitor/corvane-monitor";
    fs::remove(monitor);
    fs::copy_file(corvane_test::bin("corvane-monitor"), monitor);
    monitor_program_ = fs::canonical(monitor);
    corvane_test::add_desktop_probe_fakes(tools_);
  }
  // How many processes run the bundle's monitor program now. A monitor's own child between its
  // fork and its exec of a tool (the probes run several a pass) still shows the monitor's program:
  // a process whose parent runs that program is such a child, not a second monitor.
  int monitors_running() const {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path() / "exe", ec) != monitor_program_) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // pid (comm) state ppid ...: the name may hold spaces, so read after its last ')'.
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;  // it ended meanwhile
      std::istringstream rest(line.substr(close + 1));
      char state = 0;
      long ppid = 0;
      rest >> state >> ppid;
      if (fs::read_symlink(fs::path("/proc") / std::to_string(ppid) / "exe", ec) ==
          monitor_program_) {
        continue;
      }
      ++n;
    }
    return n;
  }
  long rows(const std::string& event_type) const {
    return event_count(home_.data_file("activity.db"), event_type);
  }
  std::string pause_item() const {
    for (const std::string& line : menu()) {
      if (line.starts_with("toggle_monitoring|")) return line;
    }
    return "(none)";
  }
  bool title_paused() const {
    const Value t = title();
    return t.is_string() &&
           (t.get<std::string>().starts_with("||") || t.get<std::string>().starts_with("  "));
  }

  corvane_test::TempHome home_;
  corvane_test::FakeTools tools_;
  fs::path monitor_program_;
  fs::path bundle_ = home_.path() / "b";
  fs::path record_ = home_.path() / "record";
  fs::path ui_ = home_.path() / "ui";
};

const std::vector<std::string> kTail = {"toggle_monitoring|Pause Monitoring|e",
                                        "---",
                                        "dashboard|Autopsy|e",
                                        "settings|Settings|e",
                                        "devices|Devices|e",
                                        "---",
                                        "quit|Quit corvane|e"};

std::vector<std::string> with_tail(std::vector<std::string> head) {
  head.insert(head.end(), kTail.begin(), kTail.end());
  return head;
}

TEST_F(ShellTray, MenuTitleCountdownPauseAndFilesAtTheNextRebuild) {
  companions(
      {{0, R"({"type": "status", "data": {"is_monitoring": true}})"},
       {1.5,
        R"({"type": "rule_timer", "data": {"active": true, "rule": "YouTube", "remaining_minutes": 12.5}})"},
       {2.5,
        R"({"type": "rule_timer", "data": {"active": true, "rule": "YouTube", "remaining_minutes": 11.9}})"}});
  // Not configured, and a server_url that must never reach the opener.
  home_.write_data_file("config.json", R"({"server_url": "file:///etc"})");
  auto app = start();
  EXPECT_EQ(menu(), with_tail({"header|corvane v2.9.7|-", "sync_status|Sync: waiting...|-", "---",
                               "sign_in|Sign in to connect...|e", "---"}));
  const Value first = tray();
  EXPECT_EQ(first["tooltip"], "corvane");
  EXPECT_EQ(first["visible"], true);
  EXPECT_EQ(first["icon"], (Value{{"w", 36}, {"h", 36}, {"template", true}}));

  // The countdown, set by the timer each second.
  EXPECT_TRUE(wait_until([&] { return title() == "YouTube 12m"; }, 10)) << tray().dump();
  EXPECT_TRUE(wait_until([&] { return title() == "YouTube 11m"; }, 10)) << tray().dump();

  // The sign-in link, on the build's origin in place of the file: URL.
  EXPECT_EQ(control("click sign_in"), "ok");
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string encoded;
  for (const unsigned char c : std::string(host)) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      encoded.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  const std::string sign_in =
      "https://corvane.app/connect-device?hw=11112222-AAAA-BBBB-CCCC-333344445555&name=" + encoded;
  // No credentials and no signin_prompted flag: the first run opened the same page at start, then
  // the click opened it again.
  EXPECT_TRUE(wait_until([&] { return tools_.calls("xdg-open").size() == 2; }, 5));
  EXPECT_EQ(tools_.calls("xdg-open"),
            (std::vector<std::vector<std::string>>{{sign_in}, {sign_in}}));
  EXPECT_EQ(tools_.calls("ioreg"),
            (std::vector<std::vector<std::string>>{{"-rd1", "-c", "IOPlatformExpertDevice"},
                                                   {"-rd1", "-c", "IOPlatformExpertDevice"}}));
  EXPECT_TRUE(app->wait_for_stderr("Opening sign in: " + sign_in));
  EXPECT_TRUE(app->wait_for_stderr("is not an absolute http(s) URL"));

  // Written after the start (which clears `revoked`): seen at the next rebuild once the timer read
  // last_sync on its tenth pass.
  home_.write_data_file("revoked", "Device revoked by user. Re-connect via Sign In.\n");
  home_.write_data_file("capture_health.json", R"({"browser_extension": "stale"})");
  home_.write_data_file("last_sync", std::to_string(::time(nullptr) - 200) + ".5");
  EXPECT_EQ(menu()[3], "sign_in|Sign in to connect...|e");
  ASSERT_TRUE(app->wait_for_stderr("System tray initialized"));
  std::this_thread::sleep_for(std::chrono::seconds(11));

  // Pause: the exact line to the monitor, the other label, the blinking marker.
  EXPECT_EQ(control("click toggle_monitoring"), "ok");
  EXPECT_TRUE(wait_until(
      [&] { return recorded("monitor.stdin") == "{\"type\":\"stop_monitoring\"}\n"; }, 5))
      << recorded("monitor.stdin");
  const std::vector<std::string> paused = menu();
  EXPECT_EQ(paused, (std::vector<std::string>{
                        "header|corvane v2.9.7|-", "sync_status|Synced 3 min ago|-", "---",
                        "fix_browser_extension|\u26A0  Browser extension stopped: reload it|e",
                        "---", "revoked_msg|Device disconnected|-", "sign_in|Reconnect...|e", "---",
                        "toggle_monitoring|Start Monitoring|e", "---", "dashboard|Autopsy|e",
                        "settings|Settings|e", "devices|Devices|e", "---", "quit|Quit corvane|e"}));
  // update_tray sets the plain title; the timer's next pass shows the marker.
  ASSERT_TRUE(wait_until([&] { return title() != "YouTube 11m"; }, 3)) << tray().dump();
  std::set<std::string> titles;
  for (const auto until = Clock::now() + std::chrono::milliseconds(4500); Clock::now() < until;) {
    const Value t = title();
    if (t.is_string()) titles.insert(t.get<std::string>());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(titles, (std::set<std::string>{"|| \u00B7 YouTube 11m", "   \u00B7 YouTube 11m"}));

  EXPECT_EQ(control("click toggle_monitoring"), "ok");
  EXPECT_TRUE(wait_until(
      [&] {
        return recorded("monitor.stdin") ==
               "{\"type\":\"stop_monitoring\"}\n{\"type\":\"start_monitoring\"}\n";
      },
      5))
      << recorded("monitor.stdin");
  EXPECT_EQ(menu()[8], "toggle_monitoring|Pause Monitoring|e");
  EXPECT_TRUE(wait_until([&] { return title() == "YouTube 11m"; }, 5)) << tray().dump();
  EXPECT_TRUE(app->wait_for_stderr("Monitoring paused"));
  EXPECT_TRUE(app->wait_for_stderr("Monitoring started"));
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(15), 143);
}

TEST_F(ShellTray, PagesAndQuitAnsweredNoThenYes) {
  companions({{0, R"({"type": "status", "data": {"is_monitoring": true}})"}});
  home_.write_data_file("config.json", R"({"api_key": "k", "server_url": "https://a.example//"})");
  auto app = start();
  EXPECT_EQ(menu()[3], "toggle_monitoring|Pause Monitoring|e") << "configured: no sign-in item";
  ASSERT_TRUE(app->wait_for_stderr("System tray initialized"));

  for (const char* id : {"devices", "settings", "dashboard"}) {
    EXPECT_EQ(control(std::string("click ") + id), "ok");
  }
  EXPECT_EQ(control("click header"), "error menu item header is disabled");
  // Each page opens on a thread of its own, so in no fixed order.
  EXPECT_TRUE(wait_until([&] { return tools_.calls("xdg-open").size() == 3; }, 5));
  auto opened = tools_.calls("xdg-open");
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::vector<std::string>>{{"https://a.example/autopsy"},
                                                           {"https://a.example/devices"},
                                                           {"https://a.example/settings"}}));
  EXPECT_TRUE(app->wait_for_stderr("Opening devices: https://a.example/devices"));

  // No: nothing happens. The dialog stays open until it is answered.
  const auto count = [&](const char* kind) {
    long n = 0;
    for (const Value& e : events()) n += e["event"] == kind ? 1 : 0;
    return n;
  };
  EXPECT_EQ(control("click quit"), "ok");
  EXPECT_TRUE(wait_until([&] { return count("dialog") == 1; }, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count("dialog_answered"), 0);
  EXPECT_EQ(control("dialog-answer no"), "ok");
  EXPECT_TRUE(wait_until([&] { return count("dialog_answered") == 1; }, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(corvane_test::process_gone(app->pid()));
  EXPECT_EQ(recorded("monitor.stdin"), "");
  EXPECT_EQ(recorded("monitor.signals"), "");

  // Yes: the stop line, SIGTERM to both companions, status 0, not before 1.8 s.
  EXPECT_EQ(control("dialog-answer yes"), "ok");
  const auto clicked = Clock::now();
  EXPECT_EQ(control("click quit"), "ok");
  EXPECT_EQ(app->wait(20), 0);
  const double elapsed = std::chrono::duration<double>(Clock::now() - clicked).count();
  EXPECT_GE(elapsed, 1.8);
  EXPECT_TRUE(wait_until(
      [&] { return recorded("monitor.stdin") == "{\"type\":\"stop_monitoring\"}\n"; }, 5))
      << recorded("monitor.stdin");
  EXPECT_NE(recorded("monitor.signals").find("TERM"), std::string::npos);
  EXPECT_NE(recorded("sync.signals").find("TERM"), std::string::npos);
  const std::string err = app->stderr_text();
  const auto quitting = err.find("Quitting corvane");
  const auto cleanup = err.find("Cleanup complete, exiting");
  EXPECT_NE(quitting, std::string::npos);
  EXPECT_NE(cleanup, std::string::npos);
  EXPECT_LT(quitting, cleanup);
  std::vector<std::string> dialogs;
  for (const Value& e : events()) {
    if (e["event"] == "dialog") {
      EXPECT_EQ(e["title"], "Quit corvane?");
      EXPECT_EQ(e["message"],
                "This will stop focus tracking and data sync. Your productivity insights won't "
                "update until you restart.");
    }
    if (e["event"] == "dialog_answered") dialogs.push_back(e["answer"]);
  }
  EXPECT_EQ(dialogs, (std::vector<std::string>{"no", "yes"}));
}

// A cleaner empties the state directory and someone makes it again: at the next write the
// journal and the control socket come back with tray.json, so the application can still be
// driven, here up to its quit.
TEST_F(ShellTray, TheStateDirectoryRemovedAndMadeAgainComesBackWhole) {
  companions({{0, R"({"type": "status", "data": {"is_monitoring": true}})"}});
  home_.write_data_file("config.json", R"({"api_key": "k"})");
  auto app = start();
  ASSERT_TRUE(app->wait_for_stderr("System tray initialized"));
  for (int round = 1; round <= 2; ++round) {
    fs::remove_all(ui_);
    fs::create_directory(ui_);
    EXPECT_EQ(control("click devices"), "(no socket)");
    // The next write finds the new directory: in the first round the menu the tray timer
    // rebuilds every 30 s, in the second (paused) the blinking title, every second.
    ASSERT_TRUE(wait_until([&] { return control("click devices") == "ok"; }, 45)) << round;
    ASSERT_TRUE(fs::exists(ui_ / "tray.json")) << round;
    EXPECT_EQ(tray()["tooltip"], "corvane") << round;
    EXPECT_TRUE(wait_until([&] { return !events_named("menu_event").empty(); }, 5)) << round;
    EXPECT_EQ(count_of(app->stderr_text(), "UI state restored in " + ui_.string() +
                                               ": events.jsonl reopened, control.sock "
                                               "listening again"),
              round)
        << app->stderr_text();
    if (round == 1) {
      EXPECT_EQ(control("click toggle_monitoring"), "ok");
    }
  }
  EXPECT_EQ(control("dialog-answer yes"), "ok");
  EXPECT_EQ(control("click quit"), "ok");
  EXPECT_EQ(app->wait(20), 0);
  EXPECT_EQ(events_named("dialog_answered").size(), 1u);
  EXPECT_EQ(events_named("exit").size(), 1u);
}

// An opener that stays as long as the browser it started (here 60 s) holds up nothing: not the
// first run's companions, not the menu, the control socket, the page bridge or second launches.
TEST_F(ShellTray, AnOpenerThatStaysHoldsUpNothing) {
  companions({});
  tools_.add("xdg-open", "echo $$ >> \"$FAKE_DIR/opener.pids\"\nexec sleep 60\n");
  struct KillOpeners {
    fs::path pids;
    ~KillOpeners() {
      std::ifstream in(pids);
      for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
    }
  } kill_openers{tools_.dir() / "opener.pids"};
  const auto seconds_since = [](Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
  };

  // First run without credentials: the sign-in page's opener stays, the companions start anyway.
  const auto started = Clock::now();
  auto app = start();
  ASSERT_TRUE(wait_until(
      [&] { return fs::exists(record_ / "monitor.pid") && fs::exists(record_ / "sync.pid"); }, 10));
  EXPECT_LT(seconds_since(started), 2.0);
  ASSERT_TRUE(wait_until([&] { return tools_.calls("xdg-open").size() == 1; }, 5));

  // A page whose opener stays, then the menu, the socket and a second launch, each at once.
  const auto timed = [&](const std::string& line) {
    const auto at = Clock::now();
    EXPECT_EQ(control(line), "ok") << line;
    EXPECT_LT(seconds_since(at), 1.0) << line;
  };
  timed("click dashboard");
  timed("click settings");
  timed("click toggle_monitoring");
  EXPECT_TRUE(wait_until([&] { return recorded("monitor.stdin") != ""; }, 5));
  EXPECT_EQ(recorded("monitor.stdin"), "{\"type\":\"stop_monitoring\"}\n");
  const auto second_at = Clock::now();
  corvane_test::ChildProcess second(corvane_test::ProcessSpec{
      {(bundle_ / "MacOS" / "corvane").string(), "corvane://auth?api_key=k&device_id=d&user_id=u"},
      env()});
  EXPECT_EQ(second.wait(10), 0);
  EXPECT_LT(seconds_since(second_at), 1.0);
  ASSERT_TRUE(wait_until([&] { return !events_named("window_built").empty(); }, 5));

  // The page bridge's opener leaves the answer to the page alone as well.
  const auto at = Clock::now();
  EXPECT_EQ(control(R"(invoke onboarding corvane-app://localhost process|open )"
                    R"({"path":"https://a.example/help"})"),
            "ok null");
  EXPECT_LT(seconds_since(at), 1.0);
  EXPECT_TRUE(wait_until([&] { return tools_.calls("xdg-open").size() == 4; }, 5));
  auto opened = tools_.calls("xdg-open");
  std::sort(opened.begin() + 1, opened.end());
  EXPECT_EQ(opened[0][0].rfind("https://corvane.app/connect-device?hw=", 0), 0u) << opened[0][0];
  EXPECT_EQ(opened[1], std::vector<std::string>{"https://a.example/help"});
  EXPECT_EQ(opened[2], std::vector<std::string>{"https://corvane.app/autopsy"});
  EXPECT_EQ(opened[3], std::vector<std::string>{"https://corvane.app/settings"});
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(15), 143);
}

TEST_F(ShellTray, RealMonitorRuleRowAndAPauseThatHoldsUntilTheResume) {
  // The sync companion caches the service's rules; the monitor reports them at its start.
  {
    corvane::LocalActivityDB db(home_.data_file("activity.db"));
    db.cache_settings(Value::object(),
                      *base::json::parse(R"([{"name": "Editor time", "patterns": )"
                                         R"(["com.example.editor"], "time_limit_minutes": 90}])"));
    db.close();
  }
  companions({});
  const fs::path monitor = bundle_ / "Resources/sidecars/corvane-monitor/corvane-monitor";
  fs::remove(monitor);
  fs::copy_file(corvane_test::bin("corvane-monitor"), monitor);
  corvane_test::add_desktop_probe_fakes(tools_);
  auto app = start();
  const std::string row = "rule_0|Editor time" + std::string(17, ' ');
  ASSERT_TRUE(wait_until(
      [&] {
        const auto m = menu();
        return std::any_of(m.begin(), m.end(),
                           [&](const std::string& l) { return l.starts_with(row); });
      },
      30))
      << tray().dump();
  const auto m = menu();
  const auto it =
      std::find_if(m.begin(), m.end(), [&](const std::string& l) { return l.starts_with(row); });
  EXPECT_TRUE(*it == row + "1h 30m left|-" || *it == row + "1h 29m left|-") << *it;
  EXPECT_EQ(*(it - 1), "rules_header|Rules|-");
  ASSERT_TRUE(app->wait_for_stderr("Companion status: monitoring=true", 20));

  // A pause ends the monitor, and no monitor runs while it holds: `paused` stays, the tray shows
  // the pause.
  const fs::path monitor_program = fs::canonical(monitor);
  const auto monitor_running = [&] {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path() / "exe", ec) == monitor_program) return true;
    }
    return false;
  };
  const fs::path paused_flag = home_.data_file("paused");
  EXPECT_EQ(control("click toggle_monitoring"), "ok");
  ASSERT_TRUE(app->wait_for_stderr("Companion status: monitoring=false", 20));
  ASSERT_TRUE(wait_until([&] { return !monitor_running(); }, 20)) << app->stderr_text();
  EXPECT_TRUE(fs::exists(paused_flag));
  const auto paused = [&] {
    const Value t = title();
    return t.is_string() &&
           (t.get<std::string>().starts_with("||") || t.get<std::string>().starts_with("  "));
  };
  EXPECT_TRUE(wait_until(paused, 5)) << tray().dump();
  for (const auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
    ASSERT_FALSE(monitor_running()) << app->stderr_text();
    ASSERT_TRUE(fs::exists(paused_flag));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(paused()) << tray().dump();
  EXPECT_EQ(count_of(app->stderr_text(), "Monitor started (PID"), 1) << app->stderr_text();
  const std::vector<std::string> menu_paused = menu();
  EXPECT_NE(
      std::find(menu_paused.begin(), menu_paused.end(), "toggle_monitoring|Start Monitoring|e"),
      menu_paused.end());

  // The resume starts a monitor at once, and it records.
  EXPECT_EQ(control("click toggle_monitoring"), "ok");
  EXPECT_TRUE(wait_until(
      [&] {
        return !fs::exists(paused_flag) &&
               event_count(home_.data_file("activity.db"), "monitoring_start") == 2;
      },
      2))
      << app->stderr_text();
  EXPECT_TRUE(monitor_running());
  EXPECT_TRUE(wait_until(
      [&] { return event_count(home_.data_file("activity.db"), "session_start") == 2; }, 20));
  EXPECT_TRUE(wait_until([&] { return title().is_string() && !paused(); }, 20)) << tray().dump();
  EXPECT_EQ(count_of(app->stderr_text(), "cannot send: start_monitoring"), 0);
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(15), 143);
}

// A pause that comes while a monitor starts (the resume just before it started one): that monitor
// first reports that it monitors, then stops as told. Neither report undoes the pause: the item
// reads "Start Monitoring" and resumes, nothing records, `paused` stays. Bursts of picks still
// leave one monitor at a time and well nested rows.
TEST_F(ShellTray, APauseWhileAMonitorStartsHoldsAndTheItemResumes) {
  real_monitor();
  auto app = start();
  ASSERT_TRUE(app->wait_for_stderr("Companion status: monitoring=true", 20));
  EXPECT_EQ(control("click toggle_monitoring"), "ok");
  ASSERT_TRUE(wait_until([&] { return monitors_running() == 0; }, 20)) << app->stderr_text();
  ASSERT_TRUE(app->wait_for_stderr("monitor starts again on resume", 5));

  // Resume and pause, a few milliseconds apart.
  EXPECT_EQ(control("click toggle_monitoring"), "ok");
  EXPECT_EQ(control("click toggle_monitoring"), "ok");
  ASSERT_TRUE(
      wait_until([&] { return count_of(app->stderr_text(), "Monitor started (PID") == 2; }, 10));
  // The monitor it started speaks, stops and ends.
  ASSERT_TRUE(wait_until(
      [&] { return count_of(app->stderr_text(), "Companion status: monitoring=false") == 2; }, 20))
      << app->stderr_text();
  ASSERT_TRUE(wait_until([&] { return monitors_running() == 0; }, 20)) << app->stderr_text();
  const fs::path paused_flag = home_.data_file("paused");
  const long sessions = rows("session_start");
  for (const auto until = Clock::now() + std::chrono::seconds(3); Clock::now() < until;) {
    ASSERT_EQ(pause_item(), "toggle_monitoring|Start Monitoring|e") << app->stderr_text();
    ASSERT_EQ(monitors_running(), 0);
    ASSERT_TRUE(fs::exists(paused_flag));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(title_paused()) << tray().dump();
  EXPECT_EQ(rows("session_start"), sessions);

  // The item resumes: a monitor starts and records.
  const long starts = rows("monitoring_start");
  EXPECT_EQ(control("click toggle_monitoring"), "ok");
  EXPECT_EQ(pause_item(), "toggle_monitoring|Pause Monitoring|e");
  EXPECT_TRUE(wait_until(
      [&] { return rows("monitoring_start") == starts + 1 && !fs::exists(paused_flag); }, 10))
      << app->stderr_text();
  EXPECT_TRUE(wait_until([&] { return rows("session_start") > sessions; }, 20));

  // 200 picks as fast as the socket takes them: one monitor at a time, rows well nested, and
  // once the picks are over the item and what runs agree.
  std::atomic<bool> bursting{true};
  std::atomic<int> most_monitors{0};
  std::thread watcher([&] {
    while (bursting.load()) {
      most_monitors.store(std::max(most_monitors.load(), monitors_running()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_EQ(control("click toggle_monitoring"), "ok") << i;
  bool open = false;
  const auto settled = [&] {
    if (!nesting_fault(home_.data_file("activity.db"), open).empty()) return false;
    if (pause_item() == "toggle_monitoring|Pause Monitoring|e") {
      return monitors_running() == 1 && open && !fs::exists(paused_flag);
    }
    return monitors_running() == 0 && !open && fs::exists(paused_flag) && title_paused();
  };
  EXPECT_TRUE(wait_until(settled, 30))
      << pause_item() << " " << nesting_fault(home_.data_file("activity.db"), open)
      << app->stderr_text();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  bursting.store(false);
  watcher.join();
  EXPECT_EQ(most_monitors.load(), 1);
  EXPECT_TRUE(settled()) << pause_item();
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(15), 143);
}

// A pause while the monitor waits out its restart delay after a crash finds no monitor to tell:
// the application writes `paused` itself, so the sync companion reports the pause; no monitor
// starts while it holds, and the resume's monitor removes the flag at its loop start.
TEST_F(ShellTray, APauseDuringTheRestartDelayWritesPausedItself) {
  real_monitor();
  auto app = start();
  ASSERT_TRUE(app->wait_for_stderr("Companion status: monitoring=true", 20));
  const std::string err = app->stderr_text();
  const std::string started = "Monitor started (PID: ";
  const auto at = err.find(started);
  ASSERT_NE(at, std::string::npos);
  const pid_t monitor = std::stoi(err.substr(at + started.size()));
  ASSERT_EQ(::kill(monitor, SIGKILL), 0);
  ASSERT_TRUE(app->wait_for_stderr(" - restart in 10s", 10));
  const fs::path paused_flag = home_.data_file("paused");
  EXPECT_FALSE(fs::exists(paused_flag));

  EXPECT_EQ(control("click toggle_monitoring"), "ok");
  EXPECT_EQ(read_text(paused_flag), "1");
  EXPECT_EQ(pause_item(), "toggle_monitoring|Start Monitoring|e");
  EXPECT_TRUE(app->wait_for_stderr("cannot send: stop_monitoring"));
  // Past the delay: still no monitor, the flag stays.
  ASSERT_TRUE(app->wait_for_stderr("monitor starts again on resume", 15)) << app->stderr_text();
  for (const auto until = Clock::now() + std::chrono::seconds(2); Clock::now() < until;) {
    ASSERT_EQ(monitors_running(), 0);
    ASSERT_EQ(read_text(paused_flag), "1");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(title_paused()) << tray().dump();
  EXPECT_EQ(count_of(app->stderr_text(), started), 1);

  EXPECT_EQ(control("click toggle_monitoring"), "ok");
  EXPECT_TRUE(
      wait_until([&] { return rows("monitoring_start") == 2 && !fs::exists(paused_flag); }, 10))
      << app->stderr_text();
  EXPECT_EQ(pause_item(), "toggle_monitoring|Pause Monitoring|e");
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(15), 143);
}

}  // namespace
