// Black-box tests of sign-in links, the Accessibility probe and the onboarding window: the built
// `corvane`, copied into a temporary bundle with fake companions beside it, runs with its own
// HOME, XDG_RUNTIME_DIR and headless state directory, and fake `xdg-open` and `tccutil` on PATH
// that record their arguments. What it did is read from config.json, the flags, the fakes'
// records, its log on standard error and the headless journal events.jsonl; links and page
// commands reach it as they would on Linux: as its arguments, as second launches and through
// the headless control socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "tests/support/polling.h"
#include "tests/support/process_driver.h"
#include "tests/support/temp_home.h"

namespace corvane_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kLink = "corvane://auth?api_key=SECRETKEY&device_id=dev-1&user_id=user_1";

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

class Bundle {
 public:
  Bundle() : root_(home_.path() / "T") {
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(root_ / "ui");
    fs::create_directories(root_ / "tools");
    fs::create_directories(macos());
    fs::copy_file(bin("corvane"), macos() / "corvane");
    for (const std::string name : {"corvane-monitor", "corvane-sync"}) {
      const fs::path program = macos() / "../Resources/sidecars" / name / name;
      fs::create_directories(program.parent_path());
      write_script(program, "L='" + log(name).string() +
                                "'\n"
                                "echo \"start $$\" >> \"$L\"\n"
                                "trap 'echo \"stopped $$\" >> \"$L\"; exit 0' TERM HUP\n"
                                "sleep 1000 &\nwait\n");
    }
    for (const std::string tool : {"xdg-open", "tccutil"}) {
      write_script(root_ / "tools" / tool, "echo \"$*\" >> '" + log(tool).string() + "'\n");
    }
    env_ = child_environment(home_.path(), root_ / "tools");
    env_["XDG_RUNTIME_DIR"] = (root_ / "run").string();
    env_["CORVANE_UI_DIR"] = (root_ / "ui").string();
    env_["CORVANE_LOG"] = "info";
  }
  ~Bundle() {
    app_.reset();
    for (const std::string name : {"corvane-monitor", "corvane-sync"}) {
      std::istringstream in(read_text(log(name)));
      std::string word;
      pid_t pid;
      while (in >> word >> pid) ::kill(-pid, SIGKILL);
    }
  }

  fs::path macos() const { return root_ / "B/Contents/MacOS"; }
  fs::path log(const std::string& name) const { return root_ / (name + ".log"); }
  long starts(const std::string& name) const { return count_of(read_text(log(name)), "start "); }
  std::string journal() const { return read_text(root_ / "ui/events.jsonl"); }
  std::vector<base::json::Value> events(const std::string& kind) const {
    std::vector<base::json::Value> out;
    std::istringstream in(journal());
    std::string line;
    while (std::getline(in, line)) {
      auto v = base::json::parse(line);
      if (v && (*v)["event"] == kind) out.push_back(*v);
    }
    return out;
  }

  ChildProcess& start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), (macos() / "corvane").string());
    app_.emplace(ProcessSpec{args, env_});
    EXPECT_TRUE(app_->wait_for_stderr("corvane ready", 20));
    return *app_;
  }
  int run_second(const std::vector<std::string>& args) {
    std::vector<std::string> argv{(macos() / "corvane").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess second(ProcessSpec{argv, env_});
    return second.wait(10);
  }
  std::string control(const std::string& line) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (root_ / "ui/control.sock").string();
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return "(no connection)";
    }
    const std::string out = line + "\n";
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
      ::close(fd);
      return "(write failed)";
    }
    std::string reply;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') reply.push_back(c);
    ::close(fd);
    return reply;
  }
  // Everything the application logged or journaled.
  std::string everything() const { return app_->stderr_text() + journal(); }

  TempHome home_;
  fs::path root_;
  Environment env_;
  std::optional<ChildProcess> app_;
};

const char* kWrittenConfig =
    "{\n"
    "  \"api_key\": \"SECRETKEY\",\n"
    "  \"app_version\": \"2.9.7\",\n"
    "  \"device_id\": \"dev-1\",\n"
    "  \"server_url\": \"https://corvane.app\",\n"
    "  \"user_id\": \"user_1\"\n"
    "}";

