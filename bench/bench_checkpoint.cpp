// The checkpoint exchange of the sync companion.
//
// Body: building and encoding the body of 500 realistic rows (write_checkpoint_request, the
// compact ASCII text, and encode_checkpoint_body, gzip at level 9) against zlib alone compressing
// the same text at the same level in the same run. The difference is what building the JSON
// costs (BM_BodyJsonOnly measures it on its own). Goal: JSON building costs no more than the
// compression (ratio <= 1.0).
//
// Drain: one pass of the sync loop over 100,000 unsynced rows against the loopback fake web
// service, which acknowledges every batch; reported as rows per second (items_per_second).
//
// Peak memory: one exchange (do_checkpoint against the loopback fake service) over a store of
// 500 unsynced rows of 1 MiB each, against the size of the JSON text its body carried. The peak
// is the growth of getrusage's ru_maxrss over the exchange, in a child forked for it (a forked
// process starts with its high-water mark at its current size, so the growth is the exchange's
// own). Goal: under 2x. Printed next to it for contrast: the same 500 rows read as one batch and
// written as one text (not compressed), as the exchange did when it held the batch whole.
//
// Idle pass: one pass of the sync loop with nothing to send (the heartbeat, the checkpoint with
// the machine's real probes, the extension-health count among them, against the loopback fake
// service, which acknowledges nothing), on a store of 250,000 sessions of an application
// without the extension (Safari) and no delivery, against a store of 1,000 such rows; reported
// as the CPU time of the sync's own thread per pass (the fake service's thread is not counted).
// Goal: the big store costs at most 1.5x the small one.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/stop.h"
#include "base/time.h"
#include "bench/bench_support.h"
#include "companions/checkpoint.h"
#include "companions/device_probes.h"
#include "companions/sync_manager.h"
#include "corvane/config.h"
#include "corvane/store/local_db.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using base::json::Value;

// The machine probes cost nothing here: the benchmark is about the body.
class ConstantProbes final : public corvane::DeviceProbes {
 public:
  std::string get_local_timezone() override { return "Europe/Berlin"; }
  std::optional<bool> check_accessibility() override { return std::nullopt; }
  std::optional<std::string> check_browser_extension(corvane::LocalActivityDB&) override {
    return "ok";
  }
  bool check_paused() override { return false; }
  std::string get_machine_hostname() override { return "studio"; }
};

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// A context snapshot as the monitor stores it in session and switch rows.
std::string context_metadata(int k) {
  Value context = Value::object();
  context["version"] = 1;
  context["window_title"] = "Quarterly plan \u2014 draft " + std::to_string(k % 17) + ".docx";
  context["artifact"] = Value{{"id", "document:/Users/ana/Documents/plan-" + std::to_string(k % 9)},
                              {"type", "document"},
                              {"name", "plan.docx"},
                              {"category", "work"},
                              {"confidence", 0.85},
                              {"source", "window_title"}};
  context["system"] = Value{{"on_battery", false}, {"screens", 2}, {"idle_seconds", 3.5}};
  Value metadata = Value::object();
  metadata["from_app"] = "Slack";
  metadata["context"] = context;
  metadata["provenance"] = Value{{"primary", "user_switch"},
                                 {"confidence", 0.9},
                                 {"reasons", Value::array({"keyboard", "recent_input"})}};
  return base::json::write(metadata, base::json::Layout::kSpaced);
}

