/*
 * Tests flag reading, flag watching and the install task against temporary homes, real directory
 * watches and a loopback release service. PendingState plays the tray's shared state: its hooks
 * record each read and refresh and notify a condition variable, so tests wait with a five-second
 * timeout rather than guessing how long events take. FlagWatch starts a watch on the flag's
 * default location before each test. The FlagWatchStart tests build their own watch so they can
 * arrange files or hooks first. InstallTask connects a real updater to a fake HTTP service, a
 * signing key and an install root, then checks logs, the flag, the installed program and
 * notifications.
 */
#include "shell/src/update.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "shell/framework/app.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/release_fixtures.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace corvane_lib {
namespace {

using namespace std::chrono_literals;

// The shared state's pending version as the tray keeps it, with what reached it.
class PendingState {
 public:
  // Both hooks capture this, so the PendingState must outlive every watcher given them. The store
  // records each read, even unchanged ones, and returns false when the version equals the kept
  // one, as the header's contract asks.
  UpdateFlagHooks hooks() {
    return {[this](const std::optional<std::string>& version) {
              std::lock_guard<std::mutex> lock(mu_);
              reads_.push_back(version);
              cv_.notify_all();
              // Optional comparison treats two nullopts as equal, so a missing flag with nothing
              // kept is no change.
              if (pending_ == version) return false;
              pending_ = version;
              return true;
            },
            [this] {
              std::lock_guard<std::mutex> lock(mu_);
              ++refreshes_;
              cv_.notify_all();
            }};
  }
  // Seeds the kept version without recording a read.
  void set(std::optional<std::string> v) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = std::move(v);
  }
  std::optional<std::string> pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return pending_;
  }
  int refreshes() {
    std::lock_guard<std::mutex> lock(mu_);
    return refreshes_;
  }
  std::vector<std::optional<std::string>> reads() {
    std::lock_guard<std::mutex> lock(mu_);
    return reads_;
  }
  // Waits until the tray was refreshed `n` times in all (a refresh follows its read).
  bool wait_refreshes(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // wait_for with a predicate returns false on timeout, which makes the caller's ASSERT fail
    // instead of hanging.
    return cv_.wait_for(lock, 5s, [&] { return refreshes_ >= n; });
  }
  // Waits until the flag was read `n` times in all.
  bool wait_reads(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return reads_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> pending_;             // guarded by mu_
  int refreshes_ = 0;                              // guarded by mu_
  std::vector<std::optional<std::string>> reads_;  // guarded by mu_
};

// The expected path is built from TempHome's directory, which update_flag_path is expected to pick
// up as the home.
TEST(UpdateFlagPath, InTheDataDirectoryOfTheHome) {
  corvane_test::TempHome home;
  EXPECT_EQ(update_flag_path(), home.path() / ".corvane" / "update_pending.json");
}

TEST(SetPendingUpdate, FollowsTheFlagAndRefreshesOnlyOnAChange) {
  struct Case {
    const char* what;
    std::optional<std::string> flag;  // file content, nullopt: no file
    std::optional<std::string> before;
    std::optional<std::string> after;
    int refreshes;
  };
  // Each case seeds `before`, writes `flag` if given and expects one refresh exactly when `after`
  // differs from `before`. For example, the truncated "not JSON" text reads as nullopt against a
  // kept 3.0.0, giving one refresh.
  const Case cases[] = {
      {"missing, none kept", std::nullopt, std::nullopt, std::nullopt, 0},
      {"missing, one kept", std::nullopt, "3.0.0", std::nullopt, 1},
      {"not JSON", "{\"version\": \"3.0", "3.0.0", std::nullopt, 1},
      {"numeric version", R"({"version": 3})", "3.0.0", std::nullopt, 1},
      {"no version", R"({"update_available": true})", std::nullopt, std::nullopt, 0},
      {"a list", R"(["3.0.0"])", std::nullopt, std::nullopt, 0},
      {"same version", R"({"version": "3.0.0", "notes": "x"})", "3.0.0", "3.0.0", 0},
      {"new version", R"({"version": "3.1.0"})", "3.0.0", "3.1.0", 1},
      {"first version", R"({"version": "3.0.0"})", std::nullopt, "3.0.0", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh home per case, so the default-path call below reads only this case's file.
    corvane_test::TempHome home;
    if (c.flag) home.write_data_file("update_pending.json", *c.flag);
    PendingState state;
    state.set(c.before);
    // Uses the default flag path, resolved against this case's home.
    set_pending_update(state.hooks());
    EXPECT_EQ(state.pending(), c.after);
    EXPECT_EQ(state.refreshes(), c.refreshes);
  }
}

class FlagWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    flag_ = home_.data_file("update_pending.json");
    // The watch is running before the test body starts, and the flag does not exist yet, so no
    // start-up read happens.
    watcher_ = watch_for_update_flag(state_.hooks(), flag_);
    ASSERT_NE(watcher_, nullptr);
  }
  corvane_test::TempHome home_;
  corvane_test::LogCapture logs_;
  PendingState state_;
  std::filesystem::path flag_;
  // Declared last, so it is destroyed first: before state_, whose hooks its callbacks call, and
  // before home_, whose directory it watches.
  std::unique_ptr<fw::DirectoryWatcher> watcher_;
};

