// The companions' start on a big store: what the whole-file quick check costs, and how soon the
// monitor records its first session, on a store of 5 million rows.
//
// QuickCheck: PRAGMA quick_check(1) over the store, what an open with OpenCheck::kWholeFile
// reads before anything else. FirstSession: from the monitor's start (its open of the store)
// to its first row committed, on three stores:
// - upgraded: the store has the whole schema; the monitor opens it as it does
//   (OpenCheck::kSchemaOnly) or, for comparison, with the whole-file check every open made.
// - together: a store of the previous version (no idx_type_recorded); the two companions open
//   it at the same moment, each as it does. Whichever builds the index, the other waits.
// - during_upgrade: the same store, the monitor starting once the sync companion's open holds
//   the write lock to build the index.
// Both of these also give sync_open_s, the sync companion's open (the last run's): its quick
// check, then its wait for the monitor's build or its own build.
// Goal: the first session within 2 s of the monitor's start.
// CleanupBacklog: the sync companion's age clean-up of 2.5 million rows older than 365 days, and
// the longest wait of another writer's appends meanwhile.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/time.h"
#include "bench/bench_sqlite.h"
#include "bench/bench_support.h"
#include "corvane/store/local_db.h"
#include "tests/support/previous_store_schema.h"

namespace {

namespace fs = std::filesystem;
using corvane::LocalActivityDB;
using corvane::OpenCheck;
using corvane_bench::bench_dir;
using corvane_bench::check;
using corvane_bench::exec;

constexpr long kRows = 5'000'000;
constexpr long long kYearStart = 1'682'935'200;  // 2023-05-01T10:00:00Z, a year of rows after

// A store the previous version made of kRows rows over a year, in the mix of kinds a day of
// use leaves: the whole schema but idx_type_recorded. Built once, checkpointed and closed.
fs::path previous_store() {
  const fs::path path = bench_dir() / "previous.db";
  if (fs::exists(path)) return path;
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  exec(db, corvane_test::kPreviousVersionSchemaSql);
  const long long step = 365LL * 86400 / kRows + 1;
  const std::string insert =
      "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < " +
      std::to_string(kRows - 1) +
      ") INSERT INTO activity_log (event_uuid, event_type, app_name, bundle_id, window_title, "
      "url, url_domain, duration_seconds, metadata, recorded_at, is_synced) SELECT "
      "printf('%08x-%04x-7%03x-8%03x-%012x', k / 65536, k % 65536, k % 4096, k * 7 % 4096, k), "
      "CASE k % 10 WHEN 0 THEN 'browser_navigation' WHEN 1 THEN 'session_start' WHEN 2 THEN "
      "'session_end' WHEN 3 THEN 'app_switch' WHEN 4 THEN 'session_end' WHEN 5 THEN "
      "'context_snapshot' WHEN 6 THEN 'browser_tab_change' WHEN 7 THEN 'session_end' WHEN 8 "
      "THEN 'session_end' ELSE 'url_change' END, "
      "CASE k % 4 WHEN 0 THEN 'Google Chrome' WHEN 1 THEN 'Xcode' WHEN 2 THEN 'Firefox' ELSE "
      "'Safari' END, 'com.example.app' || (k % 4), 'Page title number ' || (k % 977), "
      "'https://news.example.com/a/' || (k % 5003), 'news.example.com', (k % 600) * 1.5, '{}', "
      "strftime('%Y-%m-%dT%H:%M:%S', " +
      std::to_string(kYearStart) + " + k * " + std::to_string(step) +
      ", 'unixepoch') || '.123456+00:00', 1 FROM n";
  exec(db, ("BEGIN;" + insert + "; COMMIT; PRAGMA wal_checkpoint(TRUNCATE);").c_str());
  sqlite3_close(db);
  return path;
}

// The same store with the whole schema, as this version leaves it.
fs::path upgraded_store() {
  const fs::path path = bench_dir() / "upgraded.db";
  if (fs::exists(path)) return path;
  fs::copy_file(previous_store(), path);
  LocalActivityDB(path, base::system_clock(), nullptr, 5000, OpenCheck::kSchemaOnly).close();
  return path;
}

// A fresh copy of the previous version's store for one run.
fs::path previous_copy() {
  const fs::path path = bench_dir() / "run.db";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  fs::copy_file(previous_store(), path);
  return path;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The monitor's start: its open of the store, then its first row.
void record_first_session(const fs::path& path, OpenCheck check) {
  LocalActivityDB monitor(path, base::system_clock(), nullptr, 5000, check);
  monitor.append_event({.event_type = "session_start", .app_name = "Xcode"});
}

// True once some connection holds the file's write lock (a try that takes it gives it back).
bool write_lock_taken(const fs::path& path) {
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return (rc & 0xff) == SQLITE_BUSY;
}

void BM_QuickCheck(benchmark::State& state) {
  sqlite3* db = nullptr;
  check(sqlite3_open(upgraded_store().c_str(), &db), db, "open");
  for (auto _ : state) exec(db, "PRAGMA quick_check(1)");
  sqlite3_close(db);
}

// Arg 0: the monitor's open; 1: the whole-file check every open used to make.
void BM_FirstSessionUpgraded(benchmark::State& state) {
  const fs::path path = upgraded_store();
  const OpenCheck check = state.range(0) == 0 ? OpenCheck::kSchemaOnly : OpenCheck::kWholeFile;
  for (auto _ : state) record_first_session(path, check);
}

void BM_FirstSessionTogether(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path path = previous_copy();
    const auto start = std::chrono::steady_clock::now();
    double sync_open = 0;
    std::thread sync([&] {
      const auto began = std::chrono::steady_clock::now();
      LocalActivityDB(path, base::system_clock()).close();
      sync_open = seconds_since(began);
    });
    record_first_session(path, OpenCheck::kSchemaOnly);
    state.SetIterationTime(seconds_since(start));
    sync.join();
    state.counters["sync_open_s"] = sync_open;
  }
}

void BM_FirstSessionDuringUpgrade(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path path = previous_copy();
    double sync_open = 0;
    std::thread sync([&] {
      const auto began = std::chrono::steady_clock::now();
      LocalActivityDB(path, base::system_clock()).close();
      sync_open = seconds_since(began);
    });
    while (!write_lock_taken(path)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto start = std::chrono::steady_clock::now();
    record_first_session(path, OpenCheck::kSchemaOnly);
    state.SetIterationTime(seconds_since(start));
    sync.join();
    state.counters["sync_open_s"] = sync_open;
  }
}

// The wall clock 568 days after the store's first row. The rows lie 7 s apart (405 days in
// all), so those of its first 203 days, 2.5 million, are older than 365 days. Steady time is the
// machine's.
class AfterTheBacklog final : public base::Clock {
 public:
  base::UnixMicros now_utc() const override {
    return (kYearStart + (365LL + 203) * 86400) * 1'000'000;
  }
  double steady_seconds() const override { return base::system_clock().steady_seconds(); }
};

// The sync companion's age clean-up on that backlog, while another companion appends a row
// every 20 ms with the usual 5 s busy time-out. max_writer_wait_s is the longest one of those
// appends took: the longest the clean-up kept another writer waiting (goal: about a second at
// most). Iteration time is the whole clean-up.
void BM_CleanupBacklog(benchmark::State& state) {
  const AfterTheBacklog clock;
  for (auto _ : state) {
    const fs::path path = bench_dir() / "cleanup.db";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
    fs::copy_file(upgraded_store(), path);
    LocalActivityDB sync(path, clock, nullptr, 5000, OpenCheck::kSchemaOnly);
    LocalActivityDB monitor(path, base::system_clock(), nullptr, 5000, OpenCheck::kSchemaOnly);
    std::atomic<bool> done = false;
    double longest = 0;
    long failed = 0;
    std::thread writer([&] {
      while (!done) {
        const auto began = std::chrono::steady_clock::now();
        try {
          monitor.append_event({.event_type = "app_switch", .app_name = "Xcode"});
        } catch (const corvane::DbError&) {
          ++failed;
        }
        longest = std::max(longest, seconds_since(began));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const long long deleted = sync.cleanup_old_records(365);
    state.SetIterationTime(seconds_since(start));
    done = true;
    writer.join();
    state.counters["deleted"] = static_cast<double>(deleted);
    state.counters["max_writer_wait_s"] = longest;
    state.counters["writer_failures"] = static_cast<double>(failed);
  }
}

BENCHMARK(BM_QuickCheck)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstSessionUpgraded)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FirstSessionTogether)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_FirstSessionDuringUpgrade)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_CleanupBacklog)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void print_goal(const corvane_bench::TimeKeepingReporter& times) {
  const auto line = [&](const char* name, const char* what) {
    const double t = times.seconds(name);
    if (t > 0) std::printf("first session, %s: %.2f s (goal <= 2)\n", what, t);
  };
  line("BM_FirstSessionUpgraded/0/", "upgraded store");
  line("BM_FirstSessionTogether/", "both companions start on the previous version's store");
  line("BM_FirstSessionDuringUpgrade/", "monitor starts while sync builds the index");
}

}  // namespace

int main(int argc, char** argv) {
  base::log::configure_companion(base::log::Level::kWarning);
  const int status = corvane_bench::run_and_summarise(argc, argv, print_goal);
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return status;
}
