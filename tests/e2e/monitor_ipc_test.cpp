// Black-box tests of corvane-monitor's JSON-lines channel: the built program with --ipc in a
// temporary home, fake `osascript` and `ioreg` first on PATH, commands written to its standard
// input, and the message lines read from its standard output (which also carries the probes'
// plain warning lines).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "corvane/store/local_db.h"
#include "tests/support/fake_tools.h"
#include "tests/support/polling.h"
#include "tests/support/process_driver.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_hooks.h"

namespace corvane_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

const std::string kStatusOn =
    R"({"type": "status", "data": {"is_monitoring": true, "current_app": "", )"
    R"("unsynced_count": 0}})";
const std::string kStatusOff =
    R"({"type": "status", "data": {"is_monitoring": false, "current_app": "", )"
    R"("unsynced_count": 0}})";
const std::string kNoRules = R"({"type": "rules_status", "data": {"rules": []}})";
const std::string kSyncDisabled =
    R"({"type": "config_warning", "data": {"message": "Sync disabled \u2014 sign in from the )"
    R"(tray menu to connect your device."}})";

// The message lines of standard output, without the plain warning lines.
std::vector<std::string> json_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("{")) lines.push_back(line);
  }
  return lines;
}

// The moment messages a monitor wrote to standard output, in order.
std::vector<std::string> moment_lines(const ChildProcess& monitor) {
  std::vector<std::string> moments;
  for (const std::string& line : json_lines(monitor.stdout_text())) {
    if (line.starts_with(R"({"type": "moment", )")) moments.push_back(line);
  }
  return moments;
}

// The first three message lines: status, the rules (none in a fresh home), then the warning of
// a device without credentials.
std::vector<std::string> start_lines(std::vector<std::string> lines) {
  lines.resize(std::min<std::size_t>(lines.size(), 3));
  return lines;
}

struct IpcRow {
  std::string event_type;
  std::string end_reason;
};

std::vector<IpcRow> read_ipc_rows(const std::filesystem::path& db_path) {
  corvane::LocalActivityDB db(db_path);
  std::vector<IpcRow> rows;
  for (const corvane::EventRow& row : db.get_unsynced_batch()) {
    rows.push_back(IpcRow{row.event_type, row.metadata.value("end_reason", "")});
  }
  db.close();
  return rows;
}

std::vector<std::string> ipc_event_types(const std::vector<IpcRow>& rows) {
  std::vector<std::string> types;
  for (const IpcRow& row : rows) types.push_back(row.event_type);
  return types;
}

class MonitorIpcProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    add_desktop_probe_fakes(tools_);
    home_.write_data_file("config.json", R"({"check_interval_seconds": 1})");
  }

  ChildProcess start() {
    return ChildProcess(ProcessSpec{{bin("corvane-monitor").string(), "--ipc"},
                                    child_environment(home_.path(), tools_.bin_dir())});
  }

  bool wait_for_calls(const std::string& tool, std::size_t count, double timeout_seconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (tools_.calls(tool).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  FakeTools tools_;
  TempHome home_;
};

TEST_F(MonitorIpcProcess, StopCommandPausesAndEndsWithZero) {
  ChildProcess monitor = start();
  ASSERT_TRUE(monitor.wait_for_stdout("\"config_warning\""));
  EXPECT_THAT(start_lines(json_lines(monitor.stdout_text())),
              ElementsAre(kStatusOn, kNoRules, kSyncDisabled));
  EXPECT_FALSE(home_.data_file_exists("paused"));
  // The loop's first pass opens the session; the stop must find it open to close it.
  ASSERT_TRUE(wait_until(
      [&] {
        const std::vector<std::string> types =
            ipc_event_types(read_ipc_rows(home_.data_file("activity.db")));
        return std::find(types.begin(), types.end(), "session_start") != types.end();
      },
      15.0));

  // Noise first: skipped, and the command after it still acts.
  ASSERT_TRUE(monitor.write_stdin("   \nplain words\n{\"type\": \"stop_monitoring\"}\n"));
  EXPECT_EQ(monitor.wait(), 0);
  monitor.wait_for_output_end();

  const std::string err = monitor.stderr_text();
  EXPECT_THAT(err, HasSubstr("[corvane.ipc_handler] INFO: IPC handler started"));
  EXPECT_THAT(err, HasSubstr("[corvane.ipc_handler] WARNING: Invalid IPC message: "));
  EXPECT_THAT(err, Not(HasSubstr("IPC read error")));
  EXPECT_THAT(err, HasSubstr("[corvane.monitor] INFO: Monitor shutdown complete"));
  EXPECT_THAT(err, Not(HasSubstr("Monitor crashed")));
  EXPECT_EQ(home_.read_data_file("paused"), "1");

  const std::vector<std::string> lines = json_lines(monitor.stdout_text());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kStatusOff);
  const std::vector<IpcRow> rows = read_ipc_rows(home_.data_file("activity.db"));
  EXPECT_THAT(ipc_event_types(rows),
              ElementsAre("monitoring_start", "session_start", "session_end", "monitoring_end"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].end_reason, "monitor_stop");
}