TEST_F(FlagWatch, AtomicRenameAndDeleteAreActedOnOtherNamesIgnored) {
  EXPECT_TRUE(std::filesystem::is_directory(home_.data_dir()));
  // Files with other names in the same directory must cause no read; the read count below checks
  // this.
  base::write_file_atomic(home_.data_dir() / "sync.heartbeat", "1.5");
  base::write_file_atomic(home_.data_dir() / "last_sync", "1.5");
  // An atomic write renames the file in, which the watcher reports as a create.
  base::write_file_atomic(flag_, R"({"version": "3.0.0"})");
  ASSERT_TRUE(state_.wait_refreshes(1));
  EXPECT_EQ(state_.pending(), "3.0.0");

  // Rewritten with the same version, as each checkpoint carrying the notice does: no refresh.
  base::write_file_atomic(flag_, R"({"version": "3.0.0"})");
  // A second read of the same version leaves the refresh count at one.
  ASSERT_TRUE(state_.wait_reads(2));
  EXPECT_EQ(state_.refreshes(), 1);

  base::remove_file(flag_);
  ASSERT_TRUE(state_.wait_refreshes(2));
  EXPECT_EQ(state_.pending(), std::nullopt);
  // Gives any late events time to arrive, so the count of three reads is final.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(state_.reads().size(), 3u);  // the other files were never a reason to read
  // Each of the two atomic writes logs one create.
  EXPECT_EQ(logs_.count("Update flag Create(moved-in), surfacing in tray"), 2);
  EXPECT_EQ(logs_.count("Update flag Remove(deleted-or-moved-out), surfacing in tray"), 1);
}

TEST_F(FlagWatch, AnInPlaceWriteIsReadOnceWhenClosed) {
  // A plain in-place write with no rename, so only the close should trigger a read.
  const int fd = ::open(flag_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "{\"version\": ", 12), 12);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::write(fd, "\"3.2.0\"}", 8), 8);
  std::this_thread::sleep_for(100ms);
  // Even with pauses between the two partial writes, nothing has been read yet.
  EXPECT_TRUE(state_.reads().empty());  // nothing read while the file was being written
  ::close(fd);
  ASSERT_TRUE(state_.wait_refreshes(1));
  std::this_thread::sleep_for(100ms);
  // Exactly one read, made after the close and holding the full version.
  EXPECT_EQ(state_.reads(), (std::vector<std::optional<std::string>>{"3.2.0"}));
  EXPECT_EQ(state_.refreshes(), 1);
  EXPECT_EQ(logs_.count("Update flag Modify(close-write), surfacing in tray"), 1);
}

TEST_F(FlagWatch, ARemovedDataDirectoryIsWatchedAgainWhenItComesBack) {
  base::write_file_atomic(flag_, R"({"version": "3.0.0"})");
  ASSERT_TRUE(state_.wait_refreshes(1));
  // The data directory goes, and with it the notice; it comes back with a new notice already in
  // it, and later ones are followed as before.
  std::filesystem::remove_all(home_.data_dir());
  ASSERT_TRUE(state_.wait_refreshes(2));
  EXPECT_EQ(state_.pending(), std::nullopt);
  const std::filesystem::path staging = home_.path() / "staging";
  std::filesystem::create_directories(staging);
  // The new directory is filled elsewhere and renamed into place, so its flag exists before any
  // new watch begins. Only the read on re-watch can see it.
  base::write_file_atomic(staging / "update_pending.json", R"({"version": "3.1.0"})");
  std::filesystem::rename(staging, home_.data_dir());
  ASSERT_TRUE(state_.wait_refreshes(3));
  EXPECT_EQ(state_.pending(), "3.1.0");
  // Later writes are followed again through the resumed watch.
  base::write_file_atomic(flag_, R"({"version": "3.2.0"})");
  ASSERT_TRUE(state_.wait_refreshes(4));
  EXPECT_EQ(state_.pending(), "3.2.0");
  // The two halves of the error message are counted separately, around the quoted directory.
  EXPECT_EQ(logs_.count("Watch event error: the watched directory "), 1);
  EXPECT_EQ(logs_.count("went away; watching for it to come back"), 1);
  EXPECT_EQ(
      logs_.count("INFO: Watching " + base::json::quote(home_.data_dir().string()) + " again"), 1);
}

