// Black-box tests of corvane-monitor's engine: the built program in a temporary home, with fake
// `osascript` and `ioreg` first on PATH, read through the rows it leaves in the activity store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_tools.h"
#include "tests/support/process_driver.h"
#include "tests/support/temp_home.h"

namespace corvane_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct Row {
  std::string event_type;
  std::string app_name;
  std::string bundle_id;
};

// The activity store's rows, oldest first.
std::vector<Row> read_rows(const std::filesystem::path& db_path) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db_path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* sql =
      "SELECT event_type, app_name, COALESCE(bundle_id, '') FROM activity_log ORDER BY local_id";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot read activity_log: " << sqlite3_errmsg(db);
  } else {
    const auto text = [&](int col) {
      const unsigned char* v = sqlite3_column_text(stmt, col);
      return v == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(v));
    };
    while (sqlite3_step(stmt) == SQLITE_ROW) rows.push_back(Row{text(0), text(1), text(2)});
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

std::vector<std::string> event_types(const std::vector<Row>& rows) {
  std::vector<std::string> types;
  for (const Row& row : rows) types.push_back(row.event_type);
  return types;
}

class MonitorEngineProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The System Events script answers one application in front; other scripts answer nothing.
    tools_.add("osascript",
               "case \"$2\" in\n"
               "  *'-- corvane:frontmost'*) printf 'com.example.editor|Editor\\n' ;;\n"
               "esac\n");
    // Half a second idle: far below every idle threshold.
    tools_.add("ioreg", "printf '    | |   \"HIDIdleTime\" = 500000000\\n'\n");
    home_.write_data_file("config.json", R"({"check_interval_seconds": 1})");
  }

  ChildProcess start() {
    return ChildProcess(ProcessSpec{{bin("corvane-monitor").string()},
                                    child_environment(home_.path(), tools_.bin_dir())});
  }

  // Waits until `tool` was called at least `count` times.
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

TEST_F(MonitorEngineProcess, OnePassThenStopRecordsTheSessionInOrder) {
  ChildProcess monitor = start();
  ASSERT_TRUE(monitor.wait_for_stdout("Press Ctrl+C to stop"));
  // The session check at the loop start and every pass ask for the frontmost application: a
  // third call means the first pass ran and the loop came back from its one-second wait.
  const std::size_t at_banner = tools_.calls("osascript").size();
  ASSERT_TRUE(wait_for_calls("osascript", at_banner + 3, 8.0));
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(), 0);
  monitor.wait_for_output_end();
  EXPECT_THAT(monitor.stderr_text(), HasSubstr("Monitor shutdown complete"));
  EXPECT_THAT(monitor.stderr_text(), Not(HasSubstr("Monitor crashed")));

  const std::vector<Row> rows = read_rows(home_.data_file("activity.db"));
  EXPECT_THAT(event_types(rows),
              ElementsAre("monitoring_start", "session_start", "session_end", "monitoring_end"));
  ASSERT_EQ(rows.size(), 4u);
  // The session is the fake's application, opened and closed once.
  for (const Row& row : {rows[1], rows[2]}) {
    EXPECT_EQ(row.app_name, "Editor") << row.event_type;
    EXPECT_EQ(row.bundle_id, "com.example.editor") << row.event_type;
  }
  EXPECT_EQ(rows[0].app_name, "system");
  EXPECT_EQ(rows[3].app_name, "system");
  // Idle time came from the fake ioreg, not from a native probe.
  EXPECT_FALSE(tools_.calls("ioreg").empty());
}

}  // namespace
}  // namespace corvane_test
