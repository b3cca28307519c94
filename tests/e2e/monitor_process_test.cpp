// Black-box tests of corvane-monitor: the built program in a temporary home, read through what it
// prints, logs and leaves in ~/.corvane.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/store/local_db.h"
#include "tests/support/polling.h"
#include "tests/support/process_driver.h"
#include "tests/support/temp_home.h"

namespace corvane_test {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs the built monitor program as a child process in a temporary home and judges it only from
// its exit code, its standard output and error, and the files it leaves in the home's data
// directory. The MonitorProcess fixture gives each test its own TempHome and a start helper that
// puts the binary path in front of the arguments. Tests that need several homes or a hand-built
// argv make a ProcessSpec themselves. Most tests wait for the banner's last line before
// signalling, then call wait() and wait_for_output_end() before reading the captured text.
// kShutdownLine is the log line expected at the end of an orderly stop.
constexpr const char* kShutdownLine = "[corvane.monitor] INFO: Monitor shutdown complete";

// Standard output without the one warning the URL watcher prints on a machine without the
// native window probes (this one), which comes before anything else the program prints.
std::string without_fallback_warning(std::string text) {
  // The warning is removed only when it makes up the first bytes of the text; anywhere else it
  // stays and would fail an exact comparison.
  constexpr std::string_view kWarning =
      "Warning: AppKit/Quartz not available. Using AppleScript fallback for app detection.\n";
  if (text.starts_with(kWarning)) text.erase(0, kWarning.size());
  return text;
}

class MonitorProcess : public ::testing::Test {
 protected:
  // Prepends the binary path as argv[0] and runs it with the environment that child_environment
  // builds from this test's home path.
  ChildProcess start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), bin("corvane-monitor").string());
    return ChildProcess(ProcessSpec{args, child_environment(home_.path())});
  }

  // gtest builds a new fixture object for each TEST_F, so every test starts from its own empty
  // home.
  TempHome home_;
};

TEST_F(MonitorProcess, BadCommandLineGivesUsageAndTwo) {
  // Covers an unknown option, an option with no value and a stray positional argument. Each must
  // exit with 2 before the data directory is made, which the check after the loop confirms for all
  // three runs together.
  for (const char* bad : {"--bogus", "--config", "extra"}) {
    ChildProcess monitor = start({bad});
    EXPECT_EQ(monitor.wait(), 2) << bad;
    // Called after wait() and before reading the captured text, as everywhere in this file where
    // output is inspected after exit.
    monitor.wait_for_output_end();
    EXPECT_THAT(monitor.stderr_text(), HasSubstr("usage: corvane-monitor")) << bad;
    EXPECT_THAT(monitor.stdout_text(), IsEmpty()) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir()));
}

TEST_F(MonitorProcess, HelpListsTheOptionsAndGivesZero) {
  ChildProcess monitor = start({"--help"});
  EXPECT_EQ(monitor.wait(), 0);
  monitor.wait_for_output_end();
  EXPECT_THAT(monitor.stdout_text(),
              AllOf(HasSubstr("Corvane Activity Monitor"), HasSubstr("Path to config file"),
                    HasSubstr("JSON-lines IPC mode (for Vellum)"), HasSubstr("Enable screenshots"),
                    HasSubstr("Enable debug logging")));
  EXPECT_THAT(monitor.stderr_text(), IsEmpty());
}

TEST_F(MonitorProcess, StopSignalsEndInOrderWithZero) {
  // Each signal gets a fresh process. All three must give exit 0 and the shutdown line, and none
  // may reach the crash message.
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    ChildProcess monitor = start();
    // Signalling only after the banner's last line means start-up has finished, so the stop hits
    // the running loop.
    ASSERT_TRUE(monitor.wait_for_stdout("Press Ctrl+C to stop")) << strsignal(sig);
    monitor.signal(sig);
    EXPECT_EQ(monitor.wait(), 0) << strsignal(sig);
    monitor.wait_for_output_end();
    EXPECT_THAT(monitor.stderr_text(), HasSubstr(kShutdownLine)) << strsignal(sig);
    EXPECT_THAT(monitor.stderr_text(), Not(HasSubstr("Monitor crashed"))) << strsignal(sig);
  }
}

