// Black-box tests of the desktop application's self-update: a copy of the built `corvane` in a
// marked install root of a temp directory, with fake companions beside it, its own HOME,
// XDG_RUNTIME_DIR and headless state directory, aimed at a loopback release service that serves
// the manifest and a package signed at test time. What it did is read from its log, tray.json,
// events.jsonl, the companions' records and the install root itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "shell/framework/unix_socket.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/fake_tools.h"
#include "tests/support/polling.h"
#include "tests/support/process_driver.h"
#include "tests/support/release_fixtures.h"
#include "tests/support/temp_home.h"

namespace corvane_test {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kCheckPath = "/api/v1/release/check";
constexpr const char* kItemLabel = "\u2B06  Update to v";

std::string arch() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

// A fake companion: records its start (with `tag`, telling the releases apart) and SIGTERM in
// `log`, drains its standard input and runs until it is told to stop.
std::string update_fake_companion(const fs::path& log, const std::string& tag) {
  return "#!/bin/sh\n"
         "L='" +
         log.string() +
         "'\n"
         "echo \"start $$ " +
         tag +
         "\" >> \"$L\"\n"
         "trap 'echo \"TERM $$\" >> \"$L\"; exit 0' TERM\n"
         "(trap '' TERM; exec cat > /dev/null) &\n"
         "while :; do sleep 1000 & wait $!; done\n";
}

// What an install root holds: every entry's relative name, kind and content, and the root's own
// inode, so that "left as it was" means the same directory with the same bytes.
struct RootSnapshot {
  ino_t inode = 0;
  std::map<std::string, std::string> entries;
  bool operator==(const RootSnapshot&) const = default;
};

RootSnapshot snapshot(const fs::path& root) {
  RootSnapshot out;
  struct stat st {};
  if (::lstat(root.c_str(), &st) == 0) out.inode = st.st_ino;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(e.path(), root).string();
    out.entries[name] = e.is_symlink()     ? "link " + fs::read_symlink(e.path()).string()
                        : e.is_directory() ? std::string("dir")
                                           : "file " + read_text(e.path());
  }
  return out;
}

