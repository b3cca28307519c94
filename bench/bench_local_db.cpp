// The activity store against SQLite alone on the same file settings.
//
// Appends: LocalActivityDB::append_event against a bare prepared INSERT stepped in autocommit,
// both on a WAL file with SQLite's default synchronous level, so each pays the same commit.
// Goal: the store keeps at least 0.8 of the bare rate.
//
// Batches: get_unsynced_batch(500) on a store of 1,000,000 rows of which 500 are unsynced,
// against the same call on a store of 1,000 rows. The partial index should make the big store
// cost what the small one costs. Goal: within 2x.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "bench/bench_sqlite.h"
#include "bench/bench_support.h"
#include "corvane/store/local_db.h"

namespace {

namespace fs = std::filesystem;

using corvane_bench::bench_dir;

using corvane_bench::check;
using corvane_bench::exec;

sqlite3* open_raw(const fs::path& path) {
  sqlite3* db = nullptr;
  check(
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr),
      db, "open");
  sqlite3_busy_timeout(db, 5000);
  exec(db, "PRAGMA journal_mode=WAL");
  return db;
}

int synchronous_level(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, "PRAGMA synchronous", -1, &st, nullptr), db, "prepare");
  const int level = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
  sqlite3_finalize(st);
  return level;
}

constexpr const char* kInsert =
    "INSERT INTO activity_log (event_uuid, event_type, app_name, bundle_id, window_title, url, "
    "url_domain, duration_seconds, metadata, recorded_at, is_synced) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

base::json::Value sample_metadata() {
  base::json::Value m = base::json::Value::object();
  m["from_app"] = "Finder";
  m["artifact_id"] = "";
  m["context"] = base::json::Value::object();
  m["provenance"] = base::json::Value::object();
  return m;
}

corvane::NewEvent sample_event() {
  return corvane::NewEvent{.event_type = "app_switch",
                           .app_name = "Google Chrome",
                           .bundle_id = "com.google.Chrome",
                           .window_title = "Inbox (3) - Mail",
                           .url = "https://mail.example.com/inbox",
                           .url_domain = "mail.example.com",
                           .metadata = sample_metadata()};
}

// Binds one sample row, as the store would have built it, and steps it.
struct RawInsert {
  explicit RawInsert(sqlite3* db) : db(db) {
    check(sqlite3_prepare_v3(db, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr), db,
          "prepare insert");
  }
  ~RawInsert() { sqlite3_finalize(st); }
  void run(const std::string& uuid, int is_synced) {
    sqlite3_bind_text(st, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, "app_switch", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, "Google Chrome", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, "com.google.Chrome", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, "Inbox (3) - Mail", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 6, "https://mail.example.com/inbox", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 7, "mail.example.com", -1, SQLITE_STATIC);
    sqlite3_bind_double(st, 8, 0.0);
    sqlite3_bind_text(st, 9, metadata.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 10, "2024-05-01T10:00:00.123456+00:00", -1, SQLITE_STATIC);
    sqlite3_bind_int(st, 11, is_synced);
    check(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  }
  sqlite3* db;
  sqlite3_stmt* st = nullptr;
  const std::string metadata = base::json::write(sample_metadata(), base::json::Layout::kSpaced);
};

void BM_AppendEvent(benchmark::State& state) {
  const fs::path path = bench_dir() / "append_store.db";
  corvane::LocalActivityDB store(path);
  const corvane::NewEvent event = sample_event();
  for (auto _ : state) benchmark::DoNotOptimize(store.append_event(event));
  state.SetItemsProcessed(state.iterations());
}

void BM_RawInsert(benchmark::State& state) {
  const fs::path path = bench_dir() / "append_raw.db";
  { corvane::LocalActivityDB schema(path); }  // the same table and index
  sqlite3* db = open_raw(path);
  {
    RawInsert insert(db);
    const std::string uuid = corvane::uuid7();
    for (auto _ : state) insert.run(uuid, 0);
  }
  state.counters["synchronous"] = synchronous_level(db);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

// A store file of `rows` rows whose last `unsynced` are unsynced, built in one transaction.
fs::path build_store(long rows, long unsynced) {
  const fs::path path = bench_dir() / ("batch_" + std::to_string(rows) + ".db");
  if (fs::exists(path)) return path;
  { corvane::LocalActivityDB schema(path); }
  sqlite3* db = open_raw(path);
  exec(db, "PRAGMA synchronous=OFF");  // only this connection, only for the build
  exec(db, "BEGIN");
  {
    RawInsert insert(db);
    const std::string uuid = corvane::uuid7();
    for (long k = 0; k < rows; ++k) insert.run(uuid, k < rows - unsynced ? 1 : 0);
  }
  exec(db, "COMMIT");
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  return path;
}

void BM_UnsyncedBatch(benchmark::State& state) {
  const fs::path path = build_store(state.range(0), 500);
  corvane::LocalActivityDB store(path);
  for (auto _ : state) {
    auto batch = store.get_unsynced_batch(500);
    if (batch.size() != 500) state.SkipWithError("wrong batch size");
    benchmark::DoNotOptimize(batch);
  }
}

BENCHMARK(BM_AppendEvent)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawInsert)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_UnsyncedBatch)->Arg(1000)->Arg(1000000)->UseRealTime();

// The goals' ratios, after the table.
void print_ratios(const corvane_bench::TimeKeepingReporter& times) {
  const double store = times.seconds("BM_AppendEvent/");
  const double raw = times.seconds("BM_RawInsert/");
  const double small = times.seconds("BM_UnsyncedBatch/1000/");
  const double big = times.seconds("BM_UnsyncedBatch/1000000/");
  if (store > 0 && raw > 0) {
    std::printf("append_event rate / raw insert rate: %.3f (goal >= 0.8)\n", raw / store);
  }
  if (small > 0 && big > 0) {
    std::printf("unsynced batch 1,000,000 rows / 1,000 rows: %.3f (goal <= 2.0)\n", big / small);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corvane_bench::TimeKeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
