// The reads that run every minute and at every checkpoint on a store that keeps a year of rows.
//
// Rules: the monitor's rules_status broadcast of 1,000 rules (each rule's usage read from the
// store's session_end rows of its 24-hour window). Extension health: one checkpoint's
// extension-health counts (the last extension delivery, then the browser sessions since).
//
// Each runs on a store of 1,000 rows inside the window, and on a store of the same 1,000 rows
// behind 200,000 older ones of the same mix of kinds (extension deliveries and browser
// sessions among them). Inside the window the first row is an extension delivery, so both
// reads have the same window on both stores. Goal: the big store costs at most 1.5x the small.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/time.h"
#include "bench/bench_sqlite.h"
#include "bench/bench_support.h"
#include "corvane/engine/usage_rules.h"
#include "corvane/store/local_db.h"
#include "tests/support/manual_clock.h"

namespace {

namespace fs = std::filesystem;
using base::json::Value;

constexpr long kInsideRows = 1000;
constexpr long kOlderRows = 200000;
constexpr int kRules = 1000;
constexpr base::UnixMicros kNow = 1'714'557'600'000'000;  // 2024-05-01T10:00:00Z
constexpr base::UnixMicros kSecond = 1'000'000;
constexpr base::UnixMicros kWindow = 24LL * 3600 * kSecond;

using corvane_bench::bench_dir;

using corvane_bench::check;
using corvane_bench::exec;

struct Kind {
  const char* event_type;
  const char* app_name;
  const char* url;
};

// The mix of a day of rows, over and over: focus sessions of browsers and applications, the
// extension's deliveries, switches and snapshots.
constexpr std::array<Kind, 10> kMix = {{
    {"browser_navigation", "chrome", "https://news.example.com/a"},
    {"session_start", "Google Chrome", "https://news.example.com/a"},
    {"session_end", "Google Chrome", "https://news.example.com/a"},
    {"app_switch", "Xcode", ""},
    {"session_end", "Xcode", ""},
    {"context_snapshot", "Xcode", ""},
    {"browser_tab_change", "chrome", "https://video.example.com/watch"},
    {"session_end", "Firefox", "https://video.example.com/watch"},
    {"session_end", "Safari", "https://mail.example.com/inbox"},
    {"url_change", "Google Chrome", "https://news.example.com/b"},
}};

// A store of `older` rows spread over the year before the window, then the window's rows one
// minute apart, written through the store's own schema (its indexes included) in one
// transaction. The rules are cached as the sync companion caches them.
fs::path build_store(long older) {
  const fs::path path = bench_dir() / ("window_" + std::to_string(older) + ".db");
  if (fs::exists(path)) return path;
  {
    corvane::LocalActivityDB store(path);
    Value rules = Value::array();
    // The first rule matches the window's news pages, the others match nothing: every rule
    // reads all the window's session ends either way.
    for (int k = 0; k < kRules; ++k) {
      const std::string pattern = k == 0 ? "news.example.com" : "site" + std::to_string(k);
      rules.push_back(Value{{"name", "Site " + std::to_string(k)},
                            {"patterns", Value::array({pattern})},
                            {"time_limit_minutes", 30},
                            {"window_hours", 24}});
    }
    store.cache_settings(Value::object(), rules);
  }
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
  exec(db, "PRAGMA synchronous=OFF");  // only this connection, only for the build
  exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO activity_log (event_uuid, event_type, app_name, url, "
                           "duration_seconds, metadata, recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                           "'{}', ?6)",
                           -1, &st, nullptr),
        db, "prepare");
  const auto insert = [&](const Kind& kind, base::UnixMicros at) {
    const std::string uuid = corvane::uuid7();
    const std::string recorded_at = base::iso_utc(at);
    sqlite3_bind_text(st, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, kind.event_type, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, kind.app_name, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, kind.url, -1, SQLITE_STATIC);
    sqlite3_bind_double(st, 5, 42.0);
    sqlite3_bind_text(st, 6, recorded_at.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  };
  const base::UnixMicros window_start = kNow - kWindow;
  const base::UnixMicros older_step = 365 * kWindow / (kOlderRows + 1);
  const auto kind_of = [](long k) { return kMix[static_cast<std::size_t>(k) % kMix.size()]; };
  for (long k = 0; k < older; ++k) insert(kind_of(k), window_start - (older - k) * older_step);
  // Inside, the first row is the extension's last delivery; its other rows are browser time.
  for (long k = 0; k < kInsideRows; ++k) {
    Kind kind = kind_of(k);
    if (k > 0 && std::string_view(kind.event_type).starts_with("browser_")) {
      kind = {"session_end", "Google Chrome", kind.url};
    }
    insert(kind, window_start + kSecond + k * 60 * kSecond);
  }
  sqlite3_finalize(st);
  exec(db, "COMMIT");
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  return path;
}