TEST(FlagWatchStart, AFlagPresentAtStartIsShownBeforeAnyEvent) {
  corvane_test::TempHome home;
  corvane_test::LogCapture logs;
  home.write_data_file("update_pending.json", R"({"version": "3.0.0"})");
  PendingState state;
  auto watcher = watch_for_update_flag(state.hooks());
  EXPECT_NE(watcher, nullptr);
  // Checked without waiting: the start-up read ran on this thread before watch_for_update_flag
  // returned.
  EXPECT_EQ(state.pending(), "3.0.0");  // before watch_for_update_flag returned
  EXPECT_EQ(state.refreshes(), 1);
  EXPECT_EQ(logs.count("Update flag present at startup, surfacing in tray"), 1);
}

TEST(FlagWatchStart, ANoticeWrittenRightAfterTheStartUpReadIsFollowed) {
  corvane_test::TempHome home;
  home.write_data_file("update_pending.json", R"({"version": "3.0.0"})");
  const std::filesystem::path flag = home.data_file("update_pending.json");
  PendingState state;
  UpdateFlagHooks hooks = state.hooks();
  bool first = true;
  // The sync companion replaces the flag the moment the start-up read has taken it.
  UpdateFlagHooks replacing{
      [&, store = hooks.store_pending_update](const std::optional<std::string>& v) {
        const bool changed = store(v);
        // std::exchange returns true once and leaves first false, so only one replacement is
        // written.
        if (std::exchange(first, false)) {
          base::write_file_atomic(flag, R"({"version": "3.1.0"})");
        }
        return changed;
      },
      hooks.update_tray};
  auto watcher = watch_for_update_flag(replacing, flag);
  ASSERT_NE(watcher, nullptr);
  // Two refreshes: the start-up 3.0.0, then 3.1.0 from the watcher's event for the replacement.
  ASSERT_TRUE(state.wait_refreshes(2));
  EXPECT_EQ(state.pending(), "3.1.0");
}

TEST(FlagWatchStart, NoWatchWhereTheDataDirectoryCannotBe) {
  corvane_test::TempHome home;
  corvane_test::LogCapture logs;
  // A regular file where a directory is needed makes create_directories fail.
  base::write_file_atomic(home.path() / "blocker", "a file");
  PendingState state;
  const std::filesystem::path dir = home.path() / "blocker" / ".corvane";
  EXPECT_EQ(watch_for_update_flag(state.hooks(), dir / "update_pending.json"), nullptr);
  EXPECT_EQ(logs.count("Failed to create watch dir \"" + dir.string() + "\": "), 1);
  // The function returns before its start-up read, so the hooks never ran.
  EXPECT_TRUE(state.reads().empty());
}

