// Black-box tests of corvane, the desktop application: the built program with a temporary home,
// runtime directory and headless UI directory, read through its log, tray.json, events.jsonl and
// the control socket.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "shell/framework/unix_socket.h"
#include "tests/support/polling.h"
#include "tests/support/process_driver.h"
#include "tests/support/temp_home.h"

namespace corvane_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The paths below all sit inside the test's temp home and are handed to the program through
// environment(), so each test starts with an empty UI and runtime directory.
class ShellProcess : public ::testing::Test {
 protected:
  // A copy of the application with no companions beside it: these tests are about the
  // application alone, and a companion started just before a test kills the application would
  // outlive it.
  ShellProcess() {
    std::filesystem::create_directories(program().parent_path());
    std::filesystem::copy_file(bin("corvane"), program());
  }
  std::filesystem::path program() const { return home_.path() / "app" / "corvane"; }
  std::filesystem::path ui() const { return home_.path() / "ui"; }
  std::filesystem::path runtime() const { return home_.path() / "run"; }

  // CORVANE_UI_DIR is where tray.json, events.jsonl and control.sock appear. XDG_RUNTIME_DIR holds
  // the corvane directory, with its instance lock and socket. The info log level makes the startup
  // lines the tests look for appear.
  Environment environment() const {
    Environment env = child_environment(home_.path());
    env["CORVANE_UI_DIR"] = ui().string();
    env["XDG_RUNTIME_DIR"] = runtime().string();
    env["CORVANE_LOG"] = "info";
    return env;
  }
  // The copied program becomes argv[0], and any extra arguments follow it in order.
  std::vector<std::string> argv(std::vector<std::string> extra = {}) const {
    extra.insert(extra.begin(), program().string());
    return extra;
  }
  ChildProcess start(std::vector<std::string> extra = {}) const {
    return ChildProcess(ProcessSpec{argv(std::move(extra)), environment()});
  }

  // Rereads the whole file on each call. A line that does not parse, such as one still being
  // written, is skipped rather than failing the read.
  std::vector<base::json::Value> events() const {
    std::vector<base::json::Value> out;
    std::istringstream in(read_text(ui() / "events.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (auto v = base::json::parse(line)) out.push_back(*v);
    }
    return out;
  }
  int count_events(const std::string& name) const {
    int n = 0;
    for (const auto& e : events()) n += e["event"] == name ? 1 : 0;
    return n;
  }
  // Polls until at least count events of that name exist. It returns false once wait_until gives
  // up, and callers assert on that.
  bool wait_for_event(const std::string& name, int count = 1) const {
    return wait_until([&] { return count_events(name) >= count; });
  }

  // Makes one request per connection: it writes the line and a newline, then reads up to the first
  // newline or the end of the stream, and returns the reply without the newline. A refused connect
  // gives "(no connection)", which is not an answer the tests expect, so a poll just tries again.
  // The address is zeroed and strncpy leaves its last byte untouched, so sun_path stays
  // terminated.
  std::string control(const std::string& line) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (ui() / "control.sock").string();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return "(no connection)";
    }
    const std::string out = line + "\n";
    [[maybe_unused]] ssize_t w = ::write(fd, out.data(), out.size());
    std::string reply;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') reply.push_back(c);
    ::close(fd);
    return reply;
  }

  TempHome home_;
};