TEST(ShellSignIn, StartedWithALinkWritesTheFileAndStartsTheCompanionsOnce) {
  Bundle b;
  b.start({kLink});
  EXPECT_EQ(b.home_.read_data_file("config.json"), kWrittenConfig);
  struct stat st {};
  ASSERT_EQ(::stat(b.home_.data_file("config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(wait_until(
      [&] { return b.starts("corvane-monitor") == 1 && b.starts("corvane-sync") == 1; }, 10));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(b.starts("corvane-monitor"), 1);
  EXPECT_EQ(b.starts("corvane-sync"), 1);
  // Credentials at start: the onboarding window, at the asset origin.
  const auto windows = b.events("window_built");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]["label"], "onboarding");
  EXPECT_EQ(windows[0]["url"], "corvane-app://localhost/onboarding.html");
  EXPECT_EQ(windows[0]["title"], "Welcome to corvane");
  EXPECT_EQ(windows[0]["width"], 480);
  EXPECT_EQ(windows[0]["height"], 778);
  EXPECT_EQ(windows[0]["resizable"], false);
  // Centred, focused, and a transparent title bar without its title, after the keys above.
  std::vector<std::string> keys;
  for (auto it = windows[0].begin(); it != windows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "label", "url", "title", "width", "height",
                                            "resizable", "centered", "focused", "title_bar",
                                            "title_hidden", "t"}));
  EXPECT_EQ(windows[0]["centered"], true);
  EXPECT_EQ(windows[0]["focused"], true);
  EXPECT_EQ(windows[0]["title_bar"], "transparent");
  EXPECT_EQ(windows[0]["title_hidden"], true);
  EXPECT_THAT(b.app_->stderr_text(), HasSubstr("Deep link received: corvane://auth"));
  EXPECT_THAT(b.everything(), Not(HasSubstr("SECRETKEY")));
}

// A link whose credentials cannot be kept (a directory where config.json goes) signs nobody in:
// the user is told so, not only the log; the link's other steps go on as before.
TEST(ShellSignIn, ALinkWhoseConfigCannotBeWrittenIsToldInANotification) {
  Bundle b;
  fs::create_directories(b.home_.data_file("config.json") / "x");
  ChildProcess& app = b.start();
  EXPECT_EQ(b.run_second({kLink}), 0);
  ASSERT_TRUE(wait_until([&] { return !b.events("notification").empty(); }, 10)) << b.journal();
  const auto notes = b.events("notification");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["title"], "Sign-in failed");
  EXPECT_EQ(notes[0]["body"],
            "corvane couldn't save your sign-in, so this device isn't connected. Sign in again "
            "from the menu bar.");
  EXPECT_TRUE(app.wait_for_stderr("Failed to write config: "));
  EXPECT_TRUE(fs::is_directory(b.home_.data_file("config.json")));
  ASSERT_TRUE(wait_until([&] { return b.starts("corvane-monitor") == 1; }, 10));
  EXPECT_THAT(b.everything(), Not(HasSubstr("SECRETKEY")));
}