TEST(FlagWatchStart, LostEventsAreReportedAndTheFlagReadAgain) {
  corvane_test::TempHome home;
  corvane_test::LogCapture logs;
  // The flag does not exist yet, so watch_for_update_flag makes no start-up read on this thread.
  // Such a read would block on the gate this thread holds.
  const std::filesystem::path flag = home.data_file("update_pending.json");
  PendingState state;
  // The first read blocks the watcher's thread while the kernel's queue overflows.
  std::mutex gate;
  // The test thread holds the gate, so the watcher's first store waits here and its thread handles
  // no more events.
  std::unique_lock<std::mutex> closed(gate);
  UpdateFlagHooks hooks = state.hooks();
  UpdateFlagHooks blocking{
      [&, store = hooks.store_pending_update](const std::optional<std::string>& v) {
        std::lock_guard<std::mutex> wait(gate);
        return store(v);
      },
      hooks.update_tray};
  auto watcher = watch_for_update_flag(blocking, flag);
  ASSERT_NE(watcher, nullptr);
  base::write_file_atomic(flag, R"({"version": "3.0.0"})");
  // Lets the watcher receive the first event and block on the gate before the flood starts.
  std::this_thread::sleep_for(200ms);
  const std::filesystem::path other = home.data_dir() / "other";
  // Each pass removes and recreates a file with another name. The watcher ignores those names, but
  // they still fill the kernel's queue.
  for (int i = 0; i < 9000; ++i) {  // two events each: more than the queue's 16384
    base::remove_file(other);
    std::ofstream(other) << "";
  }
  // Written after the overflow, so its own event may be lost; the lost-events read must find
  // 3.1.0.
  base::write_file_atomic(flag, R"({"version": "3.1.0"})");
  closed.unlock();
  // Two reads: the blocked first one, then at least one after the gate opens.
  ASSERT_TRUE(state.wait_reads(2));
  std::this_thread::sleep_for(200ms);
  // At least one report, since the overflow may be reported more than once.
  EXPECT_GE(logs.count("Watch event error: "), 1);
  EXPECT_EQ(state.pending(), "3.1.0");
}