TEST_F(ShellProcess, StartsInTheTrayAndRemovesTheRevokedFlag) {
  // The flag is written before the start, so only the starting program can have removed it.
  home_.write_data_file("revoked", "Device revoked by user. Re-connect via Sign In.\n");
  ChildProcess shell = start();
  ASSERT_TRUE(shell.wait_for_stderr("[corvane_lib] INFO: corvane ready"));
  const std::string log = shell.stderr_text();
  // The positions of these lines in the log give their order: starting up, then the tray, then
  // ready.
  const auto starting = log.find("[corvane_lib] INFO: corvane starting up");
  const auto tray = log.find("[corvane_lib::tray] INFO: System tray initialized");
  ASSERT_NE(starting, std::string::npos) << log;
  ASSERT_NE(tray, std::string::npos) << log;
  EXPECT_LT(starting, tray);
  EXPECT_LT(tray, log.find("corvane ready"));
  // The item as setup made it; its title and menu belong to the tray's own tests.
  const std::string item = read_text(ui() / "tray.json");
  // Only the part before "title" is compared exactly.
  EXPECT_EQ(item.substr(0, item.find(R"("title":)")),
            R"({"id":"main","visible":true,"tooltip":"corvane",)")
      << item;
  EXPECT_NE(item.find(R"("icon":{"w":36,"h":36,"template":true},"menu":[{)"), std::string::npos)
      << item;
  EXPECT_FALSE(home_.data_file_exists("revoked"));
  ASSERT_TRUE(wait_for_event("ready"));
  // The last event comes from the child this test started.
  EXPECT_EQ(events().back()["pid"], shell.pid());
  EXPECT_EQ(mode_of(ui()), 0700);
  EXPECT_EQ(mode_of(runtime() / "corvane"), 0700);

  // Nothing but a confirmed quit lets an exit through.
  EXPECT_EQ(control("request-exit 0"), "ok");
  EXPECT_EQ(control("request-exit"), "ok");
  std::vector<bool> prevented;
  for (const auto& e : events()) {
    if (e["event"] == "exit_requested") prevented.push_back(e["prevented"].get<bool>());
  }
  EXPECT_THAT(prevented, ElementsAre(true, true));
  // An unknown item is refused with its name echoed back.
  EXPECT_EQ(control("click nothing"), "error no menu item nothing");
  EXPECT_EQ(count_events("exit"), 0);

  shell.signal(SIGTERM);
  // 143 is 128 plus SIGTERM's 15.
  EXPECT_EQ(shell.wait(), 143);
}

TEST_F(ShellProcess, StopSignalsEndWithStatus128PlusTheSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // Removing the UI directory each round means tray.json's appearance marks this launch's
    // startup, not the last one's. Spawning directly rather than through ChildProcess gives
    // waitpid's raw status, which shows whether the program exited or was killed: the expected
    // statuses are 143, 130 and 129.
    std::filesystem::remove_all(ui());
    std::vector<std::string> args = argv();
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    std::vector<std::string> env;
    for (const auto& [k, v] : environment()) env.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard error goes to /dev/null because nothing in this test reads it.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ui() / "tray.json"); }));
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WIFEXITED is false when the signal's default action ended the process.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig << " killed it instead";
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig) << sig;
  }
}

TEST_F(ShellProcess, RequestRestartRunsTheProgramAgain) {
  ChildProcess shell = start();
  ASSERT_TRUE(wait_for_event("ready"));
  EXPECT_EQ(control("request-restart"), "ok");
  // The restart must lead to a second ready event.
  ASSERT_TRUE(wait_for_event("ready", 2));
  std::vector<std::string> names;
  for (const auto& e : events()) {
    const std::string name = e["event"].get<std::string>();
    // What the companions it starts report may come in between.
    if (name != "tray" && name != "activation_policy" && name != "notification") {
      names.push_back(name);
    }
  }
  // The program stops through the normal exit path and then runs again, with nothing else in
  // between once the companion events are filtered out.
  EXPECT_THAT(names, ElementsAre("ready", "exit_requested", "exit", "restart", "ready"));
  // The same process, the same program, free to take the instance lock again.
  EXPECT_EQ(events().back()["pid"], shell.pid());
  EXPECT_EQ(control("request-exit 0"), "ok");
  shell.signal(SIGTERM);
  EXPECT_EQ(shell.wait(), 143);
}