class ShellUpdate : public ::testing::Test {
 protected:
  ShellUpdate() : root_(home_.path() / "opt" / "corvane"), ui_(home_.path() / "ui") {
    fs::create_directories(home_.path() / "run");
    ::chmod((home_.path() / "run").c_str(), 0700);
    fs::create_directories(root_);
    fs::copy_file(bin("corvane"), root_ / "corvane");
    std::ofstream(root_ / ".corvane-install") << "";
    std::ofstream(root_ / "VERSION") << "2.9.7";
    for (const std::string name : {"corvane-monitor", "corvane-sync"}) {
      std::ofstream(root_ / name) << update_fake_companion(record(name), "old");
      fs::permissions(root_ / name, fs::perms(0755));
    }
    tools_.add("xdg-open", "exit 0\n");
    tools_.add("ioreg",
               "printf '  \"IOPlatformUUID\" = \"11112222-AAAA-BBBB-CCCC-333344445555\"\\n'\n");
  }
  ~ShellUpdate() override {
    app_.reset();
    // Companions a failing test left behind, with whatever runs in their groups.
    for (const std::string name : {"corvane-monitor", "corvane-sync"}) {
      for (pid_t pid : starts(name)) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
      }
    }
  }

  fs::path record(const std::string& name) const { return home_.path() / (name + ".log"); }
  fs::path flag() const { return home_.data_file("update_pending.json"); }
  void write_flag(const std::string& version) const {
    // As the sync companion leaves it: written beside and renamed in.
    const fs::path temp = home_.data_dir() / ".update_pending.json.tmp";
    fs::create_directories(home_.data_dir());
    std::ofstream(temp) << R"({"version": ")" << version << R"(", "notes": "faster"})";
    fs::rename(temp, flag());
  }

  Environment environment() const {
    Environment env = child_environment(home_.path(), tools_.bin_dir());
    env["CORVANE_UI_DIR"] = ui_.string();
    env["CORVANE_LOG"] = "info";
    env["XDG_RUNTIME_DIR"] = (home_.path() / "run").string();
    env["CORVANE_TEST_RELEASE_ORIGIN"] = service_.origin();
    env["CORVANE_TEST_UPDATE_PUBKEY"] = signer_.pubkey_setting();
    return env;
  }
  ChildProcess& start() {
    app_.emplace(ProcessSpec{{(root_ / "corvane").string()}, environment()});
    EXPECT_TRUE(wait_for_event("ready", 1, 30)) << app_->stderr_text();
    return *app_;
  }

  // The starts of a companion (pids) with `tag`, or of any tag.
  std::vector<pid_t> starts(const std::string& name, const std::string& tag = "") const {
    std::vector<pid_t> out;
    std::istringstream in(read_text(record(name)));
    std::string word, what;
    pid_t pid = 0;
    while (in >> word >> pid) {
      if (word == "start") {
        in >> what;
        if (tag.empty() || what == tag) out.push_back(pid);
      }
    }
    return out;
  }
  bool got_term(const std::string& name, pid_t pid) const {
    return read_text(record(name)).find("TERM " + std::to_string(pid) + "\n") != std::string::npos;
  }

  std::vector<Value> events() const {
    std::vector<Value> out;
    std::istringstream in(read_text(ui_ / "events.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (auto v = base::json::parse(line)) out.push_back(*v);
    }
    return out;
  }
  int count_events(const std::string& name) const {
    int n = 0;
    for (const Value& e : events()) n += e["event"] == name ? 1 : 0;
    return n;
  }
  bool wait_for_event(const std::string& name, int n = 1, double seconds = 10) const {
    return wait_until([&] { return count_events(name) >= n; }, seconds);
  }

  // The update item's label, or nullopt when the menu has none.
  std::optional<std::string> update_item() const {
    const std::optional<Value> tray = base::json::parse(read_text(ui_ / "tray.json"));
    if (!tray) return std::nullopt;
    for (const Value& item : tray->value("menu", Value::array())) {
      if (item.value("id", "") == "install_update") return item["label"].get<std::string>();
    }
    return std::nullopt;
  }
  bool wait_for_item(const std::optional<std::string>& version) const {
    const std::optional<std::string> want =
        version ? std::optional<std::string>(kItemLabel + *version + " (install & restart)")
                : std::nullopt;
    return wait_until([&] { return update_item() == want; }, 10);
  }

  std::string control(const std::string& line) const {
    const int fd = fw::unix_socket::connect_to(ui_ / "control.sock");
    if (fd < 0) return "(no socket)";
    fw::unix_socket::write_all(fd, line + "\n");
    auto reply = fw::unix_socket::read_line(fd, 1 << 16, 15000);
    ::close(fd);
    return reply.value_or("(no reply)");
  }

  // Release 3.0.0 with `package`, its signature (default: a good one) and its size.
  void serve(const std::string& package, std::optional<std::string> signature = std::nullopt,
             std::optional<std::uint64_t> size = std::nullopt,
             const std::string& version = "3.0.0") {
    const Value manifest{
        {"version", version},
        {"url", service_.url("/pkg")},
        {"signature", signature.value_or(signer_.sign(package, "version:" + version))},
        {"size", size.value_or(package.size())}};
    service_.answer(kCheckPath,
                    {200, base::json::write(manifest, base::json::Layout::kCompact), {}, 0});
    service_.answer("/pkg", {200, package, {{"Content-Type", "application/gzip"}}, 0});
  }

  // What the process `pid` holds open, by target, counted.
  static std::map<std::string, int> descriptors(pid_t pid) {
    std::map<std::string, int> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(e.path(), link_ec);
      if (!link_ec) ++out[target.string()];
    }
    return out;
  }

  TempHome home_;
  FakeTools tools_;
  FakeHttpService service_;
  SodiumSigner signer_;
  fs::path root_;
  fs::path ui_;
  std::optional<ChildProcess> app_;
};