TEST(DownloadProgress, ALineAtEachMebibyteReachedOrCrossed) {
  constexpr std::uint64_t kMiB = 1u << 20;
  struct Case {
    const char* what;
    std::vector<std::size_t> chunks;
    std::optional<std::uint64_t> total;
    std::vector<std::string> lines;
  };
  // 48 chunks of 65536 bytes make 3145728 bytes; every sixteenth chunk ends exactly on a MiB
  // boundary.
  const std::vector<std::size_t> even(48, 64 * 1024);  // 3 MiB
  // For the irregular case: 700000 gives no line, since 700000 is not below 700000, and the zero
  // chunk gives none either. 1400000 gives 351424 < 700000, so a line at 44%. 2100000 crosses
  // 2097152, giving 66%. 3145728 lands exactly on a boundary, giving 100%.
  const Case cases[] = {
      {"3 MiB in 64 KiB chunks",
       even,
       3 * kMiB,
       {"Update download: 1048576 / 3145728 bytes (33%)",
        "Update download: 2097152 / 3145728 bytes (66%)",
        "Update download: 3145728 / 3145728 bytes (100%)"}},
      {"irregular chunks, one ending on a boundary",
       {700000, 0, 700000, 700000, 1045728},
       3 * kMiB,
       {"Update download: 1400000 / 3145728 bytes (44%)",
        "Update download: 2100000 / 3145728 bytes (66%)",
        "Update download: 3145728 / 3145728 bytes (100%)"}},
      {"one chunk crossing two boundaries gives one line",
       {100, 2 * kMiB + 100},
       4 * kMiB,
       {"Update download: 2097352 / 4194304 bytes (50%)"}},
      {"unknown total", even, std::nullopt, {}},
      {"zero total", even, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DownloadProgress progress;
    std::vector<std::string> lines;
    for (std::size_t chunk : c.chunks) {
      if (auto line = progress.on_chunk(chunk, c.total)) lines.push_back(*line);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

// The install task against the real updater: a loopback release service, a key made here and
// a marked install root in a temp directory.
class InstallTask : public ::testing::Test {
 protected:
  static constexpr const char* kCheck = "/api/v1/release/check";

  // Builds an install root with a marker file and an old executable script, and writes a flag
  // announcing 3.0.0.
  void SetUp() override {
    root_ = home_.path() / "app";
    std::filesystem::create_directories(root_);
    base::write_file_atomic(root_ / ".corvane-install", "");
    base::write_file_atomic(root_ / "corvane", "#!/bin/sh\necho old\n");
    std::filesystem::permissions(root_ / "corvane", std::filesystem::perms(0755));
    home_.write_data_file("update_pending.json", R"({"version": "3.0.0"})");
    hooks_.flag = home_.data_file("update_pending.json");
    // A new updater per call, so each case's service answers and each replaced hook take effect.
    // The current version 2.9.7 is below the served 3.0.0.
    hooks_.obtain_updater = [this] {
      fw::UpdaterSettings settings;
      settings.endpoint = service_.origin() +
                          "/api/v1/release/check?current_version={{current_version}}"
                          "&target={{target}}-{{arch}}";
      settings.pubkey = signer_.pubkey_setting();
      settings.current_version = "2.9.7";
      settings.executable = root_ / "corvane";
      settings.program_name = "corvane";
      return fw::make_updater(std::move(settings));
    };
    hooks_.notify = [this](const std::string& title, const std::string& body) {
      notifications_.push_back(title + " | " + body);
    };
  }

  // Serves `package` as release 3.0.0 with the signature `signature` (default: a good one).
  void serve(const std::string& package, std::optional<std::string> signature = std::nullopt) {
    // By default the signature covers the package bytes together with a version label. Cases can
    // sign other bytes or another version instead.
    const base::json::Value manifest{
        {"version", "3.0.0"},
        {"url", service_.url("/pkg")},
        {"signature", signature.value_or(signer_.sign(package, "version:3.0.0"))},
        {"size", package.size()}};
    service_.answer(kCheck,
                    {200, base::json::write(manifest, base::json::Layout::kCompact), {}, 0});
    service_.answer("/pkg", {200, package, {{"Content-Type", "application/gzip"}}, 0});
  }

  std::optional<std::string> installed_program() const {
    return base::read_file(root_ / "corvane");
  }

  corvane_test::TempHome home_;
  corvane_test::LogCapture logs_;
  corvane_test::FakeHttpService service_;
  corvane_test::SodiumSigner signer_;
  std::filesystem::path root_;
  UpdateInstallHooks hooks_;
  std::vector<std::string> notifications_;
};

// Every failure must leave the flag, the old program and no notification, with one new matching
// log line.
TEST_F(InstallTask, FailuresAreLoggedAndLeaveFlagAndRoot) {
  const std::string package = corvane_test::make_release_package("3.0.0");
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string logged;
  };
  const Case cases[] = {
      {"no updater",
       [&] {
         hooks_.obtain_updater = []() -> std::unique_ptr<fw::Updater> {
           throw fw::Error("this build has no release-signing key");
         };
       },
       "ERROR: Updater unavailable: this build has no release-signing key"},
      {"check fails",
       [&] {
         service_.answer(kCheck, {500, "{}", {}, 0});
       },
       "ERROR: Update check failed: release check answered HTTP 500"},
      {"signature over other bytes",
       [&] { serve(package, signer_.sign(package + "x", "version:3.0.0")); },
       "ERROR: Update install failed: "},
      {"an older package relabelled",
       [&] { serve(package, signer_.sign(package, "version:2.9.0")); },
       "ERROR: Update install failed: "},
      {"package not found",
       [&] {
         serve(package);
         service_.answer("/pkg", {404, "", {}, 0});
       },
       "ERROR: Update install failed: the package download answered HTTP 404"},
  };
  // A copy taken before any case changes hooks_, restored at the start of each case.
  const UpdateInstallHooks good = hooks_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hooks_ = good;
    c.arrange();
    // The log capture accumulates across cases, so each case checks the increase.
    const long before = logs_.count(c.logged);
    EXPECT_FALSE(install_update_via_plugin(hooks_));
    EXPECT_EQ(logs_.count(c.logged), before + 1);
    EXPECT_TRUE(home_.data_file_exists("update_pending.json"));
    EXPECT_EQ(installed_program(), "#!/bin/sh\necho old\n");
    EXPECT_TRUE(notifications_.empty());
  }
  EXPECT_EQ(logs_.count("installed, awaiting restart"), 0);
}

TEST_F(InstallTask, NoReleaseRemovesTheStaleFlag) {
  // An empty 204 answer is read by the updater as no release.
  service_.answer(kCheck, {204, "", {}, 0});
  EXPECT_FALSE(install_update_via_plugin(hooks_));
  EXPECT_EQ(logs_.count("INFO: Updater returned no update \u2014 flag was stale, removing"), 1);
  EXPECT_FALSE(home_.data_file_exists("update_pending.json"));
  // A flag already gone is no failure either.
  EXPECT_FALSE(install_update_via_plugin(hooks_));
  EXPECT_EQ(installed_program(), "#!/bin/sh\necho old\n");
}

TEST_F(InstallTask, AnInstallLogsItsStepsNotifiesAndRemovesTheFlag) {
  // Past 2 MiB of incompressible bytes, so that the download crosses two MiB boundaries.
  std::string noise(2 * 1024 * 1024 + 4096, '\0');
  std::uint64_t x = 88172645463325252ull;
  // Shifting and xoring the state for each byte gives data that compression cannot shrink, keeping
  // the package past 2 MiB.
  for (char& ch : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ch = static_cast<char>(x);
  }
  const std::string package = corvane_test::make_package(
      {corvane_test::file_entry("corvane", "#!/bin/sh\necho new\n", 0755),
       corvane_test::file_entry("noise", noise)});
  serve(package);
  EXPECT_TRUE(install_update_via_plugin(hooks_));
  EXPECT_EQ(installed_program(), "#!/bin/sh\necho new\n");
  EXPECT_FALSE(home_.data_file_exists("update_pending.json"));
  EXPECT_EQ(notifications_,
            (std::vector<std::string>{"corvane update ready | Version 3.0.0 is installed. Restart "
                                      "corvane to apply."}));
  std::vector<std::string> steps;
  for (const std::string& line : logs_.lines()) {
    // Keeps only this logger's INFO lines that start with "Update ", and cuts each to begin at
    // that word.
    if (line.find("corvane_lib::update] INFO: Update ") == std::string::npos) continue;
    steps.push_back(line.substr(line.find("Update ")));
  }
  const std::string total = std::to_string(package.size());
  ASSERT_EQ(steps.size(), 5u) << ::testing::PrintToString(steps);
  EXPECT_EQ(steps[0], "Update 3.0.0 found, downloading");
  // The exact count depends on chunk sizes, so only the first chunk past each boundary is matched:
  // 10xxxxx after 1048576 and 2[01]xxxxx after 2097152.
  EXPECT_THAT(steps[1], ::testing::MatchesRegex("Update download: 10[0-9]{5} / " + total +
                                                " bytes \\([0-9]+%\\)"));
  EXPECT_THAT(steps[2], ::testing::MatchesRegex("Update download: 2[01][0-9]{5} / " + total +
                                                " bytes \\([0-9]+%\\)"));
  EXPECT_EQ(steps[3], "Update download complete, installing");
  EXPECT_EQ(steps[4], "Update 3.0.0 installed, awaiting restart");
}

TEST_F(InstallTask, ANotificationThatCannotBeShownStillEndsTheInstall) {
  serve(corvane_test::make_release_package("3.0.0"));
  // A failing notification must not undo the install: the result is still true and the flag is
  // still removed.
  hooks_.notify = [](const std::string&, const std::string&) {
    throw fw::Error("notification failed");
  };
  EXPECT_TRUE(install_update_via_plugin(hooks_));
  EXPECT_EQ(logs_.count("ERROR: Failed to show update notification: notification failed"), 1);
  EXPECT_FALSE(home_.data_file_exists("update_pending.json"));
}

TEST_F(InstallTask, OneInstallAtATimeAndARestartOnlyAfterAnInstall) {
  std::atomic<bool> in_flight{false};
  int restarts = 0;
  const auto restart = [&] { ++restarts; };

  // A choice while a check is under way.
  std::promise<void> entered;
  std::promise<void> go_on;
  std::shared_future<void> released = go_on.get_future().share();
  UpdateInstallHooks slow = hooks_;
  // Signals once it has started, then holds the first install inside obtain_updater, with
  // in_flight set, until the test releases it.
  slow.obtain_updater = [&, inner = hooks_.obtain_updater] {
    entered.set_value();
    released.wait();
    return inner();
  };
  // The release check fails, so the first install returns false and clears in_flight.
  service_.answer(kCheck, {500, "{}", {}, 0});
  std::thread first([&] { run_update_install(slow, in_flight, restart); });
  entered.get_future().wait();
  // Runs on the test thread while the first install is held, so it must only log.
  run_update_install(hooks_, in_flight, restart);
  EXPECT_EQ(logs_.count("INFO: Update already in progress"), 1);
  go_on.set_value();
  first.join();
  // One request only, from the first install.
  EXPECT_EQ(service_.count(kCheck), 1u);  // the second choice asked nothing
  // The failed install causes no restart.
  EXPECT_EQ(restarts, 0);

  // A failed install frees the way; an installed one restarts and keeps it closed.
  serve(corvane_test::make_release_package("3.0.0"));
  // A good release now installs, so restart runs once.
  run_update_install(hooks_, in_flight, restart);
  EXPECT_EQ(restarts, 1);
  // in_flight stayed set after the install, so this call only logs and does not restart again.
  run_update_install(hooks_, in_flight, restart);
  EXPECT_EQ(logs_.count("INFO: Update already in progress"), 2);
  EXPECT_EQ(restarts, 1);
}

}  // namespace
}  // namespace corvane_lib