TEST_F(MonitorProcess, PrintsTheBannerWithoutChannel) {
  ChildProcess monitor = start();
  ASSERT_TRUE(monitor.wait_for_stdout("Press Ctrl+C to stop"));
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(), 0);
  monitor.wait_for_output_end();
  // An exact match: title, a rule of 40 '=' characters, the database path inside the temp home,
  // the stop hint and a blank line. Any extra line fails it.
  EXPECT_EQ(without_fallback_warning(monitor.stdout_text()),
            "Corvane Activity Monitor\n" + std::string(40, '=') + "\nDatabase: " +
                home_.data_file("activity.db").string() + "\nPress Ctrl+C to stop\n\n");
  EXPECT_TRUE(home_.data_file_exists("activity.db"));
  // Screenshots stay off unless asked for.
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "screenshots"));
}

TEST_F(MonitorProcess, IpcModePrintsNoBanner) {
  // With --ipc there is no banner to wait for, so the test polls for the database file instead.
  // After 10 seconds it gives up polling and signals anyway.
  ChildProcess monitor = start({"--ipc"});
  // The store exists once start-up is through; only then is the stop an orderly one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!home_.data_file_exists("activity.db") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(), 0);
  monitor.wait_for_output_end();
  // Standard output carries the channel's message lines (none if the stop came first) and the
  // probes' warning lines, which share it: here app detection fails in any pass before the stop.
  std::istringstream out(without_fallback_warning(monitor.stdout_text()));
  for (std::string line; std::getline(out, line);) {
    // A line passes only if it starts with the JSON message prefix or the warning prefix, so a
    // banner line or any other text fails here.
    EXPECT_TRUE(line.starts_with("{\"type\": ") || line.starts_with("WARNING: ")) << line;
  }
  EXPECT_THAT(monitor.stdout_text(), Not(HasSubstr("Press Ctrl+C to stop")));
  EXPECT_THAT(monitor.stderr_text(), HasSubstr(kShutdownLine));
}

TEST_F(MonitorProcess, ScreenshotOptionCreatesTheScreenshotDirectory) {
  ChildProcess monitor = start({"--screenshot"});
  ASSERT_TRUE(monitor.wait_for_stdout("Press Ctrl+C to stop"));
  // Checked before the stop, so the directory must already exist once start-up is through.
  EXPECT_TRUE(std::filesystem::is_directory(home_.data_dir() / "screenshots"));
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(), 0);
}

TEST_F(MonitorProcess, PendingCrashRecordIsDiscardedWithoutTelemetry) {
  // The record is valid JSON. With telemetry inactive, the monitor must log the discard and delete
  // the file before the banner appears.
  home_.write_data_file("pending_crash.json", R"({"error_type":"panic","location":"main.rs:1"})");
  ChildProcess monitor = start();
  ASSERT_TRUE(monitor.wait_for_stderr(
      "[corvane.crash_reporting] INFO: Quillmetry inactive, discarding pending native crash"));
  ASSERT_TRUE(monitor.wait_for_stdout("Press Ctrl+C to stop"));
  EXPECT_FALSE(home_.data_file_exists("pending_crash.json"));
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(), 0);
}