TEST_F(ShellProcess, ASecondLaunchHandsItsLinkOverWithoutShowingTheKey) {
  // The key may appear only in config.json; the checks below search every output and every other
  // file for it.
  constexpr const char* kKey = "SECRET-KEY-4711";
  ChildProcess first = start();
  ASSERT_TRUE(wait_for_event("ready"));
  // The second launch still removes a revoked flag before it hands over.
  home_.write_data_file("revoked", "Device revoked by user. Re-connect via Sign In.\n");
  // The second launch exits 0 once it has handed the link to the first instance.
  ChildProcess second =
      start({std::string("corvane://auth?api_key=") + kKey + "&device_id=d1&user_id=u1"});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_FALSE(home_.data_file_exists("revoked"));
  ASSERT_TRUE(wait_for_event("second_instance"));
  for (const auto& e : events()) {
    if (e["event"] != "second_instance") continue;
    // The forwarded arguments contain the link without its query, so the key never shows up in
    // events.jsonl.
    EXPECT_EQ(base::json::write(e["args"], base::json::Layout::kCompact),
              "[" + base::json::quote(program().string()) + ",\"corvane://auth\"]");
    EXPECT_TRUE(e["cwd"].is_string());
  }
  EXPECT_EQ(count_events("ready"), 1);  // the second never reached its own setup
  // Waiting for the output to end means the check below sees the second launch's whole standard
  // error.
  second.wait_for_output_end();
  EXPECT_THAT(second.stderr_text(), Not(HasSubstr("corvane starting up")));

  EXPECT_EQ(control("request-exit 0"), "ok");
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 143);
  first.wait_for_output_end();
  for (const std::string& text :
       {first.stderr_text(), first.stdout_text(), second.stderr_text(), second.stdout_text()}) {
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
  }
  // The link was handled: the key belongs in config.json, private to the user, and nowhere else.
  const std::filesystem::path config = home_.data_file("config.json");
  EXPECT_NE(read_text(config).find(kKey), std::string::npos);
  EXPECT_EQ(std::filesystem::status(config).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Every other regular file under the home is searched, including events.jsonl and tray.json.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
    if (!entry.is_regular_file() || entry.path() == config) continue;
    EXPECT_EQ(read_text(entry.path()).find(kKey), std::string::npos) << entry.path();
  }
}

