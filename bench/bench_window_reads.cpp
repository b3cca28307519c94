// The reads that run every minute and at every checkpoint on a store that keeps a year of rows.
//
// Rules: the monitor's rules_status broadcast of 1,000 rules (each rule's usage read from the
// store's session_end rows of its 24-hour window). Extension health: one checkpoint's
// extension-health counts (the last extension delivery, then the browser sessions since).
//
// Each runs on a store of 1,000 rows inside the window, and on a store of the same 1,000 rows
// behind 200,000 older ones and before 200,000 dated up to a year ahead of now (what a clock
// that ran ahead leaves behind), all of the same mix of kinds (extension deliveries and browser
// sessions among them). Inside the window the first row is an extension delivery, so both
// reads have the same window on both stores. Goal: the big store costs at most 1.5x the small.
//
// Rules over a busy window: one rules_status broadcast over 5,000 session ends in the window,
// each with a url, title and bundle id of its own (nothing to share between rows), for 1 rule
// and for 1,000 rules (the rule cap). Goal: 1,000 rules in at most 0.5 s; the ratio against 1
// rule is printed.
//
// Many patterns over the busy window: 1,000 rules of 50 patterns and 1 rule of 60,000 (sizes of
// real accounts). Goal: each broadcast at most 0.5 s and at most 3x that of 1,000 rules of 1
// pattern; the 30-second limit check of an open browser session under 10 ms. The check is timed
// both while the window's rows stay as they were (the rules then keep the last read's sums) and
// just after a session row was written (a read of the window), and just after a reload of the
// same list (which keeps the list, its automaton and the last read's sums). Every broadcast here
// is timed just after a session row changed the window, so it reads the window's rows.
//
// The automaton's build, as a changed list makes it (each pattern lower-cased, then the
// automaton): 1,000 rules of 50 patterns and 1 rule of 60,000. Goal: each at most 5x the
// broadcast of 1,000 rules of 1 pattern above, in the same run. And a monitor's start with the
// busy window's rules cached: the rules loaded from the store (the cached list parsed, the
// automaton built) and the first rules_status broadcast, for 1,000 rules of 50 patterns against
// 1,000 rules of 1. Goal: at most 3x. The process's own start (its exec, config and store open)
// is not in it, which would add the same to both.
//
// The matching: 1,000 rules that each hold "e" over a 2,000-character title with an "e" in
// every word, against a title of the same length with none. Goal: at most 20x.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "bench/bench_sqlite.h"
#include "bench/bench_support.h"
#include "corvane/engine/pattern_set.h"
#include "corvane/engine/usage_rules.h"
#include "corvane/store/browser_health.h"
#include "corvane/store/local_db.h"
#include "tests/support/manual_clock.h"