TEST_F(MonitorProcess, ConfigThatIsNotJsonStillLetsTheCrashRecordGoAndTheMonitorRun) {
  // Even with a broken config, start-up must complete, the crash record must be removed, and the
  // config must be left exactly as written.
  home_.write_data_file("config.json", "{ this is not json");
  home_.write_data_file("pending_crash.json", R"({"error_type":"panic"})");
  ChildProcess monitor = start();
  ASSERT_TRUE(monitor.wait_for_stdout("Press Ctrl+C to stop"));
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(), 0);
  monitor.wait_for_output_end();
  const std::string err = monitor.stderr_text();
  EXPECT_THAT(err, HasSubstr("[corvane.config] ERROR: Config file " +
                             home_.data_file("config.json").string() + " is not valid JSON: "));
  EXPECT_THAT(err, HasSubstr(kShutdownLine));
  // The crash record is handled before the configuration is read.
  EXPECT_LT(err.find("discarding pending native crash"), err.find("[corvane.config] ERROR"));
  EXPECT_FALSE(home_.data_file_exists("pending_crash.json"));
  EXPECT_EQ(home_.read_data_file("config.json"), "{ this is not json");
}

// A second name for config.json at the crash record's place would send the API key as the
// crash's data: the record is refused, its name removed, and config.json kept as it was.
TEST_F(MonitorProcess, AHardLinkedCrashRecordIsRefusedAndItsTargetKept) {
  const std::string config = R"({"api_key": "k-secret-1", "device_id": "d1"})";
  home_.write_data_file("config.json", config);
  // Both names now share one file with a link count of 2, which is the count the expected message
  // quotes.
  std::filesystem::create_hard_link(home_.data_file("config.json"),
                                    home_.data_file("pending_crash.json"));
  ChildProcess monitor = start();
  ASSERT_TRUE(monitor.wait_for_stdout("Press Ctrl+C to stop"));
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(), 0);
  monitor.wait_for_output_end();
  EXPECT_THAT(monitor.stderr_text(),
              HasSubstr("[corvane.crash_reporting] WARNING: Unreadable pending crash record, "
                        "discarding: Refused " +
                        home_.data_file("pending_crash.json").string() + ": it has 2 hard links"));
  EXPECT_THAT(monitor.stderr_text(), Not(HasSubstr("k-secret-1")));
  EXPECT_FALSE(home_.data_file_exists("pending_crash.json"));
  EXPECT_EQ(home_.read_data_file("config.json"), config);
  // A count back at 1 shows that only the crash record's name was unlinked and config.json's own
  // entry is intact.
  EXPECT_EQ(std::filesystem::hard_link_count(home_.data_file("config.json")), 1u);
}

// A plain TEST, because each case needs its own TempHome created inside the loop rather than the
// fixture's single one.
TEST(MonitorProcessStart, FailuresEndWithOne) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const TempHome&)> arrange;  // gives the options
  };
  const Case cases[] = {
      {"data directory cannot be created",
       [](const TempHome& home) {
         // Puts a regular file at the data directory's path, so creating that directory must fail.
         std::ofstream(home.data_dir()) << "a file where the directory belongs";
         return std::vector<std::string>{};
       }},
      {"store cannot be opened",
       [](const TempHome& home) {
         const auto db = home.path() / "db-is-a-directory";
         std::filesystem::create_directories(db);
         const auto config = home.path() / "other.json";
         // Points db_path at a directory, so the data directory is made but the store cannot be
         // opened at that path.
         std::ofstream(config) << R"({"db_path": ")" << db.string() << R"("})";
         return std::vector<std::string>{"--config", config.string()};
       }},
  };
  for (const auto& c : cases) {
    TempHome home;
    // The lambda is called at once to build argv, since arrange needs the home and the binary path
    // must still come first.
    ChildProcess monitor(ProcessSpec{[&] {
                                       std::vector<std::string> argv = c.arrange(home);
                                       argv.insert(argv.begin(), bin("corvane-monitor").string());
                                       return argv;
                                     }(),
                                     child_environment(home.path())});
    EXPECT_EQ(monitor.wait(), 1) << c.name;
    monitor.wait_for_output_end();
    // Both failures must exit with 1, log an ERROR line and print nothing on standard output
    // beyond the possible leading warning.
    EXPECT_THAT(monitor.stderr_text(), HasSubstr("[corvane.monitor] ERROR: ")) << c.name;
    EXPECT_THAT(without_fallback_warning(monitor.stdout_text()), IsEmpty()) << c.name;
  }
}

