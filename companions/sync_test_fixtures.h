// sync_test_fixtures.h
//
// Test-only pieces shared by the sync companion's unit tests: device probes with fixed
// machine-dependent answers (the file and store probes stay real), a capture of the log lines,
// and the store's rows as the sync companion leaves them.
// Thread safety: LogCapture is safe from any thread; the rest belongs to one test thread.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "companions/device_probes.h"
#include "corvane/store/local_db.h"
#include "tests/support/log_capture.h"

namespace corvane_test {

class FixedProbes final : public corvane::DeviceProbes {
 public:
  std::string timezone = "Europe/Berlin";
  std::optional<bool> accessibility;  // none: "cannot tell", as on this machine
  std::string hostname = "studio";

  std::string get_local_timezone() override { return timezone; }
  std::optional<bool> check_accessibility() override { return accessibility; }
  std::optional<std::string> check_browser_extension(corvane::LocalActivityDB& db) override {
    return corvane::probe_browser_extension(db);
  }
  bool check_paused() override { return corvane::paused_flag_present(); }
  std::string get_machine_hostname() override { return hostname; }
};

// Runs one statement on the store's file through a connection of the test's own.
inline void exec_sql(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) == SQLITE_OK) {
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
}

// Appends `n` plain unsynced rows (app_switch in "Editor", distinct event_uuid) in one
// transaction: the store commits each append durably, which makes big fixtures slow.
inline void append_rows(corvane::LocalActivityDB& db, int n) {
  exec_sql(db.db_path(),
           "WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < " +
               std::to_string(n) +
               ") INSERT INTO activity_log (event_uuid, event_type, app_name, bundle_id, "
               "window_title, url, url_domain, duration_seconds, metadata, recorded_at) "
               "SELECT printf('018f3a5c-0000-7000-8000-%012x', abs(random()) % 281474976710656), "
               "'app_switch', 'Editor', 'com.example.editor', 'notes.txt', '', '', 0.0, '{}', "
               "'2024-05-01T10:00:00+00:00' FROM seq");
}

}  // namespace corvane_test