namespace {

namespace fs = std::filesystem;
using base::json::Value;

constexpr long kInsideRows = 1000;
constexpr long kOlderRows = 200000;
constexpr long kAheadRows = 200000;  // on the big store only
constexpr long kBusyWindowRows = 5000;
constexpr int kRules = 1000;
constexpr int kRulePatterns = 50;        // each of the 1,000 rules, in the many-pattern case
constexpr int kOneRulePatterns = 60000;  // the one rule of the other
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

// `count` rules as the sync companion caches them. The first matches the window's news pages,
// the others match nothing (url parts, titles and bundle ids of other sites): every rule looks
// at all the window's session ends either way, and a rule that matches nothing looks at every
// text of every row.
Value rules_json(int count) {
  Value rules = Value::array();
  for (int k = 0; k < count; ++k) {
    std::string pattern = "news.example.com";
    if (k > 0) {
      pattern = k % 3 == 0   ? "site" + std::to_string(k) + ".example/"
                : k % 3 == 1 ? "Site " + std::to_string(k) + " Home"
                             : "com.site" + std::to_string(k) + ".app";
    }
    rules.push_back(Value{{"name", "Site " + std::to_string(k)},
                          {"patterns", Value::array({pattern})},
                          {"time_limit_minutes", 30},
                          {"window_hours", 24}});
  }
  return rules;
}

// A store of `older` rows spread over the year before the window, then the window's rows one
// minute apart, then (with `ahead`) as many rows again spread over the year after now, written
// through the store's own schema (its indexes included) in one transaction.
fs::path build_store(long older) {
  const bool ahead = older > 0;
  const fs::path path = bench_dir() / ("window_" + std::to_string(older) + ".db");
  if (fs::exists(path)) return path;
  {
    corvane::LocalActivityDB store(path);
    store.cache_settings(Value::object(), rules_json(kRules));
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
  if (ahead) {
    const base::UnixMicros ahead_step = 365 * kWindow / (kAheadRows + 1);
    for (long k = 0; k < kAheadRows; ++k) insert(kind_of(k), kNow + (k + 1) * ahead_step);
  }
  sqlite3_finalize(st);
  // Without its record of sessions the next open takes the session ends into it, as it does
  // for a store made before the record.
  exec(db, "DROP TABLE IF EXISTS session_pages; DROP TABLE IF EXISTS sessions");
  exec(db, "COMMIT");
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  return path;
}

// 5,000 session ends in the 24 hours before now, of browsers and applications, every one with
// texts of its own; and the rules the benchmark sets before it starts.
fs::path build_busy_store() {
  const fs::path path = bench_dir() / "busy_window.db";
  if (fs::exists(path)) return path;
  { corvane::LocalActivityDB store(path); }
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
  exec(db, "PRAGMA synchronous=OFF");
  exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO activity_log (event_uuid, event_type, app_name, bundle_id, "
                           "window_title, url, duration_seconds, metadata, recorded_at) VALUES "
                           "(?1, 'session_end', ?2, ?3, ?4, ?5, 17.0, '{}', ?6)",
                           -1, &st, nullptr),
        db, "prepare");
  struct App {
    const char* name;
    const char* bundle_id;
    const char* site;  // empty for an application without pages
  };
  constexpr std::array<App, 5> kApps = {{
      {"Google Chrome", "com.google.Chrome", "https://news.example.com/story/"},
      {"Safari", "com.apple.Safari", "https://mail.example.com/inbox/"},
      {"Xcode", "com.apple.dt.Xcode", ""},
      {"Slack", "com.tinyspeck.slackmacgap", ""},
      {"Firefox", "org.mozilla.firefox", "https://video.example.com/watch?v="},
  }};
  const base::UnixMicros window_start = kNow - kWindow;
  for (long k = 0; k < kBusyWindowRows; ++k) {
    const App& app = kApps[static_cast<std::size_t>(k) % kApps.size()];
    const std::string number = std::to_string(k);
    const std::string url = *app.site != '\0' ? app.site + number : "";
    const std::string title = std::string(app.name) + " window " + number + " - Project Notes";
    const std::string uuid = corvane::uuid7();
    const std::string recorded_at = base::iso_utc(window_start + kSecond + k * 17 * kSecond);
    sqlite3_bind_text(st, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, app.name, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, app.bundle_id, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, url.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, recorded_at.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  // Without its record of sessions the next open takes the session ends into it, as it does
  // for a store made before the record.
  exec(db, "DROP TABLE IF EXISTS session_pages; DROP TABLE IF EXISTS sessions");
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

// Changes the window's sessions between two timed reads, as a session ended in between does:
// the usage rules keep the last read's sums while the window's sessions stay the same, and a
// broadcast over a store that a session has just changed reads the window again. One recorded
// session of no duration (it counts for no rule) replaces the one before it, from a connection
// of its own, outside the timing.
class WindowToucher {
 public:
  explicit WindowToucher(const fs::path& path) {
    check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), db_, "open");
  }
  WindowToucher(const WindowToucher&) = delete;
  WindowToucher& operator=(const WindowToucher&) = delete;
  ~WindowToucher() {
    remove_last();
    sqlite3_close(db_);
  }
  void touch(benchmark::State& state) {
    state.PauseTiming();
    remove_last();
    const std::string at = std::to_string(kNow - kWindow / 2);
    const std::string sql =
        "INSERT INTO sessions (run_id, bundle_id, app_name, started_at, beat_at, "
        "beat_offset_seconds, ended_at, end_reason, duration_seconds) VALUES ('', '', 'Bench', " +
        at + ", " + at + ", 0.0, " + at + ", 'bench', 0.0)";
    exec(db_, sql.c_str());
    last_ = sqlite3_last_insert_rowid(db_);
    state.ResumeTiming();
  }

 private:
  void remove_last() {
    if (last_ == 0) return;
    exec(db_, ("DELETE FROM sessions WHERE id = " + std::to_string(last_)).c_str());
    last_ = 0;
  }
  sqlite3* db_ = nullptr;
  sqlite3_int64 last_ = 0;
};

void BM_RulesBroadcast(benchmark::State& state) {
  const fs::path path = build_store(state.range(0));
  auto store = std::make_shared<corvane::LocalActivityDB>(path);
  WindowToucher toucher(path);
  // The loop started a second less than a window ago, so the current window is the one that
  // began then, and holds the rows inside.
  corvane_test::ManualClock clock(kNow - kSecond);
  StoreHost host(store);
  StatusChannel channel;
  corvane::UsageRules rules(corvane::UsageRulesDeps{clock, base::system_process_runner(), host,
                                                    &channel, [](std::size_t) { return 0; }});
  rules.on_loop_start(kNow - kWindow);
  // Two of every ten rows inside are news session ends, the first row aside: 199 of 42 s.
  constexpr double kNewsMinutes = 139.3;
  for (auto _ : state) {
    toucher.touch(state);
    rules.broadcast_rules_status();
    if (channel.last.size() != kRules ||
        channel.last[0]["used_minutes"].get<double>() != kNewsMinutes) {
      state.SkipWithError("the statuses do not count the window's rows, and only those");
    }
  }
}

void BM_RulesOverABusyWindow(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const fs::path path = build_busy_store();
  auto store = std::make_shared<corvane::LocalActivityDB>(path);
  WindowToucher toucher(path);
  store->cache_settings(Value::object(), rules_json(count));
  corvane_test::ManualClock clock(kNow - kSecond);  // as above: the window began a day ago
  StoreHost host(store);
  StatusChannel channel;
  corvane::UsageRules rules(corvane::UsageRulesDeps{clock, base::system_process_runner(), host,
                                                    &channel, [](std::size_t) { return 0; }});
  rules.on_loop_start(kNow - kWindow);
  // Every fifth row is a news page: 1,000 of 17 s.
  constexpr double kNewsMinutes = 1000 * 17 / 60.0;
  for (auto _ : state) {
    toucher.touch(state);
    rules.broadcast_rules_status();
    if (channel.last.size() != static_cast<std::size_t>(count) ||
        std::abs(channel.last[0]["used_minutes"].get<double>() - kNewsMinutes) > 0.05) {
      state.SkipWithError("the statuses do not count the window's rows");
    }
    for (std::size_t k = 1; k < channel.last.size(); ++k) {
      if (channel.last[k]["used_minutes"].get<double>() != 0.0) {
        state.SkipWithError("a rule that matches nothing counted something");
        break;
      }
    }
  }
}

// `count` rules of `patterns` patterns each, limits far off: the first pattern of the first rule
// matches the window's news pages, every other one nothing (url parts, title words and bundle
// ids of other sites, as a user's long block lists hold).
Value many_pattern_rules(int count, int patterns) {
  Value rules = Value::array();
  for (int k = 0; k < count; ++k) {
    Value list = Value::array();
    for (int j = 0; j < patterns; ++j) {
      const std::string id = std::to_string(k) + "-" + std::to_string(j);
      list.push_back(k == 0 && j == 0 ? std::string("news.example.com")
                     : j % 3 == 0     ? "site" + id + ".example/"
                     : j % 3 == 1     ? "Site " + id + " Home"
                                      : "com.site" + id + ".app");
    }
    rules.push_back(Value{{"name", "Site " + std::to_string(k)},
                          {"patterns", std::move(list)},
                          {"time_limit_minutes", 100000},
                          {"window_hours", 24}});
  }
  return rules;
}

// The busy store's host with a browser session open on a news page, in front.
class OpenSessionHost final : public corvane::RulesHost {
 public:
  OpenSessionHost(std::shared_ptr<corvane::LocalActivityDB> store, const base::Clock& clock)
      : store_(std::move(store)) {
    session_.app_name = "Google Chrome";
    session_.bundle_id = "com.google.Chrome";
    session_.url = "https://news.example.com/story/open";
    session_.title = "Open story";
    session_.start_boot_seconds = clock.boot_seconds() - 60.0;
  }
  std::shared_ptr<corvane::LocalActivityDB> rules_store() override { return store_; }
  const corvane::UsageSession* open_session() override { return &session_; }
  corvane::UsageSession& session() { return session_; }
  corvane::FrontmostApp frontmost_app() override { return {session_.bundle_id, session_.app_name}; }
  std::pair<std::string, std::string> app_context(const std::string&, const std::string&,
                                                  const std::string& url,
                                                  const std::string& title) override {
    return {url, title};
  }

 private:
  std::shared_ptr<corvane::LocalActivityDB> store_;
  corvane::UsageSession session_;
};

// Arguments: rules, patterns per rule, and what is timed: 0 the rules_status broadcast over a
// window a session row has just changed; 1 the 30-second limit check of the open session (its
// one matching rule, its countdown) while the window's rows stay as they were, as between two
// application switches; 2 that check just after a session row was written; 3 a reload of the
// unchanged list (the minute's reload) and the check after it.
void BM_ManyPatternsOverABusyWindow(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const fs::path path = build_busy_store();
  auto store = std::make_shared<corvane::LocalActivityDB>(path);
  WindowToucher toucher(path);
  store->cache_settings(Value::object(),
                        many_pattern_rules(count, static_cast<int>(state.range(1))));
  corvane_test::ManualClock clock(kNow - kSecond);
  OpenSessionHost host(store, clock);
  StatusChannel channel;
  corvane::UsageRules rules(corvane::UsageRulesDeps{clock, base::system_process_runner(), host,
                                                    &channel, [](std::size_t) { return 0; }});
  rules.on_loop_start(kNow - kWindow);
  // Every fifth row is a news page, and the open session is one more minute of news.
  constexpr double kNewsMinutes = 1000 * 17 / 60.0 + 1.0;
  const auto what = state.range(2);
  for (auto _ : state) {
    if (what == 0 || what == 2) toucher.touch(state);
    if (what == 3) rules.reload_rules();
    if (what != 0) {
      rules.check_current_session_limits(&host.session());
      continue;
    }
    rules.broadcast_rules_status();
    if (channel.last.size() != static_cast<std::size_t>(count) ||
        std::abs(channel.last[0]["used_minutes"].get<double>() - kNewsMinutes) > 0.05) {
      state.SkipWithError("the statuses do not count the window's rows");
    }
    for (std::size_t k = 1; k < channel.last.size(); ++k) {
      if (channel.last[k]["used_minutes"].get<double>() != 0.0) {
        state.SkipWithError("a rule that matches nothing counted something");
        break;
      }
    }
  }
}

// The automaton of `count` rules of `patterns` patterns, built as a changed list builds it.
void BM_PatternSetBuild(benchmark::State& state) {
  const std::vector<corvane::UsageRule> rules = corvane::rules_from_json(
      many_pattern_rules(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  for (auto _ : state) {
    std::vector<std::vector<std::string>> lowered;
    lowered.reserve(rules.size());
    for (const corvane::UsageRule& rule : rules) {
      auto& list = lowered.emplace_back();
      list.reserve(rule.patterns.size());
      for (const std::string& p : rule.patterns) list.push_back(base::text::lower(p));
    }
    const corvane::PatternSet set(lowered);
    std::vector<std::uint32_t> owners;
    set.owners_in("https://news.example.com/story/1", owners);
    if (owners != std::vector<std::uint32_t>{0}) state.SkipWithError("the automaton is wrong");
  }
}

// A monitor's start with the busy window and `count` rules of `patterns` patterns cached: the
// rules loaded from the store (their automaton built), the windows' reference read, and the
// first rules_status broadcast.
void BM_FirstRulesStatusAtStart(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const fs::path path = build_busy_store();
  auto store = std::make_shared<corvane::LocalActivityDB>(path);
  store->cache_settings(Value::object(),
                        many_pattern_rules(count, static_cast<int>(state.range(1))));
  corvane_test::ManualClock clock(kNow - kSecond);
  OpenSessionHost host(store, clock);
  StatusChannel channel;
  std::optional<corvane::UsageRules> rules;
  for (auto _ : state) {
    // The rules of the iteration before go outside the timing: a start tears nothing down.
    state.PauseTiming();
    rules.reset();
    state.ResumeTiming();
    rules.emplace(corvane::UsageRulesDeps{clock, base::system_process_runner(), host, &channel,
                                          [](std::size_t) { return 0; }});
    rules->on_loop_start(kNow - kWindow);
    rules->broadcast_rules_status();
    if (channel.last.size() != static_cast<std::size_t>(count)) {
      state.SkipWithError("the statuses do not list the rules");
    }
  }
}

// A 2,000-character title: words of five letters, each with an "e" or (`with_e` false) none.
std::string long_title(bool with_e) {
  constexpr std::array<std::string_view, 4> kWords = {"there", "metal", "cable", "lodge"};
  constexpr std::array<std::string_view, 4> kPlain = {"which", "along", "burst", "mocha"};
  std::string title;
  for (std::size_t k = 0; title.size() < 2000; ++k) {
    title += (with_e ? kWords : kPlain)[k % kWords.size()];
    title += ' ';
  }
  title.resize(2000);
  return title;
}

// 1,000 owners that each hold "e", over the title with an "e" in every word (1) or none (0).
void BM_PatternSetMatch(benchmark::State& state) {
  const std::vector<std::vector<std::string>> patterns(kRules, std::vector<std::string>{"e"});
  const corvane::PatternSet set(patterns);
  const bool with_e = state.range(0) != 0;
  const std::string title = long_title(with_e);
  std::vector<std::uint32_t> owners;
  for (auto _ : state) {
    owners.clear();
    set.owners_in(title, owners);
    if (owners.size() != (with_e ? static_cast<std::size_t>(kRules) : 0u)) {
      state.SkipWithError("the owners are wrong");
    }
    benchmark::DoNotOptimize(owners.data());
  }
}

void BM_ExtensionCounts(benchmark::State& state) {
  // The present is the benchmark's, not the machine's: the rows ahead stay ahead.
  const corvane_test::ManualClock clock(kNow);
  corvane::LocalActivityDB store(build_store(state.range(0)), clock);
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
BENCHMARK(BM_RulesOverABusyWindow)
    ->Arg(1)
    ->Arg(kRules)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ManyPatternsOverABusyWindow)
    ->Args({kRules, 1, 0})
    ->Args({kRules, kRulePatterns, 0})
    ->Args({1, kOneRulePatterns, 0})
    ->Args({kRules, kRulePatterns, 1})
    ->Args({1, kOneRulePatterns, 1})
    ->Args({kRules, kRulePatterns, 2})
    ->Args({1, kOneRulePatterns, 2})
    ->Args({kRules, kRulePatterns, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PatternSetBuild)
    ->Args({kRules, kRulePatterns})
    ->Args({1, kOneRulePatterns})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FirstRulesStatusAtStart)
    ->Args({kRules, 1})
    ->Args({kRules, kRulePatterns})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PatternSetMatch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The goals' ratios, after the table.
void print_ratios(const corvane_bench::TimeKeepingReporter& times) {
  const auto ratio = [&](const char* name, const char* what) {
    const double small = times.seconds(std::string(name) + "/0/");
    const double big = times.seconds(std::string(name) + "/" + std::to_string(kOlderRows) + "/");
    if (small > 0 && big > 0) {
      std::printf("%s, 401,000 rows / 1,000 rows: %.3f (goal <= 1.5)\n", what, big / small);
    }
  };
  ratio("BM_RulesBroadcast", "rules_status of 1,000 rules");
  ratio("BM_ExtensionCounts", "extension-health counts");
  const double one = times.seconds("BM_RulesOverABusyWindow/1/");
  const double all = times.seconds("BM_RulesOverABusyWindow/" + std::to_string(kRules) + "/");
  if (one > 0 && all > 0) {
    std::printf(
        "rules_status over 5,000 rows in the window: 1,000 rules %.3f s (goal <= 0.5), "
        "1,000 rules / 1 rule: %.1f\n",
        all, all / one);
  }
  const auto many = [&](int count, int patterns, int check) {
    return times.seconds("BM_ManyPatternsOverABusyWindow/" + std::to_string(count) + "/" +
                         std::to_string(patterns) + "/" + std::to_string(check) + "/");
  };
  const double plain = many(kRules, 1, 0);
  const double wide = many(kRules, kRulePatterns, 0);
  const double long_list = many(1, kOneRulePatterns, 0);
  if (plain > 0 && wide > 0 && long_list > 0) {
    std::printf(
        "rules_status over 5,000 rows: 1,000 rules of 50 patterns %.3f s (%.1fx 1,000 rules of "
        "1), 1 rule of 60,000 patterns %.3f s (%.1fx) (goal <= 0.5 s and <= 3x)\n",
        wide, wide / plain, long_list, long_list / plain);
  }
  const double check_wide = many(kRules, kRulePatterns, 1);
  const double check_long = many(1, kOneRulePatterns, 1);
  if (check_wide > 0 && check_long > 0) {
    std::printf(
        "limit check of the open session: 1,000 rules of 50 patterns %.1f ms, 1 rule of 60,000 "
        "patterns %.1f ms (goal < 10 ms); just after a session row: %.1f ms, %.1f ms\n",
        check_wide * 1e3, check_long * 1e3, many(kRules, kRulePatterns, 2) * 1e3,
        many(1, kOneRulePatterns, 2) * 1e3);
  }
  const double reload_check = many(kRules, kRulePatterns, 3);
  if (reload_check > 0) {
    std::printf(
        "a reload of the unchanged list of 1,000 rules of 50 patterns and the check after it: "
        "%.1f ms (the list, its automaton and the last read's sums kept)\n",
        reload_check * 1e3);
  }
  const double build_wide = times.seconds("BM_PatternSetBuild/" + std::to_string(kRules) + "/" +
                                          std::to_string(kRulePatterns) + "/");
  const double build_long =
      times.seconds("BM_PatternSetBuild/1/" + std::to_string(kOneRulePatterns) + "/");
  if (plain > 0 && build_wide > 0 && build_long > 0) {
    std::printf(
        "automaton build: 1,000 rules of 50 patterns %.1f ms (%.2fx the rules_status of 1,000 "
        "rules of 1 over 5,000 rows), 1 rule of 60,000 patterns %.1f ms (%.2fx) (goal <= 5x)\n",
        build_wide * 1e3, build_wide / plain, build_long * 1e3, build_long / plain);
  }
  const double start_plain =
      times.seconds("BM_FirstRulesStatusAtStart/" + std::to_string(kRules) + "/1/");
  const double start_wide = times.seconds("BM_FirstRulesStatusAtStart/" + std::to_string(kRules) +
                                          "/" + std::to_string(kRulePatterns) + "/");
  if (start_plain > 0 && start_wide > 0) {
    std::printf(
        "first rules_status at a monitor's start over 5,000 rows: 1,000 rules of 50 patterns "
        "%.1f ms, 1,000 rules of 1 %.1f ms: %.2fx (goal <= 3x)\n",
        start_wide * 1e3, start_plain * 1e3, start_wide / start_plain);
  }
  const double match_none = times.seconds("BM_PatternSetMatch/0/");
  const double match_every = times.seconds("BM_PatternSetMatch/1/");
  if (match_none > 0 && match_every > 0) {
    std::printf(
        "matching 1,000 rules that each hold \"e\" over a 2,000-character title: with an e in "
        "every word %.1f us, with none %.1f us: %.1fx (goal <= 20x)\n",
        match_every * 1e6, match_none * 1e6, match_every / match_none);
  }
}

// ---- extension health without a recent delivery ----------------------------------------------
//
// The sync companion's extension-health counts (bounded at STALE_AFTER_BROWSER_SESSIONS, as it
// calls them) on a store that the extension never delivered to, and on one whose only delivery
// is a year old: 1,000 rows against 1,000,000, of the mix above with the extension's rows made
// browser session ends (four in ten rows), spread over the year before now. Goal: the big store
// costs at most 1.5x the small. The unbounded count on the same stores is the cost before.

constexpr long kStaleSmallRows = 1000;
constexpr long kStaleBigRows = 1'000'000;

fs::path build_stale_store(long rows, bool delivered_a_year_ago) {
  const fs::path path = bench_dir() / ("stale_" + std::to_string(rows) +
                                       (delivered_a_year_ago ? "_year_old" : "_never") + ".db");
  if (fs::exists(path)) return path;
  { corvane::LocalActivityDB store(path); }
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
  exec(db, "PRAGMA synchronous=OFF");
  exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO activity_log (event_uuid, event_type, app_name, url, "
                           "duration_seconds, metadata, recorded_at, is_synced) VALUES (?1, ?2, "
                           "?3, ?4, 42.0, '{}', ?5, 1)",
                           -1, &st, nullptr),
        db, "prepare");
  const auto insert = [&](const Kind& kind, base::UnixMicros at) {
    const std::string uuid = corvane::uuid7();
    const std::string recorded_at = base::iso_utc(at);
    sqlite3_bind_text(st, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, kind.event_type, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, kind.app_name, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, kind.url, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, recorded_at.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  };
  const base::UnixMicros year = 365 * kWindow;
  if (delivered_a_year_ago) insert(kMix[0], kNow - year);
  const base::UnixMicros step = year / (rows + 1);
  for (long k = 0; k < rows; ++k) {
    Kind kind = kMix[static_cast<std::size_t>(k) % kMix.size()];
    if (std::string_view(kind.event_type).starts_with("browser_")) {
      kind = {"session_end", "Google Chrome", kind.url};
    }
    insert(kind, kNow - year + (k + 1) * step);
  }
  sqlite3_finalize(st);
  // Without its record of sessions the next open takes the session ends into it, as it does
  // for a store made before the record.
  exec(db, "DROP TABLE IF EXISTS session_pages; DROP TABLE IF EXISTS sessions");
  exec(db, "COMMIT");
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  return path;
}

void stale_counts(benchmark::State& state, bool delivered_a_year_ago, long long at_most) {
  const corvane_test::ManualClock clock(kNow);
  const long rows = static_cast<long>(state.range(0));
  corvane::LocalActivityDB store(build_stale_store(rows, delivered_a_year_ago), clock);
  const long long every = rows * 4 / 10;
  const long long expected = at_most < 0 ? every : std::min(every, at_most);
  for (auto _ : state) {
    const corvane::CaptureCounts counts = store.browser_capture_counts(at_most);
    if (counts.ever_delivered != delivered_a_year_ago ||
        counts.browser_sessions_since != expected) {
      state.SkipWithError("wrong extension evidence");
    }
    benchmark::DoNotOptimize(counts);
  }
}

void BM_ExtensionCountsNeverDelivered(benchmark::State& state) {
  stale_counts(state, false, corvane::STALE_AFTER_BROWSER_SESSIONS);
}
void BM_ExtensionCountsYearOldDelivery(benchmark::State& state) {
  stale_counts(state, true, corvane::STALE_AFTER_BROWSER_SESSIONS);
}
void BM_ExtensionCountsNeverDeliveredUnbounded(benchmark::State& state) {
  stale_counts(state, false, -1);
}
void BM_ExtensionCountsYearOldDeliveryUnbounded(benchmark::State& state) {
  stale_counts(state, true, -1);
}

BENCHMARK(BM_ExtensionCountsNeverDelivered)
    ->Arg(kStaleSmallRows)
    ->Arg(kStaleBigRows)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_ExtensionCountsYearOldDelivery)
    ->Arg(kStaleSmallRows)
    ->Arg(kStaleBigRows)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_ExtensionCountsNeverDeliveredUnbounded)
    ->Arg(kStaleSmallRows)
    ->Arg(kStaleBigRows)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_ExtensionCountsYearOldDeliveryUnbounded)
    ->Arg(kStaleSmallRows)
    ->Arg(kStaleBigRows)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void print_stale_ratios(const corvane_bench::TimeKeepingReporter& times) {
  for (const char* name : {"BM_ExtensionCountsNeverDelivered", "BM_ExtensionCountsYearOldDelivery",
                           "BM_ExtensionCountsNeverDeliveredUnbounded",
                           "BM_ExtensionCountsYearOldDeliveryUnbounded"}) {
    const double small =
        times.seconds(std::string(name) + "/" + std::to_string(kStaleSmallRows) + "/");
    const double big = times.seconds(std::string(name) + "/" + std::to_string(kStaleBigRows) + "/");
    if (small > 0 && big > 0) {
      std::printf("%s, 1,000,000 rows / 1,000 rows: %.3f%s\n", name, big / small,
                  std::string_view(name).ends_with("Unbounded") ? " (the whole count, before)"
                                                                : " (goal <= 1.5)");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  base::log::configure_companion(base::log::Level::kWarning);  // no "Loaded 1000 rules" lines
  const int status =
      corvane_bench::run_and_summarise(argc, argv, [](const corvane_bench::TimeKeepingReporter& t) {
        print_ratios(t);
        print_stale_ratios(t);
      });
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return status;
}