TEST_F(MonitorProcess, DamagedStoreIsSetAsideAndAFreshOneRecords) {
  std::string noise(16384, '\0');
  // Fixed bytes, the same on every run, so the set-aside copy can be compared in full against what
  // was written.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 131 + 7);
  home_.write_data_file("activity.db", noise);
  ChildProcess monitor = start();
  ASSERT_TRUE(monitor.wait_for_stdout("Press Ctrl+C to stop"));
  // The loop's first pass records the start.
  ASSERT_TRUE(wait_until([&] {
    // Opens the store from the test while the monitor runs and polls until it holds at least one
    // row.
    return corvane::LocalActivityDB(home_.data_file("activity.db")).get_total_count() > 0;
  }));
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(), 0);
  monitor.wait_for_output_end();

  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(home_.data_dir())) {
    // The suffix after "damaged-" is not fixed, so entries are matched by prefix and exactly one
    // is required.
    if (entry.path().filename().string().starts_with("activity.db.damaged-")) {
      aside.push_back(entry.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), noise);
  EXPECT_THAT(monitor.stderr_text(), HasSubstr("[corvane.local_db] ERROR: Database " +
                                               home_.data_file("activity.db").string() +
                                               " is damaged (file is not a "
                                               "database); moved it aside to " +
                                               aside[0].string()));
  EXPECT_THAT(monitor.stderr_text(), HasSubstr(kShutdownLine));
  // Opened after the monitor has exited, the new file at the original path must still hold the
  // rows it recorded.
  corvane::LocalActivityDB fresh(home_.data_file("activity.db"));
  EXPECT_GT(fresh.get_total_count(), 0);
}

TEST_F(MonitorProcess, OrphanedMonitorStopsItself) {
  const std::filesystem::path log = home_.path() / "monitor.log";
  // The intermediate parent starts the monitor, waits until it is up (so the monitor recorded
  // this shell as its parent), reports its pid and exits, orphaning it.
  const std::string script =
      "\"$0\" >\"$1\" 2>&1 &\n"
      "pid=$!\n"
      "i=0\n"
      "while [ $i -lt 100 ] && ! grep -q 'Press Ctrl+C to stop' \"$1\" 2>/dev/null; do\n"
      "  sleep 0.05; i=$((i+1))\n"
      "done\n"
      "echo $pid\n";
  // Under sh -c, $0 is the binary path and $1 the log path. The shell backgrounds the monitor with
  // both streams sent to the log, and polls the log up to 100 times at 0.05 s, about 5 s in all.
  // It then echoes the pid and exits.
  ChildProcess parent(
      ProcessSpec{{"/bin/sh", "-c", script, bin("corvane-monitor").string(), log.string()},
                  child_environment(home_.path())});
  // The echoed pid is the only line the shell writes to its own standard output.
  const std::optional<std::string> pid_line = parent.next_stdout_line();
  ASSERT_TRUE(pid_line);
  const pid_t monitor_pid = static_cast<pid_t>(std::stol(*pid_line));
  // The script's status is that of its last command, the echo, so it is 0 even when the grep loop
  // ran out of tries.
  EXPECT_EQ(parent.wait(), 0);

  // One check every 5 seconds: the monitor notices within that, plus its stop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(9);
  // Polls every 50 ms for up to 9 seconds, which leaves room for one 5-second check plus the stop.
  while (!process_gone(monitor_pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(process_gone(monitor_pid)) << "monitor " << monitor_pid << " still running";

  // Read only after the monitor has gone, so the log holds everything it wrote, including the
  // banner and the shutdown line.
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("Press Ctrl+C to stop"));
  EXPECT_THAT(text.str(), HasSubstr(kShutdownLine));
  EXPECT_THAT(text.str(), Not(HasSubstr("Monitor crashed")));
}

}  // namespace
}  // namespace corvane_test