// Appends `rows` realistic rows in one transaction: switches, page changes and ended sessions,
// some titles with non-ASCII text.
void seed(const fs::path& path, int rows) {
  { corvane::LocalActivityDB schema(path); }
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  check(sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO activity_log (event_uuid, event_type, app_name, bundle_id, "
                           "window_title, url, url_domain, duration_seconds, metadata, "
                           "recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                           -1, &st, nullptr),
        db, "prepare");
  const std::string now = base::iso_utc(base::system_clock().now_utc());
  for (int k = 0; k < rows; ++k) {
    const std::string uuid = corvane::uuid7();
    const int kind = k % 3;
    const std::string title =
        kind == 0   ? "Inbox (3) \u2013 ana@example.com \u2013 Mail"
        : kind == 1 ? "Caf\u00e9 menus \u00b7 Pull request #" + std::to_string(k) + " \u00b7 GitHub"
                    : "plan.docx";
    const std::string metadata = kind == 1 ? "{}" : context_metadata(k);
    sqlite3_bind_text(st, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2,
                      kind == 0   ? "app_switch"
                      : kind == 1 ? "url_change"
                                  : "session_end",
                      -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, kind == 2 ? "Microsoft Word" : "Google Chrome", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, kind == 2 ? "com.microsoft.Word" : "com.google.Chrome", -1,
                      SQLITE_STATIC);
    sqlite3_bind_text(st, 5, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, kind == 1 ? "https://github.com/example/menus/pull/42?tab=files" : "",
                      -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 7, kind == 1 ? "github.com" : "", -1, SQLITE_STATIC);
    sqlite3_bind_double(st, 8, kind == 2 ? 312.75 : 0.0);
    sqlite3_bind_text(st, 9, metadata.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 10, now.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

// gzip of `text` at level 9 with zlib alone, the bare limit of the body's compression.
std::string zlib_gzip(const std::string& text) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

struct BodyFixture {
  BodyFixture() {
    seed(home.data_file("activity.db"), 500);
    store.emplace(home.data_file("activity.db"));
    batch = store->get_unsynced_batch(500);
    config.device_id = "dev-1";
    config.app_version = "2.9.7";
    text = corvane::write_checkpoint_request(config, batch, "h1", probes, *store);
  }
  corvane_test::TempHome home;
  std::optional<corvane::LocalActivityDB> store;
  std::vector<corvane::EventRow> batch;
  corvane::LocalConfig config;
  ConstantProbes probes;
  std::string text;
};

BodyFixture& body_fixture() {
  static BodyFixture fixture;
  return fixture;
}

void BM_CheckpointBody(benchmark::State& state) {
  BodyFixture& f = body_fixture();
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string body = corvane::encode_checkpoint_body(
        corvane::write_checkpoint_request(f.config, f.batch, "h1", f.probes, *f.store));
    size = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["json_bytes"] = static_cast<double>(f.text.size());
  state.counters["gzip_bytes"] = static_cast<double>(size);
  state.SetItemsProcessed(state.iterations() * static_cast<long>(f.batch.size()));
}

void BM_BodyJsonOnly(benchmark::State& state) {
  BodyFixture& f = body_fixture();
  for (auto _ : state) {
    const std::string text =
        corvane::write_checkpoint_request(f.config, f.batch, "h1", f.probes, *f.store);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(f.batch.size()));
}

void BM_ZlibAlone(benchmark::State& state) {
  BodyFixture& f = body_fixture();
  for (auto _ : state) {
    const std::string gz = zlib_gzip(f.text);
    benchmark::DoNotOptimize(gz.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(f.batch.size()));
}

void BM_Drain100k(benchmark::State& state) {
  constexpr int kRows = 100'000;
  corvane_test::TempHome home;
  corvane_test::FakeHttpService service;
  service.answer(corvane::CHECKPOINT_PATH,
                 corvane_test::ScriptedAnswer{200, "{\"highest_local_id\": 9000000000}", {}, 0.0});
  home.write_data_file("config.json", "{\"server_url\": \"" + service.origin() +
                                          "\", \"api_key\": \"key-1\", \"device_id\": \"dev-1\"}");
  seed(home.data_file("activity.db"), kRows);

  base::StopToken stop;
  base::SystemSleeper sleeper(stop);
  base::http::CurlClient http;
  ConstantProbes probes;
  corvane::SyncManager sync(
      std::nullopt,
      corvane::SyncDependencies{base::system_clock(), sleeper, http, probes, nullptr, &stop, 30.0});
  sync.start();
  sqlite3* db = nullptr;
  sqlite3_open(home.data_file("activity.db").c_str(), &db);
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(db, "UPDATE activity_log SET is_synced = 0", nullptr, nullptr, nullptr);
    service.clear_requests();
    state.ResumeTiming();
    sync.run_one_pass();
    if (sync.store().get_unsynced_count() != 0) state.SkipWithError("rows left unsynced");
  }
  sqlite3_close(db);
  state.counters["exchanges"] = static_cast<double>(service.count(corvane::CHECKPOINT_PATH));
  state.SetItemsProcessed(state.iterations() * kRows);
}

// 500 rows of 1 MiB each: window titles of pseudo-random words, as a hostile or broken
// extension might report them (text that compresses about as well as real pages do).
void seed_large(const fs::path& path, int rows, std::size_t row_bytes) {
  { corvane::LocalActivityDB schema(path); }
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  check(sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO activity_log (event_uuid, event_type, app_name, "
                           "window_title, metadata, recorded_at) "
                           "VALUES (?1, 'url_change', 'Google Chrome', ?2, '{}', ?3)",
                           -1, &st, nullptr),
        db, "prepare");
  static const char* const kWords[] = {"report",  "draft",  "menu",  "caf\u00e9", "plan",   "inbox",
                                       "quarter", "budget", "notes", "review",    "agenda", "x"};
  const std::string now = base::iso_utc(base::system_clock().now_utc());
  std::uint32_t x = 2463534242u;
  std::string title;
  for (int k = 0; k < rows; ++k) {
    title.clear();
    while (title.size() < row_bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      title += kWords[x % 12];
      title += static_cast<char>('0' + (x >> 8) % 10);
      title += ' ';
    }
    title.resize(row_bytes);
    const std::string uuid = corvane::uuid7();
    sqlite3_bind_text(st, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, title.data(), static_cast<int>(title.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 3, now.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

// The growth of the high-water mark of resident memory while `work` runs, in a child forked
// for it; 0 when the child failed. Bytes.
double peak_growth_in_child(const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    double growth = 0;
    try {
      rusage before{};
      ::getrusage(RUSAGE_SELF, &before);
      work();
      rusage after{};
      ::getrusage(RUSAGE_SELF, &after);
      growth = static_cast<double>(after.ru_maxrss - before.ru_maxrss) * 1024.0;  // KiB
    } catch (...) {
      growth = 0;
    }
    const ssize_t n = ::write(fds[1], &growth, sizeof growth);
    ::_exit(n == static_cast<ssize_t>(sizeof growth) ? 0 : 1);
  }
  ::close(fds[1]);
  double growth = 0;
  if (pid < 0 || ::read(fds[0], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) {
    growth = 0;
  }
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return growth;
}

struct PeakFigures {
  double streamed_peak = 0;  // one exchange as the sync companion makes it
  double body_text = 0;      // the JSON text that exchange's body carried
  double body_gzip = 0;
  double rows = 0;
  double whole_peak = 0;  // the same 500 rows read as one batch and written as one text
  double whole_text = 0;
};
PeakFigures g_peak;

void BM_CheckpointPeakMemory(benchmark::State& state) {
  constexpr int kRows = 500;
  constexpr std::size_t kRowBytes = std::size_t{1} << 20;
  corvane_test::TempHome home;
  corvane_test::FakeHttpService service;
  // Nothing is acknowledged: the store stays as it is for the contrast below.
  service.answer(corvane::CHECKPOINT_PATH, corvane_test::ScriptedAnswer{200, "{}", {}, 0.0});
  const fs::path path = home.data_file("activity.db");
  seed_large(path, kRows, kRowBytes);
  corvane::LocalConfig config;
  config.server_url = service.origin();
  config.api_key = "key-1";
  config.device_id = "dev-1";
  config.app_version = "2.9.7";
  base::http::CurlClient http;
  ConstantProbes probes;

  for (auto _ : state) {
    g_peak.streamed_peak = peak_growth_in_child([&] {
      corvane::LocalActivityDB store(path);
      corvane::do_checkpoint(config, store, "h1", corvane::CheckpointContext{http, probes});
    });
    g_peak.whole_peak = peak_growth_in_child([&] {
      corvane::LocalActivityDB store(path);
      const auto batch = store.get_unsynced_batch(kRows);
      const std::string text =
          corvane::write_checkpoint_request(config, batch, "h1", probes, store);
      // Compressing half a gigabyte at level 9 would only add minutes and the compressed copy.
      benchmark::DoNotOptimize(text.data());
    });
  }
  const auto requests = service.requests_to(corvane::CHECKPOINT_PATH);
  if (requests.empty() || g_peak.streamed_peak <= 0) {
    state.SkipWithError("the exchange did not reach the service");
    return;
  }
  const std::string& text = requests.back().body;
  g_peak.body_text = static_cast<double>(text.size());
  g_peak.body_gzip = static_cast<double>(corvane::encode_checkpoint_body(text).size());
  const auto parsed = base::json::parse(text);
  g_peak.rows = parsed ? static_cast<double>((*parsed)["activities"].size()) : 0;
  {
    corvane::LocalActivityDB store(path);
    g_peak.whole_text =
        static_cast<double>(corvane::write_checkpoint_request(
                                config, store.get_unsynced_batch(kRows), "h1", probes, store)
                                .size());
  }
  state.counters["peak_MiB"] = g_peak.streamed_peak / (1 << 20);
  state.counters["body_text_MiB"] = g_peak.body_text / (1 << 20);
  state.counters["rows"] = g_peak.rows;
}

// `rows` session_end rows of Safari, already synced, over the half year before now.
void seed_safari_sessions(const fs::path& path, long rows) {
  { corvane::LocalActivityDB schema(path); }
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  const long long now = base::system_clock().now_utc() / 1'000'000;
  const std::string sql =
      "PRAGMA synchronous=OFF; BEGIN; WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 "
      "FROM n WHERE k < " +
      std::to_string(rows - 1) +
      ") INSERT INTO activity_log (event_uuid, event_type, app_name, bundle_id, window_title, "
      "url, url_domain, duration_seconds, metadata, recorded_at, is_synced) SELECT "
      "printf('%08x-%04x-7%03x-8%03x-%012x', k / 65536, k % 65536, k % 4096, k * 7 % 4096, k), "
      "'session_end', 'Safari', 'com.apple.Safari', 'Page ' || (k % 977), "
      "'https://news.example.com/a/' || (k % 5003), 'news.example.com', 60.0, '{}', "
      "strftime('%Y-%m-%dT%H:%M:%S+00:00', " +
      std::to_string(now - 182LL * 86400) + " + k * " +
      std::to_string(std::max(1L, 182L * 86400 / rows)) +
      ", 'unixepoch'), 1 FROM n; COMMIT; PRAGMA wal_checkpoint(TRUNCATE);";
  check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, "seed");
  sqlite3_close(db);
}

std::map<long, double> g_idle_cpu_seconds;  // by the store's rows: CPU per pass

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_IdleSyncPass(benchmark::State& state) {
  const long rows = static_cast<long>(state.range(0));
  corvane_test::TempHome home;
  corvane_test::FakeHttpService service;
  service.answer(corvane::CHECKPOINT_PATH, corvane_test::ScriptedAnswer{200, "{}", {}, 0.0});
  home.write_data_file("config.json", "{\"server_url\": \"" + service.origin() +
                                          "\", \"api_key\": \"key-1\", \"device_id\": \"dev-1\"}");
  seed_safari_sessions(home.data_file("activity.db"), rows);

  base::StopToken stop;
  base::SystemSleeper sleeper(stop);
  base::http::CurlClient http;
  corvane::SystemDeviceProbes probes;
  corvane::SyncManager sync(
      std::nullopt,
      corvane::SyncDependencies{base::system_clock(), sleeper, http, probes, nullptr, &stop, 30.0});
  sync.start();
  sync.run_one_pass();  // the start's clean-up and configuration read, which idle passes skip
  double cpu = 0;
  for (auto _ : state) {
    const double began = thread_cpu_seconds();
    sync.run_one_pass();
    cpu += thread_cpu_seconds() - began;
  }
  const auto bodies = service.requests_to(corvane::CHECKPOINT_PATH);
  const auto body = bodies.empty() ? std::nullopt : base::json::parse(bodies.back().body);
  if (!body || (*body)["browser_extension_state"] != "ok" || !(*body)["activities"].empty()) {
    state.SkipWithError("the passes did not send the idle checkpoint with the extension's state");
    return;
  }
  g_idle_cpu_seconds[rows] = cpu / static_cast<double>(state.iterations());
  state.counters["cpu_us_per_pass"] = g_idle_cpu_seconds[rows] * 1e6;
}

constexpr long kIdleSmallRows = 1'000;
constexpr long kIdleBigRows = 250'000;

BENCHMARK(BM_IdleSyncPass)
    ->Arg(kIdleSmallRows)
    ->Arg(kIdleBigRows)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_CheckpointPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CheckpointBody)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BodyJsonOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZlibAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Drain100k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The goal's ratio, after the table.
void print_ratios(const corvane_bench::TimeKeepingReporter& times) {
  const double body = times.seconds("BM_CheckpointBody/") * 1e3;
  const double json = times.seconds("BM_BodyJsonOnly/") * 1e3;
  const double zlib = times.seconds("BM_ZlibAlone/") * 1e3;
  if (body > 0 && zlib > 0) {
    std::printf(
        "JSON building / compression: %.3f by difference (body %.3f ms - zlib alone "
        "%.3f ms), %.3f measured alone (%.3f ms); goal <= 1.0\n",
        (body - zlib) / zlib, body, zlib, json / zlib, json);
  }
  const auto small = g_idle_cpu_seconds.find(kIdleSmallRows);
  const auto big = g_idle_cpu_seconds.find(kIdleBigRows);
  if (small != g_idle_cpu_seconds.end() && big != g_idle_cpu_seconds.end() && small->second > 0) {
    std::printf(
        "Idle sync pass CPU, 250,000 Safari sessions / 1,000 rows: %.3f (%.1f us / %.1f us a "
        "pass of the sync's thread); goal <= 1.5\n",
        big->second / small->second, big->second * 1e6, small->second * 1e6);
  }
  if (g_peak.streamed_peak > 0 && g_peak.body_text > 0) {
    constexpr double kMiB = 1 << 20;
    std::printf(
        "Peak memory / body text: %.2f (one exchange over 500 rows of 1 MiB: peak +%.1f MiB by "
        "ru_maxrss in a forked child; body %.0f rows, %.2f MiB of JSON text, %.2f MiB gzip); "
        "goal < 2.0\n",
        g_peak.streamed_peak / g_peak.body_text, g_peak.streamed_peak / kMiB, g_peak.rows,
        g_peak.body_text / kMiB, g_peak.body_gzip / kMiB);
    if (g_peak.whole_peak > 0 && g_peak.whole_text > 0) {
      std::printf(
          "  for contrast, the 500 rows held as one batch and one text (%.1f MiB, not "
          "compressed): peak +%.1f MiB\n",
          g_peak.whole_text / kMiB, g_peak.whole_peak / kMiB);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Each acknowledged batch would log; the numbers are what matters here.
  base::log::configure_companion(base::log::Level::kError);
  corvane_bench::TimeKeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