TEST(ShellSignIn, FirstRunOpensTheSignInOnceThenLinksBringTheWindow) {
  Bundle b;
  ChildProcess& app = b.start();
  EXPECT_EQ(b.home_.read_data_file("signin_prompted"), "1");
  // The tray's sign-in page: the build's origin, with the machine's hardware id (none here) and
  // host name in the query.
  ASSERT_TRUE(wait_until([&] { return !read_text(b.log("xdg-open")).empty(); }, 5));
  const std::string opened = read_text(b.log("xdg-open"));
  EXPECT_EQ(opened.rfind("https://corvane.app/connect-device?hw=&name=", 0), 0u) << opened;
  EXPECT_EQ(count_of(opened, "\n"), 1) << opened;
  EXPECT_TRUE(b.events("window_built").empty());

  // A refused link changes nothing.
  EXPECT_EQ(b.control(R"(deep-link ["corvane://auth?api_key=SECRETKEY&device_id=..&user_id=u"])"),
            "ok");
  ASSERT_TRUE(app.wait_for_stderr("Deep link has an invalid device_id", 5));
  EXPECT_FALSE(b.home_.data_file_exists("config.json"));

  // A link forwarded by a second launch: that launch ends, the link is handled once and the
  // window follows.
  EXPECT_EQ(b.run_second({"--quiet", std::string(kLink) + "#frag"}), 0);
  ASSERT_TRUE(app.wait_for_stderr("Forwarding deep link from second instance: corvane://auth", 10));
  ASSERT_TRUE(wait_until([&] { return b.events("window_built").size() == 1; }, 5));
  EXPECT_EQ(b.home_.read_data_file("config.json"), kWrittenConfig);
  EXPECT_EQ(count_of(app.stderr_text(), "Config written to"), 1);

  // The same link by the plug-in's event: written again, the open window left alone.
  EXPECT_EQ(b.control(std::string("deep-link [\"") + kLink + "\"]"), "ok");
  ASSERT_TRUE(wait_until([&] { return count_of(app.stderr_text(), "Config written to") == 2; }, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(b.events("window_built").size(), 1u);
  EXPECT_EQ(count_of(read_text(b.log("xdg-open")), "connect-device"), 1);
  EXPECT_THAT(b.everything(), Not(HasSubstr("SECRETKEY")));
  EXPECT_THAT(b.everything(), Not(HasSubstr("frag")));
}

TEST(ShellSignIn, ContinueFromTheAssetOriginOnlyAndClosingKeepsTheApplication) {
  Bundle b;
  ChildProcess& app = b.start({kLink});
  ASSERT_EQ(b.events("window_built").size(), 1u);
  EXPECT_EQ(b.control("invoke onboarding https://evil.test onboarding_continue"),
            "error origin not allowed");
  EXPECT_EQ(b.control("invoke onboarding https://evil.test onboarding_quit"),
            "error origin not allowed");
  EXPECT_FALSE(b.home_.data_file_exists("onboarding_complete"));
  const auto refused = b.events("invoke");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0]["allowed"], false);

  EXPECT_EQ(b.control("invoke onboarding corvane-app://localhost onboarding_continue"), "ok null");
  ASSERT_TRUE(wait_until([&] { return b.events("window_closed").size() == 1; }, 5));
  EXPECT_EQ(b.home_.read_data_file("onboarding_complete"), "1");
  EXPECT_TRUE(wait_until(
      [&] {
        return read_text(b.log("xdg-open"))
                   .find(
                       "x-apple.systempreferences:com.apple.preference.security?"
                       "Privacy_Accessibility") != std::string::npos;
      },
      5))
      << read_text(b.log("xdg-open"));
  EXPECT_EQ(b.events("invoke").back()["allowed"], true);
  // The last window went: the application stays in the menu bar.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(::kill(app.pid(), 0), 0);
  EXPECT_TRUE(b.events("exit").empty());

  // Onboarding done: a new sign-in shows no window.
  EXPECT_EQ(b.control(std::string("deep-link [\"") + kLink + "\"]"), "ok");
  ASSERT_TRUE(wait_until([&] { return count_of(app.stderr_text(), "Config written to") == 2; }, 5));
  EXPECT_EQ(b.events("window_built").size(), 1u);
}

TEST(ShellSignIn, QuitFromTheWindowStopsTheCompanionsAndExitsZero) {
  Bundle b;
  ChildProcess& app = b.start({kLink});
  ASSERT_TRUE(wait_until(
      [&] { return b.starts("corvane-monitor") == 1 && b.starts("corvane-sync") == 1; }, 10));
  EXPECT_EQ(b.control("close-window onboarding"), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(::kill(app.pid(), 0), 0);
  app.signal(SIGTERM);
  app.wait(10);

  // The next start shows the window again; Quit ends everything with status 0.
  ChildProcess& again = b.start();
  ASSERT_EQ(b.events("window_built").size(), 2u);
  ASSERT_TRUE(wait_until(
      [&] { return b.starts("corvane-monitor") == 2 && b.starts("corvane-sync") == 2; }, 10));
  b.control("invoke onboarding corvane-app://localhost onboarding_quit");
  EXPECT_EQ(again.wait(10), 0);
  EXPECT_THAT(again.stderr_text(), HasSubstr("User quit from onboarding"));
  // Both companions of each run were stopped.
  for (const std::string name : {"corvane-monitor", "corvane-sync"}) {
    EXPECT_TRUE(wait_until([&] { return count_of(read_text(b.log(name)), "stopped ") == 2; }, 5))
        << name;
  }
  EXPECT_FALSE(b.home_.data_file_exists("onboarding_complete"));
}

TEST(ShellSignIn, TheProbeFileFlippedWhileRunning) {
  Bundle b;
  const fs::path ax = b.root_ / "ax";
  std::ofstream(ax) << "trusted";
  b.env_["CORVANE_TEST_AX_FILE"] = ax.string();
  b.start({kLink});
  EXPECT_TRUE(b.events("notification").empty());
  std::ofstream(ax) << "none";
  ASSERT_TRUE(wait_until([&] { return !b.events("notification").empty(); }, 15));
  EXPECT_EQ(b.events("notification")[0]["title"], "corvane needs Accessibility");
  EXPECT_EQ(read_text(b.log("tccutil")),
            "reset Accessibility com.corvane.app\nreset AppleEvents com.corvane.app\n");
  EXPECT_TRUE(b.home_.data_file_exists("legacy_accessibility_reset"));

  std::ofstream(ax) << "tap-only";
  ASSERT_TRUE(wait_until([&] { return b.events("notification").size() == 2; }, 15));
  EXPECT_EQ(b.events("notification")[1]["title"], "corvane can see your activity now");
  ASSERT_TRUE(wait_until([&] { return b.starts("corvane-monitor") == 2; }, 20));
}

// Second launches carry credentials: only the same user may hand them over. The test opens the
// private instance directory to everyone, so that the peer check alone guards it.
TEST(ShellSignIn, ASecondLaunchOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Bundle b;
  ChildProcess& app = b.start();
  const fs::path dir = b.root_ / "run/corvane";
  const fs::path sock = dir / "instance.sock";
  ASSERT_TRUE(fs::exists(sock));
  for (const fs::path& p : {b.home_.path(), b.root_, b.root_ / "run", dir, sock}) {
    fs::permissions(p, fs::perms::all);
  }
  const std::string message =
      std::string("{\"args\":[\"corvane\",\"") + kLink + "\"],\"cwd\":\"/\"}\n";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(11);
    // The server may close before the message is out: that is the refusal too, not a SIGPIPE.
    (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    char reply[8] = {};
    const ssize_t n = ::read(fd, reply, sizeof(reply));
    ::_exit(n > 0 ? 13 : 0);  // 0: closed unanswered
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(app.wait_for_stderr("refused a second launch from another user", 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(b.home_.data_file_exists("config.json"));
  EXPECT_TRUE(b.events("second_instance").empty());
}

}  // namespace
}  // namespace corvane_test