TEST_F(ShellUpdate, AFlagAtStartShowsTheItemAndItsChangesFollow) {
  write_flag("3.0.0");
  ChildProcess& app = start();
  ASSERT_TRUE(wait_for_item("3.0.0")) << read_text(ui_ / "tray.json");
  EXPECT_THAT(app.stderr_text(),
              HasSubstr("INFO: Update flag present at startup, surfacing in tray"));

  write_flag("3.1.0");
  EXPECT_TRUE(wait_for_item("3.1.0")) << read_text(ui_ / "tray.json");
  fs::remove(flag());
  EXPECT_TRUE(wait_for_item(std::nullopt)) << read_text(ui_ / "tray.json");
  // Written in place: read once it is closed.
  std::ofstream(flag()) << R"({"version": "3.2.0"})";
  EXPECT_TRUE(wait_for_item("3.2.0")) << read_text(ui_ / "tray.json");
  // Content that names no text version is no pending update.
  std::ofstream(flag()) << R"({"version": 4})";
  EXPECT_TRUE(wait_for_item(std::nullopt)) << read_text(ui_ / "tray.json");
  EXPECT_EQ(service_.count(kCheckPath), 0u);  // following the flag asks the service nothing

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 143);
}

TEST_F(ShellUpdate, NoReleaseRemovesAStaleFlagWithoutARestart) {
  service_.answer(kCheckPath, {204, "", {}, 0});
  write_flag("3.0.0");
  ChildProcess& app = start();
  ASSERT_TRUE(wait_for_item("3.0.0"));
  EXPECT_EQ(control("click install_update"), "ok");
  ASSERT_TRUE(app.wait_for_stderr(
      "[corvane_lib::update] INFO: Updater returned no update \u2014 flag was stale, removing"));
  EXPECT_TRUE(wait_for_item(std::nullopt));
  EXPECT_FALSE(fs::exists(flag()));

  const auto requests = service_.requests_to(kCheckPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path + "?" + requests[0].query,
            "/api/v1/release/check?current_version=2.9.7&target=linux-" + arch());
  EXPECT_EQ(service_.count("/pkg"), 0u);

  // The item comes back with the next notice.
  write_flag("3.0.0");
  EXPECT_TRUE(wait_for_item("3.0.0"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(count_events("restart"), 0);
  EXPECT_EQ(count_events("ready"), 1);
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 143);
}

TEST_F(ShellUpdate, EveryRefusedPackageLeavesRootAndFlagWithoutARestart) {
  const std::string good = make_release_package("3.0.0");
  SodiumSigner other_key;
  struct Case {
    const char* what;
    std::function<void()> serve_it;
  };
  const Case cases[] = {
      {"tampered byte",
       [&] {
         std::string tampered = good;
         tampered[tampered.size() / 2] ^= 0x01;
         serve(tampered, signer_.sign(good, "version:3.0.0"));
       }},
      {"signed by another key", [&] { serve(good, other_key.sign(good, "version:3.0.0")); }},
      {"an older release relabelled", [&] { serve(good, signer_.sign(good, "version:2.9.5")); }},
      {"shorter than the release's size",
       [&] {
         const std::string half = good.substr(0, good.size() / 2);
         serve(half, signer_.sign(good, "version:3.0.0"), good.size());
       }},
      {"an entry leaving the root",
       [&] {
         serve(make_package(
             {file_entry("corvane", "#!/bin/sh\n", 0755), file_entry("../outside", "x")}));
       }},
      {"a link leaving the root",
       [&] {
         serve(make_package(
             {file_entry("corvane", "#!/bin/sh\n", 0755), link_entry("share", "/etc")}));
       }},
      {"no corvane at the top", [&] { serve(make_package({file_entry("VERSION", "3.0.0")})); }},
  };
  write_flag("3.0.0");
  const std::string flag_text = read_text(flag());
  ChildProcess& app = start();
  ASSERT_TRUE(wait_for_item("3.0.0"));
  const RootSnapshot before = snapshot(root_);
  long failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.serve_it();
    EXPECT_EQ(control("click install_update"), "ok");
    ASSERT_TRUE(wait_until(
        [&] {
          return count_of(app.stderr_text(),
                          "[corvane_lib::update] ERROR: Update install failed: ") > failures;
        },
        30))
        << app.stderr_text();
    ++failures;
    EXPECT_EQ(snapshot(root_), before);
    EXPECT_EQ(read_text(flag()), flag_text);
    // Nothing of the staging directory is left beside the root.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(root_.parent_path())) {
      beside.push_back(e.path().filename().string());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"corvane"});
    EXPECT_EQ(update_item(), kItemLabel + std::string("3.0.0 (install & restart)"));
  }
  EXPECT_FALSE(fs::exists(home_.path() / "opt" / "outside"));
  EXPECT_EQ(count_events("restart"), 0);
  for (const Value& e : events()) EXPECT_NE(e.value("title", ""), "corvane update ready");
  EXPECT_THAT(app.stderr_text(), Not(HasSubstr("installed, awaiting restart")));
  // The companions of this run were never stopped.
  for (const std::string name : {"corvane-monitor", "corvane-sync"}) {
    for (pid_t pid : starts(name)) EXPECT_FALSE(got_term(name, pid)) << name;
  }
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 143);
}