TEST_F(MonitorIpcProcess, CommandsWaitingAtStartRunOneLoopAndStopIt) {
  ChildProcess monitor = start();
  // Both wait in the pipe before the program reads anything: the start finds the loop taken.
  ASSERT_TRUE(
      monitor.write_stdin("{\"type\":\"start_monitoring\"}\n{\"type\":\"stop_monitoring\"}\n"));
  EXPECT_EQ(monitor.wait(), 0);
  monitor.wait_for_output_end();

  const std::vector<std::string> lines = json_lines(monitor.stdout_text());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kStatusOn), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kStatusOff), 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kStatusOff);
  EXPECT_EQ(home_.read_data_file("paused"), "1");
  const std::vector<std::string> types =
      ipc_event_types(read_ipc_rows(home_.data_file("activity.db")));
  EXPECT_EQ(std::count(types.begin(), types.end(), "monitoring_start"), 1);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "monitoring_end");
}

TEST_F(MonitorIpcProcess, ClosedInputLeavesMonitoringRunning) {
  ChildProcess monitor = start();
  ASSERT_TRUE(monitor.wait_for_stdout("\"config_warning\""));
  monitor.close_stdin();
  // Passes go on after the reader ended: three more frontmost look-ups take at least one of the
  // loop's one-second waits.
  const std::size_t at_close = tools_.calls("osascript").size();
  ASSERT_TRUE(wait_for_calls("osascript", at_close + 3, 8.0));
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(), 0);
  monitor.wait_for_output_end();

  EXPECT_FALSE(home_.data_file_exists("paused"));
  EXPECT_THAT(monitor.stderr_text(), Not(HasSubstr("IPC read error")));
  const std::vector<std::string> lines = json_lines(monitor.stdout_text());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kStatusOff);
  EXPECT_THAT(ipc_event_types(read_ipc_rows(home_.data_file("activity.db"))),
              ElementsAre("monitoring_start", "session_start", "session_end", "monitoring_end"));
}