class StoreHost final : public corvane::RulesHost {
 public:
  explicit StoreHost(std::shared_ptr<corvane::LocalActivityDB> store) : store_(std::move(store)) {}
  std::shared_ptr<corvane::LocalActivityDB> rules_store() override { return store_; }
  const corvane::UsageSession* open_session() override { return nullptr; }
  corvane::FrontmostApp frontmost_app() override { return {}; }
  std::pair<std::string, std::string> app_context(const std::string&, const std::string&,
                                                  const std::string& url,
                                                  const std::string& title) override {
    return {url, title};
  }

 private:
  std::shared_ptr<corvane::LocalActivityDB> store_;
};

// Keeps the last status list, so the broadcast is measured up to the message it hands over.
class StatusChannel final : public corvane::EngineChannel {
 public:
  Value last;
  void send_status(bool) override {}
  void send_app_switch(const std::string&, const std::string&, const std::string&) override {}
  void send_config_warning(const std::string&) override {}
  void send_moment(const Value&, const Value&, const Value&, const Value&, const Value&) override {}
  void send_rules_status(const Value& rules) override { last = rules; }
  void send_rule_timer(const std::string&, const Value&, const Value&, bool) override {}
  void send_limit_warning(const std::string&, double, const Value&, double) override {}
  void send_limit_exceeded(const std::string&, double, const Value&) override {}
};

void BM_RulesBroadcast(benchmark::State& state) {
  auto store = std::make_shared<corvane::LocalActivityDB>(build_store(state.range(0)));
  // The loop started a second less than a window ago, so the current window is the one that
  // began then, and holds the rows inside.
  corvane_test::ManualClock clock(kNow - kSecond);
  StoreHost host(store);
  StatusChannel channel;
  corvane::UsageRules rules(corvane::UsageRulesDeps{clock, base::system_process_runner(), host,
                                                    &channel, [](std::size_t) { return 0; }});
  rules.on_loop_start(kNow - kWindow);
  for (auto _ : state) {
    rules.broadcast_rules_status();
    if (channel.last.size() != kRules || !(channel.last[0]["used_minutes"].get<double>() > 0)) {
      state.SkipWithError("the statuses do not count the window's rows");
    }
  }
}

void BM_ExtensionCounts(benchmark::State& state) {
  corvane::LocalActivityDB store(build_store(state.range(0)));
  for (auto _ : state) {
    const corvane::CaptureCounts counts = store.browser_capture_counts();
    // Four of every ten rows inside are browser session ends, the first row aside.
    if (counts.browser_sessions_since != 399) state.SkipWithError("wrong session count");
    benchmark::DoNotOptimize(counts);
  }
}

BENCHMARK(BM_RulesBroadcast)->Arg(0)->Arg(kOlderRows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtensionCounts)
    ->Arg(0)
    ->Arg(kOlderRows)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The goals' ratios, after the table.
void print_ratios(const corvane_bench::TimeKeepingReporter& times) {
  const auto ratio = [&](const char* name, const char* what) {
    const double small = times.seconds(std::string(name) + "/0/");
    const double big = times.seconds(std::string(name) + "/" + std::to_string(kOlderRows) + "/");
    if (small > 0 && big > 0) {
      std::printf("%s, 201,000 rows / 1,000 rows: %.3f (goal <= 1.5)\n", what, big / small);
    }
  };
  ratio("BM_RulesBroadcast", "rules_status of 1,000 rules");
  ratio("BM_ExtensionCounts", "extension-health counts");
}

}  // namespace

int main(int argc, char** argv) {
  base::log::configure_companion(base::log::Level::kWarning);  // no "Loaded 1000 rules" lines
  const int status = corvane_bench::run_and_summarise(argc, argv, print_ratios);
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return status;
}