TEST_F(ShellUpdate, AGoodReleaseIsInstalledAndTheSameProcessRunsTheNewProgram) {
  // The new release: the same application built here, its own companions and files.
  std::vector<PackageEntry> entries = {
      file_entry("./corvane", read_text(bin("corvane")), 0755),
      file_entry("./VERSION", "3.0.0"),
      dir_entry("./share"),
      file_entry("./share/notes.txt", "faster"),
  };
  for (const std::string name : {"corvane-monitor", "corvane-sync"}) {
    entries.push_back(file_entry("./" + name, update_fake_companion(record(name), "new"), 0755));
  }
  const std::string package = make_package(entries);
  serve(package);
  write_flag("3.0.0");

  ChildProcess& app = start();
  ASSERT_TRUE(wait_for_item("3.0.0"));
  ASSERT_TRUE(wait_until(
      [&] { return !starts("corvane-monitor").empty() && !starts("corvane-sync").empty(); }, 20));
  const pid_t old_monitor = starts("corvane-monitor", "old").at(0);
  const pid_t old_sync = starts("corvane-sync", "old").at(0);
  // The flag's watch is set up by a task of its own, just after the item showed.
  const std::string inotify = "anon_inode:inotify";
  ASSERT_TRUE(wait_until([&] { return descriptors(app.pid()).count(inotify) > 0; }, 10));
  const std::map<std::string, int> fds_before = descriptors(app.pid());
  struct stat old_root {};
  ASSERT_EQ(::lstat(root_.c_str(), &old_root), 0);

  EXPECT_EQ(control("click install_update"), "ok");
  ASSERT_TRUE(app.wait_for_stderr(
      "[corvane_lib::update] INFO: Update 3.0.0 installed, awaiting restart", 120));
  ASSERT_TRUE(wait_for_event("ready", 2, 60)) << app.stderr_text();

  // The steps in their order, with progress at every MiB of the download.
  const std::string log = app.stderr_text();
  const auto found = log.find("INFO: Update 3.0.0 found, downloading");
  const auto first_progress = log.find("INFO: Update download: ");
  const auto complete = log.find("INFO: Update download complete, installing");
  const auto installed = log.find("INFO: Update 3.0.0 installed, awaiting restart");
  ASSERT_NE(found, std::string::npos) << log;
  EXPECT_LT(found, first_progress);
  EXPECT_LT(first_progress, complete);
  EXPECT_LT(complete, installed);
  EXPECT_EQ(count_of(log, "INFO: Update download: "), static_cast<long>(package.size() >> 20));
  EXPECT_THAT(log, HasSubstr("INFO: Update download: 1"));
  EXPECT_THAT(log, HasSubstr(" / " + std::to_string(package.size()) + " bytes ("));

  // Told, flag gone, old companions stopped before the restart ran the new program.
  std::vector<Value> notifications;
  std::vector<std::string> sequence;
  for (const Value& e : events()) {
    const std::string name = e["event"].get<std::string>();
    // Other notices (the Accessibility probe's) may come in between.
    const bool ours = name == "notification" && e["title"] == "corvane update ready";
    if (ours) notifications.push_back(e);
    if (ours || name == "exit" || name == "restart" || name == "ready") {
      sequence.push_back(name);
    }
  }
  EXPECT_THAT(sequence,
              ::testing::ElementsAre("ready", "notification", "exit", "restart", "ready"));
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0]["title"], "corvane update ready");
  EXPECT_EQ(notifications[0]["body"], "Version 3.0.0 is installed. Restart corvane to apply.");
  EXPECT_FALSE(fs::exists(flag()));
  EXPECT_TRUE(got_term("corvane-monitor", old_monitor));
  EXPECT_TRUE(got_term("corvane-sync", old_sync));

  // The same process now runs the root's new program, which started the new companions.
  EXPECT_EQ(events().back()["pid"], app.pid());
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe"), root_ / "corvane");
  struct stat new_root {};
  ASSERT_EQ(::lstat(root_.c_str(), &new_root), 0);
  EXPECT_NE(new_root.st_ino, old_root.st_ino);
  EXPECT_EQ(read_text(root_ / "VERSION"), "3.0.0");
  EXPECT_EQ(read_text(root_ / "share/notes.txt"), "faster");
  EXPECT_TRUE(fs::exists(root_ / ".corvane-install"));
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(root_.parent_path())) {
    beside.push_back(e.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"corvane"});  // the old tree went with the staging
  EXPECT_TRUE(wait_until(
      [&] {
        return !starts("corvane-monitor", "new").empty() && !starts("corvane-sync", "new").empty();
      },
      20));
  EXPECT_TRUE(wait_for_item(std::nullopt));

  // Nothing of the old image crossed the exec: one lock and as many watches as before.
  const auto held = [](const std::map<std::string, int>& fds, const std::string& what) {
    const auto it = fds.find(what);
    return it == fds.end() ? 0 : it->second;
  };
  const std::string lock = (home_.path() / "run" / "corvane" / "instance.lock").string();
  EXPECT_EQ(held(fds_before, lock), 1);
  EXPECT_GE(held(fds_before, inotify), 1);
  // The new image sets its watch up after it is ready.
  EXPECT_TRUE(wait_until(
      [&] { return held(descriptors(app.pid()), inotify) >= held(fds_before, inotify); }, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::map<std::string, int> fds_after = descriptors(app.pid());
  EXPECT_EQ(held(fds_after, lock), 1);
  EXPECT_EQ(held(fds_after, inotify), held(fds_before, inotify));

  // The new program holds the single-instance lock: a later launch hands over to it.
  ChildProcess second(
      ProcessSpec{{(root_ / "corvane").string(), "corvane://auth?api_key=K&device_id=d&user_id=u"},
                  environment()});
  EXPECT_EQ(second.wait(20), 0);
  EXPECT_TRUE(wait_for_event("second_instance"));
  EXPECT_EQ(count_events("ready"), 2);

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 143);
}

TEST_F(ShellUpdate, ANewProgramThatCannotBeExecutedEndsTheProcessWithOne) {
  // A valid release whose program names an interpreter that does not exist: the exec fails.
  serve(make_package({file_entry("corvane", "#!/nonexistent/interpreter\n", 0755)}));
  write_flag("3.0.0");
  ChildProcess& app = start();
  ASSERT_TRUE(wait_for_item("3.0.0"));
  ASSERT_TRUE(wait_until(
      [&] { return !starts("corvane-monitor").empty() && !starts("corvane-sync").empty(); }, 20));
  EXPECT_EQ(control("click install_update"), "ok");
  EXPECT_EQ(app.wait(60), 1);
  app.wait_for_output_end();
  EXPECT_THAT(app.stderr_text(),
              HasSubstr("ERROR: restart failed: cannot execute " + (root_ / "corvane").string() +
                        ": No such file or directory"));
  // The companions were stopped on the way out.
  EXPECT_TRUE(got_term("corvane-monitor", starts("corvane-monitor").at(0)));
  EXPECT_TRUE(got_term("corvane-sync", starts("corvane-sync").at(0)));
}

}  // namespace
}  // namespace corvane_test