// A moments file of 16 MB holding five and a half million moments: the reload forwards only the
// newest thousand, and says how many older ones it dropped.
TEST_F(MonitorIpcProcess, AFloodOfPendingMomentsForwardsAtMostTheNewestThousand) {
  CORVANE_SKIP_WITHOUT_TEST_HOOKS();
  constexpr int kEmpty = 5'499'000;
  std::string file = "[";
  file.reserve(17 * 1000 * 1000);
  for (int i = 0; i < kEmpty; ++i) file += "{},";
  for (int i = 0; i < 1000; ++i) {
    file += R"({"id":"k)" + std::to_string(i) + R"("})" + (i < 999 ? "," : "]");
  }
  ASSERT_LT(file.size(), 16u * 1024 * 1024);
  home_.write_data_file("pending_moments.json", file);

  Environment env = child_environment(home_.path(), tools_.bin_dir());
  env["CORVANE_MONITOR_TEST_RELOAD_SECONDS"] = "1";
  ChildProcess monitor(ProcessSpec{{bin("corvane-monitor").string(), "--ipc"}, env});
  ASSERT_TRUE(monitor.wait_for_stderr("Forwarded 1000 moments to Vellum", 60.0));
  ASSERT_TRUE(monitor.write_stdin("{\"type\": \"stop_monitoring\"}\n"));
  EXPECT_EQ(monitor.wait(), 0);
  monitor.wait_for_output_end();

  std::vector<std::string> moments;
  for (const std::string& line : json_lines(monitor.stdout_text())) {
    if (line.starts_with(R"({"type": "moment", )")) moments.push_back(line);
  }
  ASSERT_EQ(moments.size(), 1000u);
  EXPECT_EQ(moments.front(),
            R"({"type": "moment", "data": {"id": "k0", "moment_type": "system", "title": "", )"
            R"("message": "", "priority": 1}})");
  EXPECT_THAT(moments.back(), HasSubstr(R"("id": "k999")"));
  const std::string err = monitor.stderr_text();
  EXPECT_THAT(err, HasSubstr("[corvane.monitor] WARNING: Dropped the 5499000 oldest pending "
                             "moments: at most 1000 are forwarded"));
  EXPECT_FALSE(home_.data_file_exists("pending_moments.json"));
  EXPECT_FALSE(home_.data_file_exists("pending_moments.json.claimed"));
}

// A claim left behind that no one can read (larger than either program reads) is set aside with
// a warning, and the moment the sync companion wrote after it is forwarded.
TEST_F(MonitorIpcProcess, AnOversizedClaimIsSetAsideAndAFreshMomentForwarded) {
  CORVANE_SKIP_WITHOUT_TEST_HOOKS();
  std::string claimed = "[";
  while (claimed.size() <= 16u * 1024 * 1024) claimed += R"({"id": "old"}, )";
  claimed += R"({"id": "old"}])";
  home_.write_data_file("pending_moments.json.claimed", claimed);
  home_.write_data_file("pending_moments.json",
                        R"([{"id": "fresh", "moment_type": "nudge", "title": "Stand up"}])");

  Environment env = child_environment(home_.path(), tools_.bin_dir());
  env["CORVANE_MONITOR_TEST_RELOAD_SECONDS"] = "1";
  ChildProcess monitor(ProcessSpec{{bin("corvane-monitor").string(), "--ipc"}, env});
  ASSERT_TRUE(monitor.wait_for_stderr("Forwarded 1 moments to Vellum", 60.0));
  ASSERT_TRUE(monitor.write_stdin("{\"type\": \"stop_monitoring\"}\n"));
  EXPECT_EQ(monitor.wait(), 0);
  monitor.wait_for_output_end();

  EXPECT_THAT(moment_lines(monitor), ElementsAre(R"({"type": "moment", "data": {"id": "fresh", )"
                                                 R"("moment_type": "nudge", "title": "Stand up", )"
                                                 R"("message": "", "priority": 1}})"));
  EXPECT_THAT(monitor.stderr_text(),
              HasSubstr("WARNING: Failed to read pending moments: Refused " +
                        home_.data_file("pending_moments.json.claimed").string() +
                        ": larger than 16777216 bytes"));
  EXPECT_EQ(home_.read_data_file("pending_moments.json.bad").value_or("").size(), claimed.size());
  EXPECT_FALSE(home_.data_file_exists("pending_moments.json"));
  EXPECT_FALSE(home_.data_file_exists("pending_moments.json.claimed"));
}