TEST_F(ShellProcess, ASecondLaunchThatNobodyTakesOverEndsWithOne) {
  // An instance that holds the lock but never answers (hung, or still starting for good).
  std::filesystem::create_directories(runtime() / "corvane");
  // The test itself takes the exclusive lock, without blocking, and has no instance socket behind
  // it, so the second launch has nobody to hand over to.
  const int lock =
      ::open((runtime() / "corvane" / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  ChildProcess second = start({"corvane://auth?api_key=K&device_id=d&user_id=u"});
  // The second launch must give up with status 1 within 15 seconds.
  EXPECT_EQ(second.wait(15.0), 1);
  ::close(lock);
  // It touched nothing of the running instance's state.
  EXPECT_FALSE(std::filesystem::exists(ui()));
}

TEST_F(ShellProcess, ASecondLaunchGetsThroughWhileTricklersHoldTheInstanceSocket) {
  ChildProcess first = start();
  ASSERT_TRUE(wait_for_event("ready"));
  // Twenty clients of the same user that send a byte now and then and never end their line.
  std::vector<int> tricklers;
  // Twenty connections to the first instance's socket, each kept open.
  for (int i = 0; i < 20; ++i) {
    const int fd = fw::unix_socket::connect_to(runtime() / "corvane" / "instance.sock");
    ASSERT_GE(fd, 0);
    tricklers.push_back(fd);
  }
  std::atomic<bool> trickling{true};
  // The thread sends one "{" on every connection each second and never a newline. MSG_NOSIGNAL
  // turns a closed peer into an error return instead of a SIGPIPE that would end the test.
  std::thread trickle([&] {
    while (trickling) {
      for (const int fd : tricklers) ::send(fd, "{", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  ChildProcess second = start();
  // The second launch must still finish with 0 within 15 seconds while all twenty connections are
  // held.
  EXPECT_EQ(second.wait(15.0), 0);
  EXPECT_TRUE(wait_for_event("second_instance"));
  // The thread is stopped and joined before the descriptors are closed, so it never sends on a
  // closed or reused descriptor.
  trickling = false;
  trickle.join();
  for (const int fd : tricklers) ::close(fd);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 143);
}

TEST_F(ShellProcess, HeldControlConnectionsAtAnOpenFileLimitOf1024LeaveBothSocketsServing) {
  // The shell lowers the open-file limit to 1024 and then uses exec to replace itself with the
  // program, which is passed as $0. The child's pid is therefore the application's own.
  ChildProcess first(ProcessSpec{
      {"/bin/sh", "-c", "ulimit -n 1024 && exec \"$0\"", program().string()}, environment()});
  ASSERT_TRUE(wait_for_event("ready"));
  std::vector<int> held;
  // 1100 held connections, more than the application's descriptor limit.
  for (int i = 0; i < 1100; ++i) {
    const int fd = fw::unix_socket::connect_to(ui() / "control.sock");
    ASSERT_GE(fd, 0) << "connection " << i;
    held.push_back(fd);
  }
  // Held connections cost the application a bounded number of descriptors.
  int open_files = 0;
  // Counts the entries in /proc/<pid>/fd, the application's open descriptors; a count under 512
  // shows that held connections do not each keep a descriptor.
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(first.pid()) + "/fd")) {
    ++open_files;
  }
  EXPECT_LT(open_files, 512);
  // The instance socket still hands a launch over while the control socket is flooded.
  ChildProcess second = start();
  EXPECT_EQ(second.wait(15.0), 0);
  for (const int fd : held) ::close(fd);
  // Once the held connections are closed, the control socket is polled, with 10 passed as the
  // wait, until "dialog-answer no" is answered "ok".
  EXPECT_TRUE(wait_until([&] { return control("dialog-answer no") == "ok"; }, 10));
  EXPECT_TRUE(wait_for_event("second_instance"));
  // A third launch must also be handed over, which makes the second second_instance event.
  ChildProcess third = start();
  EXPECT_EQ(third.wait(15.0), 0);
  EXPECT_TRUE(wait_for_event("second_instance", 2));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 143);
}

TEST_F(ShellProcess, AStatusItemFaultPanicsWith101AndLeavesARecordTheMonitorDiscards) {
  std::filesystem::create_directories(ui());
  // A fail file that names status_item makes startup fail at that point: exit status 101, a panic
  // message and no ready line.
  std::ofstream(ui() / "fail") << "status_item\n";
  ChildProcess shell = start();
  EXPECT_EQ(shell.wait(), 101);
  shell.wait_for_output_end();
  EXPECT_THAT(shell.stderr_text(), HasSubstr("Vellum panic: panicked at "));
  EXPECT_THAT(shell.stderr_text(), Not(HasSubstr("corvane ready")));
  const std::string record = home_.read_data_file("pending_crash.json").value_or("");
  // The record must name the main thread and the version, and give its location as
  // file:line:column.
  EXPECT_THAT(record, ::testing::MatchesRegex(
                          R"(\{"source":"vellum","error_type":"NativePanic",)"
                          R"("message":"status_item failed","location":"[^"]+:[0-9]+:[0-9]+",)"
                          R"("app_version":"2\.9\.7","thread":"main"\})"));
  EXPECT_EQ(mode_of(home_.data_file("pending_crash.json")), 0600);

  // A monitor started on the same home finds the record and, with telemetry inactive, discards it.
  // Waiting for the "Press Ctrl+C" line first means the file check happens only after the
  // monitor's startup.
  ChildProcess monitor(
      ProcessSpec{{bin("corvane-monitor").string()}, child_environment(home_.path())});
  ASSERT_TRUE(monitor.wait_for_stderr(
      "[corvane.crash_reporting] INFO: Quillmetry inactive, discarding pending native crash"));
  ASSERT_TRUE(monitor.wait_for_stdout("Press Ctrl+C to stop"));
  EXPECT_FALSE(home_.data_file_exists("pending_crash.json"));
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(), 0);
}

}  // namespace
}  // namespace corvane_test