// A directory at any name of the moments' hand-over (the pending file, its .bad, its lock, the
// claimed file) never stops it for good: the monitor sets aside what stands in the way, and the
// good moment written after it is forwarded.
TEST_F(MonitorIpcProcess, ADirectoryAtAnyMomentsNameStillLetsTheNextGoodMomentThrough) {
  CORVANE_SKIP_WITHOUT_TEST_HOOKS();
  namespace fs = std::filesystem;
  const std::string pending = "pending_moments.json";
  struct Case {
    std::vector<std::string> directories;  // each holding one file
    std::optional<std::string> pending;    // what the pending file holds at the start
    std::optional<std::string> bad;        // what the .bad file holds at the start
  };
  const Case cases[] = {
      {{pending}, std::nullopt, "older"},
      {{pending + ".bad"}, "[{\"id\": ", std::nullopt},
      {{pending + ".lock"}, std::nullopt, std::nullopt},
      {{pending + ".claimed", pending + ".bad"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string what = "a directory at " + c.directories.front();
    SCOPED_TRACE(what);
    std::vector<fs::path> earlier;
    for (const auto& entry : fs::directory_iterator(home_.data_dir())) {
      if (entry.path().filename().string().starts_with(pending)) earlier.push_back(entry.path());
    }
    for (const fs::path& path : earlier) fs::remove_all(path);
    for (const std::string& name : c.directories) {
      fs::create_directories(home_.data_file(name));
      home_.write_data_file(name + "/inside", "kept");
    }
    if (c.pending) home_.write_data_file(pending, *c.pending);
    if (c.bad) home_.write_data_file(pending + ".bad", *c.bad);

    Environment env = child_environment(home_.path(), tools_.bin_dir());
    env["CORVANE_MONITOR_TEST_RELOAD_SECONDS"] = "1";
    ChildProcess monitor(ProcessSpec{{bin("corvane-monitor").string(), "--ipc"}, env});
    // What stood at the pending file's name goes at the monitor's first reload.
    EXPECT_TRUE(wait_until([&] { return !fs::exists(home_.data_file(pending)); }, 30.0));
    home_.write_data_file(pending,
                          R"([{"id": "fresh", "moment_type": "nudge", "title": "Stand up"}])");
    EXPECT_TRUE(monitor.wait_for_stderr("Forwarded 1 moments to Vellum", 30.0));
    ASSERT_TRUE(monitor.write_stdin("{\"type\": \"stop_monitoring\"}\n"));
    EXPECT_EQ(monitor.wait(), 0);
    monitor.wait_for_output_end();

    EXPECT_THAT(moment_lines(monitor),
                ElementsAre(R"({"type": "moment", "data": {"id": "fresh", )"
                            R"("moment_type": "nudge", "title": "Stand up", )"
                            R"("message": "", "priority": 1}})"));
    EXPECT_FALSE(home_.data_file_exists(pending));
    EXPECT_FALSE(home_.data_file_exists(pending + ".claimed"));
    // What was set aside is kept: each directory's file is still somewhere in ~/.corvane.
    std::size_t kept = 0;
    for (const auto& entry : fs::recursive_directory_iterator(home_.data_dir())) {
      if (entry.path().filename() == "inside") ++kept;
    }
    EXPECT_EQ(kept, c.directories.size());
  }
}

TEST_F(MonitorIpcProcess, CachedRuleOverItsLimitIsEnforcedWhenTheSessionStarts) {
  // The sync companion caches the service's rules in the store; a rule of no minutes is over
  // its limit as soon as the application in front starts a session.
  {
    corvane::LocalActivityDB db(home_.data_file("activity.db"));
    db.cache_settings(
        base::json::Value::object(),
        *base::json::parse(
            R"([{"name": "Editor time", "patterns": ["com.example.editor"], "time_limit_minutes": 0}])"));
    db.close();
  }
  tools_.add("open", "exit 0\n");
  ChildProcess monitor = start();
  ASSERT_TRUE(monitor.wait_for_stdout("\"limit_exceeded\""));
  ASSERT_TRUE(wait_for_calls("osascript", 2, 5.0));  // the frontmost look-up, the notification
  ASSERT_TRUE(monitor.write_stdin("{\"type\": \"stop_monitoring\"}\n"));
  EXPECT_EQ(monitor.wait(), 0);
  monitor.wait_for_output_end();

  const std::vector<std::string> lines = json_lines(monitor.stdout_text());
  EXPECT_THAT(lines,
              Contains(R"({"type": "rules_status", "data": {"rules": [{"name": "Editor time", )"
                       R"("limit_minutes": 0, "used_minutes": 0.0, "remaining_minutes": 0.0, )"
                       R"("exceeded": true}]}})"));
  EXPECT_THAT(lines, Contains(R"({"type": "limit_exceeded", "data": {"rule": "Editor time", )"
                              R"("usage_minutes": 0.0, "limit_minutes": 0}})"));
  // Not a browser: the default page opens in the default browser.
  EXPECT_THAT(tools_.calls("open"), ElementsAre(ElementsAre("https://www.google.com")));
  EXPECT_THAT(monitor.stderr_text(),
              HasSubstr("LIMIT EXCEEDED! Redirecting to: https://www.google.com"));
  EXPECT_THAT(ipc_event_types(read_ipc_rows(home_.data_file("activity.db"))),
              ElementsAre("monitoring_start", "session_start", "limit_exceeded", "session_end",
                          "monitoring_end"));
}

double ipc_unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A monitor killed in the middle of a session (SIGKILL: no stop work runs) leaves its
// session_start without a session_end. The next monitor closes it before its own
// monitoring_start, ended at the killed one's last heartbeat (here one second apart), and the
// rule that matches the application counts that time from the start on.
TEST_F(MonitorIpcProcess, ASessionAKilledMonitorLeftOpenIsClosedAndCountedByTheNextOne) {
  CORVANE_SKIP_WITHOUT_TEST_HOOKS();
  {
    corvane::LocalActivityDB db(home_.data_file("activity.db"));
    db.cache_settings(base::json::Value::object(),
                      *base::json::parse(R"([{"name": "Editor time", "patterns": )"
                                         R"(["com.example.editor"], "time_limit_minutes": 30}])"));
  }
  Environment env = child_environment(home_.path(), tools_.bin_dir());
  env["CORVANE_MONITOR_TEST_HEARTBEAT_SECONDS"] = "1";
  const auto session_start_at = [&]() -> std::optional<double> {
    corvane::LocalActivityDB db(home_.data_file("activity.db"));
    for (const corvane::EventRow& row : db.get_unsynced_batch()) {
      if (row.event_type == "session_start") {
        return base::to_seconds(*corvane::parse_iso_timestamp(row.recorded_at));
      }
    }
    return std::nullopt;
  };
  double killed_at = 0.0;
  double started_at = 0.0;
  {
    ChildProcess first(ProcessSpec{{bin("corvane-monitor").string(), "--ipc"}, env});
    ASSERT_TRUE(wait_until([&] { return session_start_at().has_value(); }, 10.0));
    started_at = *session_start_at();
    std::this_thread::sleep_for(std::chrono::seconds(12));
    ASSERT_TRUE(home_.data_file_exists("monitor.heartbeat"));
    killed_at = ipc_unix_now();
    first.signal(SIGKILL);
    first.wait();
  }
  // A monitor that gave a sign of life within two heartbeat periods counts as running: the
  // next one starts once the killed one's last beat is older than that.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));

  ChildProcess second(ProcessSpec{{bin("corvane-monitor").string(), "--ipc"}, env});
  ASSERT_TRUE(second.wait_for_stdout("\"rules_status\""));
  // Stopped once its own session is open, so the rows show where the recovered one goes.
  ASSERT_TRUE(wait_until(
      [&] {
        corvane::LocalActivityDB db(home_.data_file("activity.db"));
        long starts = 0;
        for (const auto& row : db.get_unsynced_batch()) starts += row.event_type == "session_start";
        return starts == 2;
      },
      10.0));
  ASSERT_TRUE(second.write_stdin("{\"type\": \"stop_monitoring\"}\n"));
  EXPECT_EQ(second.wait(), 0);
  second.wait_for_output_end();

  corvane::LocalActivityDB db(home_.data_file("activity.db"));
  const std::vector<corvane::EventRow> rows = db.get_unsynced_batch();
  std::vector<std::string> types;
  for (const auto& row : rows) {
    types.push_back(row.event_type + "/" + row.metadata.value("end_reason", ""));
  }
  ASSERT_THAT(types, ElementsAre("monitoring_start/", "session_start/", "session_end/monitor_lost",
                                 "monitoring_start/", "session_start/", "session_end/monitor_stop",
                                 "monitoring_end/"));
  const corvane::EventRow& recovered = rows[2];
  EXPECT_EQ(recovered.app_name, "Editor");
  EXPECT_EQ(recovered.bundle_id, "com.example.editor");
  EXPECT_EQ(recovered.metadata.dump(),
            R"({"end_reason":"monitor_lost","artifact_ids":[],"url_change_count":0,)"
            R"("context_change_count":0,"provenance_hints":[],"context":{},"outcome_labels":{}})");
  // Ended at the last heartbeat: beats come every pass once a second has passed, so at most two
  // seconds (and the kill's own moment) before the kill.
  const double run = killed_at - started_at;
  ASSERT_TRUE(recovered.duration_seconds.has_value());
  EXPECT_GE(*recovered.duration_seconds, run - 2.5) << "ran " << run << " s";
  EXPECT_LE(*recovered.duration_seconds, run + 0.1) << "ran " << run << " s";
  // Recorded at its end: the session's start plus its duration. The start row's time, read here
  // for the start, is taken a moment after the session's own (a few milliseconds on a loaded
  // machine).
  EXPECT_NEAR(base::to_seconds(*corvane::parse_iso_timestamp(recovered.recorded_at)) - started_at,
              *recovered.duration_seconds, 0.05);

  // The second monitor's rules status at its start, before its own session opened: the
  // recovered session alone, in minutes to one decimal.
  std::optional<base::json::Value> status;
  for (const std::string& line : json_lines(second.stdout_text())) {
    if (line.starts_with(R"({"type": "rules_status", )")) {
      status = base::json::parse(line);
      break;
    }
  }
  ASSERT_TRUE(status.has_value());
  const double used = (*status)["data"]["rules"][0]["used_minutes"].get<double>();
  EXPECT_GT(used, 0.0);
  EXPECT_NEAR(used, *recovered.duration_seconds / 60.0, 0.05);
}

// Started again at once (as the supervisor does after a crash), the next monitor finds the
// killed one's last beat within two periods and leaves its session open at its start; a later
// beat, once those periods have passed, closes it at the killed one's last sign of life.
TEST_F(MonitorIpcProcess, ASessionAKilledMonitorLeftOpenIsClosedByALaterBeatOfAQuickRestart) {
  CORVANE_SKIP_WITHOUT_TEST_HOOKS();
  Environment env = child_environment(home_.path(), tools_.bin_dir());
  env["CORVANE_MONITOR_TEST_HEARTBEAT_SECONDS"] = "1";
  const auto rows_of = [&](std::string_view type) {
    corvane::LocalActivityDB db(home_.data_file("activity.db"));
    std::vector<corvane::EventRow> out;
    for (corvane::EventRow& row : db.get_unsynced_batch()) {
      if (row.event_type == type) out.push_back(std::move(row));
    }
    return out;
  };
  double run = 0.0;
  {
    ChildProcess first(ProcessSpec{{bin("corvane-monitor").string(), "--ipc"}, env});
    ASSERT_TRUE(wait_until([&] { return !rows_of("session_start").empty(); }, 10.0));
    const double started_at =
        base::to_seconds(*corvane::parse_iso_timestamp(rows_of("session_start")[0].recorded_at));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    run = ipc_unix_now() - started_at;
    first.signal(SIGKILL);
    first.wait();
  }
  ChildProcess second(ProcessSpec{{bin("corvane-monitor").string(), "--ipc"}, env});
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& row : rows_of("session_end")) {
          if (row.metadata.value("end_reason", "") == "monitor_lost") return true;
        }
        return false;
      },
      20.0));
  ASSERT_TRUE(second.write_stdin("{\"type\": \"stop_monitoring\"}\n"));
  EXPECT_EQ(second.wait(), 0);
  second.wait_for_output_end();

  std::vector<std::string> reasons;
  std::optional<double> lost;
  for (const auto& row : rows_of("session_end")) {
    reasons.push_back(row.metadata.value("end_reason", ""));
    if (reasons.back() == "monitor_lost") lost = row.duration_seconds;
  }
  EXPECT_THAT(reasons, UnorderedElementsAre("monitor_lost", "monitor_stop"));
  ASSERT_TRUE(lost.has_value());
  EXPECT_GE(*lost, run - 2.5) << "ran " << run << " s";
  EXPECT_LE(*lost, run + 0.1) << "ran " << run << " s";
}

// The session_end rows of a store: "event_type/end_reason" of each session row, oldest first.
std::vector<std::string> session_rows(const std::filesystem::path& db_path) {
  std::vector<std::string> out;
  for (const IpcRow& row : read_ipc_rows(db_path)) {
    if (row.event_type.starts_with("session_"))
      out.push_back(row.event_type + "/" + row.end_reason);
  }
  return out;
}

bool holds_session_start(const std::filesystem::path& db_path) {
  if (!std::filesystem::exists(db_path)) return false;
  for (const IpcRow& row : read_ipc_rows(db_path)) {
    if (row.event_type == "session_start") return true;
  }
  return false;
}

// config.json names another identity under a running monitor: the open session ends in the
// first store (identity_change), the next opens in the second, and the stop ends that one
// there. Monitors started later under either identity find nothing to close as lost.
TEST_F(MonitorIpcProcess, AnIdentitySwitchEndsTheSessionInItsOwnStore) {
  CORVANE_SKIP_WITHOUT_TEST_HOOKS();
  const std::filesystem::path first_db = home_.data_file("activity.db");
  const std::filesystem::path second_db = home_.data_file("u1_d1_activity.db");
  Environment env = child_environment(home_.path(), tools_.bin_dir());
  env["CORVANE_MONITOR_TEST_RELOAD_SECONDS"] = "1";
  {
    ChildProcess monitor(ProcessSpec{{bin("corvane-monitor").string(), "--ipc"}, env});
    ASSERT_TRUE(wait_until([&] { return holds_session_start(first_db); }, 15.0));
    home_.write_data_file("config.json",
                          R"({"check_interval_seconds": 1, "user_id": "u1", "device_id": "d1"})");
    ASSERT_TRUE(wait_until([&] { return holds_session_start(second_db); }, 15.0));
    monitor.signal(SIGTERM);
    EXPECT_EQ(monitor.wait(), 0);
    monitor.wait_for_output_end();
  }
  EXPECT_THAT(session_rows(first_db), ElementsAre("session_start/", "session_end/identity_change"));
  EXPECT_THAT(session_rows(second_db), ElementsAre("session_start/", "session_end/monitor_stop"));

  for (const char* config :
       {R"({"check_interval_seconds": 1})",
        R"({"check_interval_seconds": 1, "user_id": "u1", "device_id": "d1"})"}) {
    home_.write_data_file("config.json", config);
    ChildProcess monitor(ProcessSpec{{bin("corvane-monitor").string(), "--ipc"}, env});
    ASSERT_TRUE(monitor.wait_for_stdout("\"rules_status\""));
    monitor.signal(SIGTERM);
    EXPECT_EQ(monitor.wait(), 0);
  }
  for (const auto& db : {first_db, second_db}) {
    for (const std::string& row : session_rows(db)) {
      EXPECT_THAT(row, Not(HasSubstr("monitor_lost"))) << db;
    }
  }
}

// A second corvane-monitor started on the same home while the first runs leaves the first's
// open session alone: the first's own end is that session's only end.
TEST_F(MonitorIpcProcess, ASecondMonitorLeavesTheFirstsOpenSessionAlone) {
  const std::filesystem::path db = home_.data_file("activity.db");
  const auto starts = [&] {
    long n = 0;
    for (const std::string& row : session_rows(db)) n += row == "session_start/";
    return n;
  };
  ChildProcess first = start();
  ASSERT_TRUE(wait_until([&] { return starts() == 1; }, 15.0));
  {
    ChildProcess second = start();
    ASSERT_TRUE(wait_until([&] { return starts() == 2; }, 15.0));
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(), 0);
    second.wait_for_output_end();
    EXPECT_THAT(second.stderr_text(), Not(HasSubstr("left open")));
  }
  EXPECT_THAT(session_rows(db),
              ElementsAre("session_start/", "session_start/", "session_end/monitor_stop"));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_THAT(session_rows(db),
              ElementsAre("session_start/", "session_start/", "session_end/monitor_stop",
                          "session_end/monitor_stop"));
  corvane::LocalActivityDB store(db);
  EXPECT_TRUE(store.open_sessions().empty());
}

}  // namespace
}  // namespace corvane_test
