/*
 * Tests for the usage-rule engine: reading a cached rule list, matching a session's bundle id, URL
 * or title against each rule's patterns, summing the time used in a rule's window from stored rows
 * plus the open session, and the countdown, warning, limit, redirect and notification that follow
 * from that sum. Most tests build a World: a temporary store, a fake host that supplies the open
 * session and the front application, a channel that records each message as text, and a scripted
 * runner that records each tool run. A test calls on_loop_start before anything that depends on a
 * window, then moves the manual clock and calls a check. It reads the results from channel
 * messages, store rows, log lines and the recorded tool runs.
 */
#include "corvane/engine/usage_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "corvane/store/local_db.h"
#include "tests/support/fake_tools.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_process_runner.h"
#include "tests/support/temp_home.h"

namespace {

using base::json::Value;
using corvane::UsageRule;
using corvane::UsageRules;
using corvane::UsageSession;
using corvane_test::LogCapture;
using corvane_test::ScriptedProcessRunner;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Most tests pass this to on_loop_start, so on a fresh store every window's blocks are counted
// from it.
constexpr base::UnixMicros kT0 = 1'700'000'000'000'000;  // 2023-11-14T22:13:20+00:00
// The bundle id that has a tab script in the redirect tests; its redirects appear as "osascript --
// corvane:redirect-tab".
constexpr const char* kChromeId = "com.google.Chrome";
constexpr const char* kFirefox = "org.mozilla.firefox";
// A page that every "youtube" pattern matches; stored rows and open sessions reuse it so their
// time adds up for the same rule.
constexpr const char* kVideoUrl = "https://www.youtube.com/watch?v=1";

// Converts minutes after kT0 to a timestamp through seconds, so fractions survive; for example
// at_minutes(25.5) is kT0 plus 1530 seconds.
base::UnixMicros at_minutes(double minutes) { return kT0 + base::from_seconds(minutes * 60.0); }

// The spaced layout puts a space after each colon and comma, which is how every expected message
// and row below is spelled, such as {"rule": "yt", "active": true}.
std::string spaced(const Value& value) {
  return base::json::write(value, base::json::Layout::kSpaced);
}

// Throws on a malformed literal, so a typo in a test's JSON fails that test instead of passing an
// empty value to the engine.
Value parse(const std::string& text) {
  auto value = base::json::parse(text);
  if (!value) throw std::runtime_error("bad test JSON: " + text);
  return *value;
}

// The engine's view of the running host. Each answer comes from a public field that a test can set
// at any point: the store, the open session, the front application, and the page a browser reports
// for a bundle id.
class FakeHost final : public corvane::RulesHost {
 public:
  // Shared with World::db until a test assigns another store or null, which changes what the next
  // window or usage read sees.
  std::shared_ptr<corvane::LocalActivityDB> store;
  std::optional<UsageSession> session;
  corvane::FrontmostApp front;
  // For each bundle id, the (url, title) that app_context reports; changing an entry mimics the
  // browser moving to another page between two checks.
  std::map<std::string, std::pair<std::string, std::string>> pages;

  std::shared_ptr<corvane::LocalActivityDB> rules_store() override { return store; }
  // The pointer points into `session` itself, so assigning host.session again (as World::open
  // does) changes what the engine sees through it.
  const UsageSession* open_session() override { return session ? &*session : nullptr; }
  corvane::FrontmostApp frontmost_app() override { return front; }
  std::pair<std::string, std::string> app_context(const std::string& bundle_id, const std::string&,
                                                  const std::string& fallback_url,
                                                  const std::string& fallback_title) override {
    auto it = pages.find(bundle_id);
    // A bundle id that has no entry returns the caller's own fallback url and title, so a test
    // without a registered page keeps the session's page.
    return it == pages.end() ? std::pair{fallback_url, fallback_title} : it->second;
  }
};

// Each message as its type and its data in the channel's key order, with the rounding the
// channel's builders apply to plain doubles.
class RulesChannel final : public corvane::EngineChannel {
 public:
  // One string per message in the order sent; take() empties it.
  std::vector<std::string> sent;

  // Messages that are not about rules are recorded by their type alone, so a test can only check
  // that they were sent and in what order.
  void send_status(bool on) override { sent.push_back(on ? "status true" : "status false"); }
  void send_app_switch(const std::string&, const std::string&, const std::string&) override {
    sent.push_back("app_switch");
  }
  void send_config_warning(const std::string&) override { sent.push_back("config_warning"); }
  void send_moment(const Value&, const Value&, const Value&, const Value&, const Value&) override {
    sent.push_back("moment");
  }
  void send_rules_status(const Value& rules) override {
    sent.push_back("rules_status " + spaced(rules));
  }
  // The remaining and limit values pass through unrounded, so an expected 15.0 or 4.5 is exactly
  // what the engine built; the field order here fixes the key order in the expected strings.
  void send_rule_timer(const std::string& rule, const Value& remaining, const Value& limit,
                       bool active) override {
    Value data = Value::object();
    data["rule"] = rule;
    data["remaining_minutes"] = remaining;
    data["limit_minutes"] = limit;
    data["active"] = active;
    sent.push_back("rule_timer " + spaced(data));
  }
  // Usage and remaining are rounded to one decimal, while the limit Value is kept as given, so a
  // limit of 30 prints 30 and a limit of 30.0 prints 30.0.
  void send_limit_warning(const std::string& rule, double usage, const Value& limit,
                          double remaining) override {
    Value data = Value::object();
    data["rule"] = rule;
    data["usage_minutes"] = base::text::round_one_decimal(usage);
    data["limit_minutes"] = limit;
    data["remaining_minutes"] = base::text::round_one_decimal(remaining);
    sent.push_back("limit_warning " + spaced(data));
  }
  // 1805.25 seconds is 30.0875 minutes, which this rounding prints as 30.1.
  void send_limit_exceeded(const std::string& rule, double usage, const Value& limit) override {
    Value data = Value::object();
    data["rule"] = rule;
    data["usage_minutes"] = base::text::round_one_decimal(usage);
    data["limit_minutes"] = limit;
    sent.push_back("limit_exceeded " + spaced(data));
  }
  // Returns the messages so far and leaves the list empty, so each check sees only the messages
  // that it caused.
  std::vector<std::string> take() { return std::exchange(sent, {}); }
};

// One temp home with its store, a host with an open session, a recording channel and a
// scripted process runner whose tools all succeed unless a test says otherwise.
struct World {
  // Declared first, so it is constructed before and destroyed after every member that can log.
  LogCapture quiet;  // tests that read the log capture it themselves
  corvane_test::TempHome home;
  // Shared by the store and the engine; tests move time only through set().
  corvane_test::ManualClock clock{kT0};
  std::shared_ptr<corvane::LocalActivityDB> db;
  FakeHost host;
  RulesChannel channel;
  ScriptedProcessRunner runner;
  // make() replaces it, which is how a test restarts the engine on the same store file.
  std::unique_ptr<UsageRules> rules;

  World() {
    // The store file is in the temporary home, so a second LocalActivityDB or a raw sqlite handle
    // can open the same path.
    db = std::make_shared<corvane::LocalActivityDB>(home.data_dir() / "activity.db", clock);
    host.store = db;
    // By default the tab script, the notification script and `open` all exit with status 0; a test
    // that needs a failure or a timeout overrides one of them with runner.on.
    runner.on(std::string(corvane::REDIRECT_TAB_SCRIPT_MARKER),
              {ScriptedProcessRunner::exit_status(0)});
    runner.on(std::string(corvane::LIMIT_NOTIFICATION_SCRIPT_MARKER),
              {ScriptedProcessRunner::exit_status(0)});
    runner.on("open", {ScriptedProcessRunner::exit_status(0)});
  }

  // Builds a new engine over the current store. The list is written to the cache first because the
  // engine loads its rules from there when it is constructed. The default chooser always returns
  // index 0, so the notification text does not vary. With with_channel false the engine gets a
  // null channel.
  UsageRules& make(
      const Value& rules_json, bool with_channel = true,
      corvane::RandomChoice choose = [](std::size_t) { return std::size_t{0}; }) {
    // The settings object is empty; only the rules part of the cache matters to these tests.
    db->cache_settings(Value::object(), rules_json);
    rules = std::make_unique<UsageRules>(corvane::UsageRulesDeps{
        clock, runner, host, with_channel ? &channel : nullptr, std::move(choose), nullptr});
    return *rules;
  }

  // Sets the open session and puts its application in front under the same bundle id, so the
  // engine sees the session's own application as frontmost.
  void open(const std::string& bundle_id, const std::string& app_name, const std::string& url,
            const std::string& title, base::UnixMicros start) {
    UsageSession s;
    s.bundle_id = bundle_id;
    s.app_name = app_name;
    s.url = url;
    s.title = title;
    s.start_time = start;
    // Opened that long ago on the boot clock too.
    s.start_boot_seconds = clock.boot_seconds() - base::to_seconds(clock.now_utc() - start);
    host.session = s;
    host.front = {bundle_id, app_name};
  }

  // An ended session of the store's record that began at `started_at`, of one page, with its
  // session_end row, as the monitor writes them.
  void stored(const std::string& app_name, const std::string& url, double duration,
              base::UnixMicros started_at, const std::string& bundle_id = "",
              const std::string& title = "") {
    // The one page's seconds equal the whole duration, so all of the session counts for that page;
    // the session_end event also becomes an unsynced row that rows() can list.
    db->record_ended_session(
        corvane::RecordedSession{
            .bundle_id = bundle_id,
            .app_name = app_name,
            .started_at = started_at,
            .duration_seconds = duration,
            .pages = {corvane::RecordedPage{.url = url, .title = title, .seconds = duration}}},
        corvane::NewEvent{.event_type = "session_end",
                          .app_name = app_name,
                          .bundle_id = bundle_id,
                          .window_title = title,
                          .url = url,
                          .duration_seconds = duration});
  }

  // The rows of `type`: application name and metadata.
  std::vector<std::string> rows(const std::string& type) {
    // Collects every unsynced event row of the given type, as "<app name> <metadata>", for example
    // Google Chrome {"rule_name": "YouTube", "usage_seconds": 1800.0}.
    std::vector<std::string> out;
    for (const auto& row : db->get_unsynced_batch()) {
      if (row.event_type == type) out.push_back(row.app_name + " " + spaced(row.metadata));
    }
    return out;
  }

  // The tools run so far: the tool and, for osascript, the script's marker line.
  std::vector<std::string> tools() const {
    std::vector<std::string> out;
    for (const auto& run : runner.runs()) {
      std::string what = run.argv.at(0);
      // An argv of exactly three with "-e" second is an osascript run. Only the script's first
      // line is kept, the marker comment, so "osascript -- corvane:redirect-tab" names the script
      // without its URL.
      if (run.argv.size() == 3 && run.argv[1] == "-e") {
        what += " " + run.argv[2].substr(0, run.argv[2].find('\n'));
      } else {
        for (std::size_t i = 1; i < run.argv.size(); ++i) what += " " + run.argv[i];
      }
      out.push_back(what);
    }
    return out;
  }
};

// The limit is a parameter so that tests can pass 30, 30.0 or 10; whether it is an integer or a
// float shows in every message and row that echoes it.
Value video_rule(Value limit = 30) {
  return Value{{"name", "YouTube"},
               {"patterns", Value::array({"youtube"})},
               {"time_limit_minutes", std::move(limit)},
               {"window_hours", 24},
               {"redirect_url", "https://focus.example/back-to-work"}};
}

// --- short names ---

TEST(ShortRuleName, TableFirstHitThenTheFirstWordOfWhatIsLeft) {
  // A name given to short_rule_name and the short form expected back.
  struct Case {
    const char* name;
    const char* short_name;
  };
  // Worked cases: "YouTube Limit" hits the table and gives "yt"; "My Custom Rule" has no hit, so
  // its first word is lower-cased to "my"; "Stack Overflow" has no hit and its first word is cut
  // to four characters, "stac". An empty name gives an empty short name.
  const Case cases[] = {
      {"YouTube Limit", "yt"},
      {"Slack", "slk"},
      {"My Custom Rule", "my"},
      {"docs.com", "docs"},
      {"", ""},
      {"Netflix", "nf"},
      {"netflix.com", "x"},          // the host key "x.com" comes before "netflix"
      {"Reddit and YouTube", "yt"},  // table order, not the order in the name
      {"youtu.be links", "yt"},
      {"news.ycombinator.com", "hn"},
      {"Hacker News", "hn"},
      {"Work Timer Block", "work"},       // " block", then " timer"
      {"Stack Overflow", "stac"},         // cut to four characters
      {"\u00c9COLE limit", "\u00e9col"},  // lower-cased, four code points
      {" Limit", " Lim"},                 // blank remainder: the name's own first four, case kept
      {"  .COM  ", "  .C"},
      // Control characters are dropped before the rest: a line break or an escape never
      // reaches the title, and the cut counts only what is shown.
      {"\x1b[2J\nAB\tC\u0085D", "[2ja"},
      {"\x1b]0;Tw\x07itch", "tw"},
      {"\r\n", ""},
  };
  // The name is streamed on failure, so the failing input shows in the output.
  for (const auto& c : cases) {
    EXPECT_EQ(corvane::short_rule_name(c.name), c.short_name) << "name '" << c.name << "'";
  }
}

// --- building rules ---

std::string describe(const UsageRule& r) {
  // Joins the patterns with commas and no space, for example "a,b".
  std::string patterns;
  for (const auto& p : r.patterns) patterns += (patterns.empty() ? "" : ",") + p;
  char hours[32];
  // %g prints the hours in their shortest form, such as 1.5, 0.0166667 or -1e+300, which is how
  // the expected strings spell them.
  std::snprintf(hours, sizeof hours, "%g", r.window_hours);
  // The fields are name|patterns|limit|limit seconds|hours|redirect|on or off. dump() keeps the
  // limit's JSON type, so 30 and 30.0 differ, and the compact seconds show null when the product
  // has no finite value.
  return r.name + "|" + patterns + "|" + r.time_limit_minutes.dump() + "|" +
         base::json::write(r.limit_seconds_value(), base::json::Layout::kCompact) + "|" + hours +
         "|" + r.redirect_url + "|" + (r.is_enabled ? "on" : "off");
}

TEST(RulesFromJson, WrongTypedFieldsFallBackAsUsersExpect) {
  struct Case {
    const char* element;
    const char* rule;
  };
  // Traced cases: an empty object gives every default (no name or patterns, 30 minutes = 1800
  // seconds, 24 hours, the default redirect, enabled). Entries in the patterns list that are not
  // strings are dropped, so ["a", 5, null, "b"] keeps a and b. 2.5 minutes gives 150.0 seconds. A
  // field of the wrong type falls back to its default. is_enabled is false for null, 0, "", [] and
  // {}, and true for "no" and 1. A window of 0 or below is kept as sent, and 8760 hours (365 days)
  // is still accepted.
  const Case cases[] = {
      {R"({})", "||30|1800|24|https://www.google.com|on"},
      {R"({"name": "A", "patterns": ["a", 5, null, "b"], "time_limit_minutes": 45,
           "window_hours": 12, "redirect_url": "https://x.test/", "is_enabled": true})",
       "A|a,b|45|2700|12|https://x.test/|on"},
      {R"({"time_limit_minutes": 30.0})", "||30.0|1800.0|24|https://www.google.com|on"},
      {R"({"time_limit_minutes": 2.5})", "||2.5|150.0|24|https://www.google.com|on"},
      // Taken as sent; only the seconds that overflow to infinity are null.
      {R"({"time_limit_minutes": -1e308})", "||-1e+308|null|24|https://www.google.com|on"},
      {R"({"time_limit_minutes": 1e308})", "||1e+308|null|24|https://www.google.com|on"},
      {R"({"time_limit_minutes": "45"})", "||30|1800|24|https://www.google.com|on"},
      {R"({"time_limit_minutes": null})", "||30|1800|24|https://www.google.com|on"},
      {R"({"time_limit_minutes": true})", "||30|1800|24|https://www.google.com|on"},
      {R"({"patterns": "youtube"})", "||30|1800|24|https://www.google.com|on"},
      {R"({"patterns": null})", "||30|1800|24|https://www.google.com|on"},
      {R"({"name": 5})", "||30|1800|24|https://www.google.com|on"},
      {R"({"window_hours": "x"})", "||30|1800|24|https://www.google.com|on"},
      {R"({"window_hours": 1.5})", "||30|1800|1.5|https://www.google.com|on"},
      {R"({"window_hours": 0})", "||30|1800|0|https://www.google.com|on"},
      // Above 0, a window holds between a minute and a year, or it is the default day.
      {R"({"window_hours": 1e300})", "||30|1800|24|https://www.google.com|on"},
      {R"({"window_hours": 5e-324})", "||30|1800|24|https://www.google.com|on"},
      {R"({"window_hours": 0.0166})", "||30|1800|24|https://www.google.com|on"},
      {R"({"window_hours": 0.016666666666666666})",
       "||30|1800|0.0166667|https://www.google.com|on"},
      {R"({"window_hours": 8760})", "||30|1800|8760|https://www.google.com|on"},
      {R"({"window_hours": 8760.001})", "||30|1800|24|https://www.google.com|on"},
      {R"({"window_hours": -1e300})", "||30|1800|-1e+300|https://www.google.com|on"},
      {R"({"window_hours": -5e-324})", "||30|1800|-4.94066e-324|https://www.google.com|on"},
      {R"({"is_enabled": null})", "||30|1800|24|https://www.google.com|off"},
      {R"({"is_enabled": 0})", "||30|1800|24|https://www.google.com|off"},
      {R"({"is_enabled": ""})", "||30|1800|24|https://www.google.com|off"},
      {R"({"is_enabled": []})", "||30|1800|24|https://www.google.com|off"},
      {R"({"is_enabled": {}})", "||30|1800|24|https://www.google.com|off"},
      {R"({"is_enabled": "no"})", "||30|1800|24|https://www.google.com|on"},
      {R"({"is_enabled": 1})", "||30|1800|24|https://www.google.com|on"},
      {R"({"redirect_url": ""})", "||30|1800|24|https://www.google.com|on"},
      {R"({"redirect_url": null})", "||30|1800|24|https://www.google.com|on"},
      {R"({"redirect_url": 7})", "||30|1800|24|https://www.google.com|on"},
      {R"js({"redirect_url": "javascript:alert(1)"})js", "||30|1800|24|https://www.google.com|on"},
      {R"({"redirect_url": "-a Terminal"})", "||30|1800|24|https://www.google.com|on"},
      {R"({"redirect_url": "file:///etc/passwd"})", "||30|1800|24|https://www.google.com|on"},
      {R"({"redirect_url": "https://"})", "||30|1800|24|https://www.google.com|on"},
      {R"({"redirect_url": "HTTP://Example.com"})", "||30|1800|24|HTTP://Example.com|on"},
      // A control character anywhere: a line break would reach `open` and the tab's script.
      {R"({"redirect_url": "https://x.test/\n-a Calculator"})",
       "||30|1800|24|https://www.google.com|on"},
      {R"({"redirect_url": "https://x.test/a\tb"})", "||30|1800|24|https://www.google.com|on"},
      {R"({"redirect_url": "https://x.test/\u007f"})", "||30|1800|24|https://www.google.com|on"},
      {R"({"redirect_url": "https://x.test/\u0085"})", "||30|1800|24|https://www.google.com|on"},
      {R"({"redirect_url": "https://x.test/caf\u00e9"})",
       "||30|1800|24|https://x.test/caf\u00e9|on"},
  };
  // Swallows the warnings that these inputs log, which the next test checks.
  LogCapture quiet;
  for (const auto& c : cases) {
    // Each element is wrapped in a one-element list, because rules_from_json takes a whole list.
    const auto rules = corvane::rules_from_json(Value::array({parse(c.element)}));
    // Every element here, however odd, still gives exactly one rule; only entries that are not
    // objects are skipped.
    ASSERT_EQ(rules.size(), 1u) << c.element;
    EXPECT_EQ(describe(rules[0]), c.rule) << c.element;
  }
}

TEST(RulesFromJson, OddEntriesAreSkippedAndNamedInTheLog) {
  LogCapture logs(base::log::Level::kInfo);
  // 1 and "x" are not objects and are skipped, each with its own warning; the four objects remain,
  // each with fallbacks and warnings.
  const auto rules = corvane::rules_from_json(parse(
      R"js([1, "x", {"name": "Tube", "redirect_url": "javascript:alert(1)"},
          {"name": "Never", "window_hours": -2},
          {"name": "Forever", "window_hours": 1e300},
          {"name": "Break", "redirect_url": "https://x.test/\r\nsecret"}])js"));
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(logs.count("WARNING: Rule 'Forever': window_hours is not between a minute and a "
                       "year; using 24"),
            1);
  EXPECT_EQ(logs.count("WARNING: Rule 'Break': redirect_url holds a control character; using "
                       "https://www.google.com"),
            1);
  // The rule's name and field are logged, but the refused URL's text does not appear in the log.
  EXPECT_EQ(logs.count("secret"), 0);
  EXPECT_EQ(logs.count("WARNING: Skipping a cached rule that is not an object"), 2);
  EXPECT_EQ(logs.count("WARNING: Rule 'Tube': redirect_url is not an http(s) URL"), 1);
  EXPECT_EQ(logs.count("javascript"), 0);
  EXPECT_EQ(logs.count("WARNING: Rule 'Never': window_hours is not above 0"), 1);

  // Input that is not a list gives no rules and one error.
  EXPECT_TRUE(corvane::rules_from_json(parse(R"({"name": "x"})")).empty());
  EXPECT_EQ(logs.count("ERROR: Cached rules are not a list; no rules loaded"), 1);
}

TEST(UsageRulesLoad, LogsTheCountAndWarnsOncePerDistinctList) {
  World w;
  LogCapture logs(base::log::Level::kInfo);
  const Value list = parse(R"([{"name": "Never", "window_hours": 0}])");
  // Constructing the engine loads the list once and load_rules loads it again, hence two "Loaded 1
  // rules" lines but only one warning, because the list is the same.
  UsageRules& rules = w.make(list);
  rules.load_rules();
  EXPECT_EQ(logs.count("INFO: Loaded 1 rules"), 2);
  EXPECT_EQ(logs.count("window_hours is not above 0"), 1);

  // A different list (the window is now -1) is a distinct list, so its warning is logged again.
  w.db->cache_settings(Value::object(), parse(R"([{"name": "Never", "window_hours": -1}])"));
  rules.reload_rules();
  EXPECT_EQ(logs.count("window_hours is not above 0"), 2);
}

// The minute's reload of the same list keeps the list and its automaton, the same objects, and
// with them the last read's sums: a stored row changed where the window's mark cannot see it
// (the same rows, the same ids) is not read again. A changed list is built anew and read.
TEST(UsageRulesLoad, AReloadOfTheSameListKeepsItsObjectsAndTheKeptSums) {
  World w;
  w.make(Value::array({video_rule()}));
  w.rules->on_loop_start(kT0);
  // Written after on_loop_start, so the window's reference is already kT0; 60 seconds of the video
  // page at minute 1.
  w.stored("Google Chrome", kVideoUrl, 60, at_minutes(1));
  w.clock.set(at_minutes(10));
  const auto usage = [&] { return w.rules->get_usage_in_windows(*w.rules->rules()).at(0); };
  ASSERT_DOUBLE_EQ(usage(), 60);
  // The snapshot holds the shared list and pattern objects; comparing their pointers after a
  // reload shows whether the reload built new ones.
  const UsageRules::RuleSnapshot before = w.rules->snapshot();
  {
    // Changes every stored session to 300 seconds through a separate sqlite handle; the row count
    // and ids stay the same, so the engine's kept mark does not show the change.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((w.home.data_dir() / "activity.db").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(raw, "UPDATE sessions SET duration_seconds = 300", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(raw);
  }
  w.rules->reload_rules();
  EXPECT_EQ(w.rules->snapshot().rules.get(), before.rules.get());
  EXPECT_EQ(w.rules->snapshot().patterns.get(), before.patterns.get());
  EXPECT_DOUBLE_EQ(usage(), 60);

  // A limit of 45 makes a different list, so the reload builds new objects and the next read goes
  // back to the store.
  w.db->cache_settings(Value::object(), Value::array({video_rule(45)}));
  w.rules->reload_rules();
  EXPECT_NE(w.rules->snapshot().rules.get(), before.rules.get());
  EXPECT_NE(w.rules->snapshot().patterns.get(), before.patterns.get());
  EXPECT_DOUBLE_EQ(usage(), 300);  // the change behind the mark is what a read sees
}

TEST(UsageRulesLoad, NoCacheRowMeansNoRules) {
  World w;
  LogCapture logs(base::log::Level::kInfo);
  // No make() here, so the store has no cached row; the empty chooser and null last dependency are
  // enough for loading.
  UsageRules rules(corvane::UsageRulesDeps{w.clock, w.runner, w.host, &w.channel, {}, nullptr});
  EXPECT_TRUE(rules.rules()->empty());
  EXPECT_EQ(logs.count("INFO: Loaded 0 rules"), 1);
}

// --- matching ---

TEST(PatternChecks, LowerCasedPatternOccursInTheLowerCasedText) {
  struct Case {
    const char* text;
    std::vector<std::string> patterns;
    bool match;
  };
  // An empty pattern matches any non-empty text but not empty text, and an empty pattern list
  // never matches. Case is folded on both sides, so "YOUTUBE" finds "YouTube", and any one pattern
  // of a list is enough.
  const Case cases[] = {
      {"", {""}, false},
      {"abc", {""}, true},
      {"abc", {}, false},
      {"https://www.YouTube.com/watch", {"youtube"}, true},
      {"https://www.youtube.com/watch", {"YOUTUBE"}, true},
      {"Caf\xc3\xa9 Menu", {"CAF\xc3\x89"}, true},
      {"com.google.Chrome", {"safari", "chrome"}, true},
      {"com.google.Chrome", {"safari"}, false},
  };
  // The URL, title and bundle checks must agree on every case, since they apply the same rule to
  // different fields.
  for (const auto& c : cases) {
    EXPECT_EQ(UsageRules::check_url_against_patterns(c.text, c.patterns), c.match) << c.text;
    EXPECT_EQ(UsageRules::check_title_against_patterns(c.text, c.patterns), c.match) << c.text;
    EXPECT_EQ(UsageRules::check_bundle_against_patterns(c.text, c.patterns), c.match) << c.text;
  }
}

TEST(GetMatchingRule, FirstEnabledRuleInListOrderByUrlTitleOrBundle) {
  World w;
  // "Off" is disabled and "NoWindow" has a window of 0; both come first and match the same texts,
  // yet neither is ever returned.
  UsageRules& rules = w.make(parse(R"([
      {"name": "Off", "patterns": ["youtube", "docs"], "is_enabled": false},
      {"name": "NoWindow", "patterns": ["youtube", "docs"], "window_hours": 0},
      {"name": "Docs", "patterns": ["docs"]},
      {"name": "Video", "patterns": ["youtube"]},
      {"name": "ChromeApp", "patterns": ["com.google.chrome"]}])"));
  struct Case {
    const char* bundle;
    const char* url;
    const char* title;
    const char* rule;
  };
  // In the second case the URL holds "docs" and the title holds "youtube"; "Docs" comes before
  // "Video" in the list, so it wins. The fourth case matches only because the bundle id,
  // lower-cased, contains "com.google.chrome".
  const Case cases[] = {
      {kChromeId, kVideoUrl, "", "Video"},
      {kChromeId, "https://docs.google.com/d/1", "YouTube", "Docs"},  // list order decides
      {"com.apple.Safari", "", "My DOCS", "Docs"},                    // by title
      {kChromeId, "https://example.com", "Example", "ChromeApp"},     // by bundle identifier
      {"com.apple.Safari", "https://example.com", "Example", ""},
  };
  for (const auto& c : cases) {
    // An empty optional means no rule matched, printed here as "".
    const auto rule = rules.get_matching_rule(c.bundle, c.url, c.title);
    EXPECT_EQ(rule ? rule->name : "", c.rule) << c.bundle << " " << c.url << " " << c.title;
  }
}

TEST(GetMatchingRule, AnEmptyPatternMatchesAnyNonEmptyText) {
  World w;
  UsageRules& rules = w.make(parse(R"([{"name": "All", "patterns": ["nothing-like-it", ""]}])"));
  // Only a bundle id is passed; the empty pattern matches it.
  EXPECT_TRUE(rules.get_matching_rule("com.apple.Terminal").has_value());
  EXPECT_TRUE(rules.get_matching_rule("", "", "a title").has_value());
  // With every text empty, even the empty pattern finds nothing.
  EXPECT_FALSE(rules.get_matching_rule("", "", "").has_value());
}

// --- windows and usage ---

TEST(UsageWindow, BlocksOfHoursFromAReferenceTheStoreKeeps) {
  World w;
  w.make(Value::array());
  // Now is 2.5 hours after kT0, and on a fresh store on_loop_start(kT0) makes kT0 the reference.
  w.clock.set(kT0 + base::from_seconds(2.5 * 3600));
  w.rules->on_loop_start(kT0);
  EXPECT_EQ(w.rules->window_reference_time(), kT0);
  // One-hour blocks: 2.5 hours in falls in the block from hour 2. A 24-hour block still starts at
  // kT0. Half-hour blocks: 2.5 is a whole number of halves, so the block starts at now itself. A
  // window of 0 or below has no start.
  EXPECT_EQ(w.rules->get_current_window_start(1), kT0 + base::from_seconds(2 * 3600));
  EXPECT_EQ(w.rules->get_current_window_start(24), kT0);
  EXPECT_EQ(w.rules->get_current_window_start(0.5), kT0 + base::from_seconds(2.5 * 3600));
  EXPECT_EQ(w.rules->get_current_window_start(0), std::nullopt);
  EXPECT_EQ(w.rules->get_current_window_start(-3), std::nullopt);

  // A relaunch on the same file, a day and a half later, keeps the blocks where they were.
  w.clock.set(kT0 + base::from_seconds(36 * 3600));
  w.make(Value::array());
  // The loop starts 36 hours later, but the store still holds kT0, so the 24-hour block runs from
  // kT0 plus 24 hours instead of from the relaunch.
  w.rules->on_loop_start(w.clock.now_utc());
  EXPECT_EQ(w.rules->window_reference_time(), kT0);
  EXPECT_EQ(w.rules->get_current_window_start(24), kT0 + base::from_seconds(24 * 3600));
  // A wall clock set back before the reference (it was set while the clock ran ahead): the
  // block that holds now, counted backwards.
  w.clock.set(kT0 - base::from_seconds(2.5 * 3600));
  // 2.5 hours before the reference, one-hour blocks count backwards to the block that holds now,
  // which starts 3 hours before kT0.
  EXPECT_EQ(w.rules->get_current_window_start(1), kT0 - base::from_seconds(3 * 3600));

  // Another identity's store has a reference of its own, set at its first use.
  corvane_test::TempHome other_home;
  // A store with no reference yet takes the present as its reference at the first read, so its
  // window starts now.
  w.host.store =
      std::make_shared<corvane::LocalActivityDB>(other_home.data_dir() / "other.db", w.clock);
  EXPECT_EQ(w.rules->get_current_window_start(24), w.clock.now_utc());
  EXPECT_EQ(w.rules->window_reference_time(), w.clock.now_utc());
}

TEST(UsageWindow, WithoutTheStoresReferenceWindowsCountFromTheLoopStart) {
  World w;
  w.make(Value::array());
  // With the store closed the reference cannot be read, so the error is logged and the loop start
  // stands in its place.
  w.db->close();
  LogCapture logs(base::log::Level::kInfo);
  w.rules->on_loop_start(kT0);
  EXPECT_EQ(logs.count("ERROR: Error reading the usage window's reference from DB"), 1);
  w.clock.set(kT0 + base::from_seconds(2.5 * 3600));
  EXPECT_EQ(w.rules->get_current_window_start(1), kT0 + base::from_seconds(2 * 3600));
  // With no store at all the reference is still the loop start.
  w.host.store = nullptr;
  EXPECT_EQ(w.rules->window_reference_time(), kT0);
}

// A stored row counts when it would have counted as the open session, and the time used stays
// used across a restart of the engine (a pause, a relaunch, a crash or a reboot).
TEST(UsageWindow, StoredRowsMatchAsTheOpenSessionAndOutliveARestart) {
  enum class Where { kStored, kOpen };
  struct Texts {
    const char* app;
    const char* bundle;
    const char* url;
    const char* title;
  };
  struct Case {
    const char* kind;
    Texts texts;
    Where where;
    const char* rule;  // the one rule it counts for
    double before;     // seconds at minute 10, in the first run
    double after;      // seconds at minute 12, after a restart at minute 10
  };
  // Each set of texts matches exactly one of the three rules, through a different field.
  const Texts by_url{"Google Chrome", kChromeId, kVideoUrl, "Watch"};
  const Texts by_title{"TextEdit", "com.apple.TextEdit", "", "Standup notes.txt"};
  const Texts by_bundle{"Slack", "com.tinyspeck.slackmacgap", "", "general"};
  // A stored row of 100 s at minute 1; an open session from minute 2, which the first run ends
  // at the restart (its row is written as the engine writes it) and the new run opens again.
  const Case cases[] = {
      {"url part", by_url, Where::kStored, "ByUrl", 100, 100},
      {"url part", by_url, Where::kOpen, "ByUrl", 480, 600},
      {"title part", by_title, Where::kStored, "ByTitle", 100, 100},
      {"title part", by_title, Where::kOpen, "ByTitle", 480, 600},
      {"bundle id", by_bundle, Where::kStored, "ByBundle", 100, 100},
      {"bundle id", by_bundle, Where::kOpen, "ByBundle", 480, 600},
  };
  const Value rules_json = parse(R"([
      {"name": "ByUrl", "patterns": ["youtube.com/watch"]},
      {"name": "ByTitle", "patterns": ["STANDUP NOTES"]},
      {"name": "ByBundle", "patterns": ["com.tinyspeck.slackmacgap"]}])");
  // Each case gets its own World, so no rows carry over between cases.
  for (const auto& c : cases) {
    const std::string what =
        std::string(c.kind) + (c.where == Where::kStored ? ", stored" : ", open");
    World w;
    // Finds a rule by name and reads its use; -1 marks a name that is not in the list.
    const auto usage = [&](const char* name) {
      for (const auto& rule : *w.rules->rules()) {
        if (rule.name == name) return w.rules->get_usage_in_window(rule);
      }
      return -1.0;
    };
    // Only the case's own rule may have time and the other two must read 0, so a pattern does not
    // count another field's text.
    const auto expect_only = [&](const char* when, double seconds) {
      for (const char* name : {"ByUrl", "ByTitle", "ByBundle"}) {
        EXPECT_DOUBLE_EQ(usage(name), std::string_view(name) == c.rule ? seconds : 0.0)
            << what << ", " << when << ", rule " << name;
      }
    };
    // Writes a row with the case's texts, as the monitor would for that application.
    const auto store_row = [&](double duration, base::UnixMicros started_at) {
      w.stored(c.texts.app, c.texts.url, duration, started_at, c.texts.bundle, c.texts.title);
    };
    w.make(rules_json);
    w.rules->on_loop_start(kT0);
    if (c.where == Where::kStored) {
      store_row(100, at_minutes(1));
    } else {
      // In the open case, minute 2 to minute 10 gives 480 seconds before the restart.
      w.open(c.texts.bundle, c.texts.app, c.texts.url, c.texts.title, at_minutes(2));
    }
    w.clock.set(at_minutes(10));
    expect_only("before the restart", c.before);

    // The restart: the open session ends with its row, a new engine starts on the same file.
    if (w.host.session) {
      store_row(480, at_minutes(2));
      w.host.session.reset();
    }
    w.make(rules_json);
    // The new loop starts at minute 10, but the store's reference stays at kT0, so the same
    // 24-hour window holds both runs.
    w.rules->on_loop_start(at_minutes(10));
    if (c.where == Where::kOpen) {
      w.open(c.texts.bundle, c.texts.app, c.texts.url, c.texts.title, at_minutes(10));
    }
    w.clock.set(at_minutes(12));
    expect_only("after the restart", c.after);
  }
}

// Only the part of a stored session inside the window counts: from the window's start up to
// now. A session dated ahead of the present (a clock that ran ahead and was set back) is no
// use yet, however many there are.
TEST(UsageWindow, StoredSessionsCountOnlyTheirPartInsideTheWindow) {
  struct Case {
    const char* what;
    base::UnixMicros started_at;
    double counted;
  };
  // The window is the 24-hour block from kT0 and each row lasts 60 seconds. Starting 40 seconds
  // before kT0 leaves 20 seconds inside; starting 20 seconds before now leaves 20 seconds up to
  // now; any start after now counts 0.
  const base::UnixMicros now = at_minutes(10);
  const Case cases[] = {
      {"ended before the window", kT0 - base::from_seconds(61), 0},
      {"ended at its start", kT0 - base::from_seconds(60), 0},
      {"across its start", kT0 - base::from_seconds(40), 20},
      {"in it", at_minutes(5), 60},
      {"ended at now", now - base::from_seconds(60), 60},
      {"across now", now - base::from_seconds(20), 20},
      {"a microsecond ahead of now", now + 1, 0},
      {"a year ahead", now + base::from_seconds(365.0 * 86400), 0},
      {"ahead, in a later block of the window", kT0 + base::from_seconds(25 * 3600), 0},
  };
  for (const auto& c : cases) {
    World w;
    w.make(Value::array({video_rule()}));
    w.rules->on_loop_start(kT0);
    w.clock.set(now);
    w.stored("Google Chrome", kVideoUrl, 60, c.started_at);
    EXPECT_DOUBLE_EQ(w.rules->get_usage_in_window(w.rules->rules()->at(0)), c.counted) << c.what;
    // The same again from the kept sums, or from a new read where they depend on the present.
    EXPECT_DOUBLE_EQ(w.rules->get_usage_in_window(w.rules->rules()->at(0)), c.counted) << c.what;
  }

  // A thousand rows dated ahead: no limit passed, no row written, no redirect.
  World w;
  w.make(Value::array({video_rule()}));
  w.rules->on_loop_start(kT0);
  w.clock.set(now);
  // A thousand 30-second rows, each dated more than a day after now.
  for (int k = 0; k < 1000; ++k) {
    w.stored("Google Chrome", kVideoUrl, 30, now + base::from_seconds(86400.0 + k));
  }
  // The open session starts at now, so it adds nothing and the used minutes stay 0.0.
  w.open(kChromeId, "Google Chrome", kVideoUrl, "Video", now);
  w.rules->check_rule_at_session_start(*w.host.session);
  w.rules->check_current_session_limits(&*w.host.session);
  w.rules->broadcast_rules_status();
  EXPECT_THAT(w.channel.take(), ElementsAre(HasSubstr(R"("used_minutes": 0.0)")));
  EXPECT_TRUE(w.rows("limit_exceeded").empty());
  // No tool ran, so neither a redirect nor a notification happened.
  EXPECT_TRUE(w.runner.runs().empty());
}

// One read serves every rule of a status, each over its own window; the same use as each
// rule's own reading, which the countdown and the limit take.
TEST(UsageWindow, OneReadForAllRulesCountsEachRuleInItsOwnWindow) {
  World w;
  // The same video rows are counted under windows of 1, 24 and 0.5 hours, plus one rule that
  // matches by application name and one rule with no window.
  w.make(parse(R"([
      {"name": "Hour", "patterns": ["youtube"], "window_hours": 1},
      {"name": "Day", "patterns": ["youtube"], "window_hours": 24},
      {"name": "HalfHour", "patterns": ["youtube"], "window_hours": 0.5},
      {"name": "ByApp", "patterns": ["chrome"], "window_hours": 24},
      {"name": "None", "patterns": ["youtube"], "window_hours": 0}])"));
  w.rules->on_loop_start(kT0);
  // At minute 100 the one-hour block starts at minute 60, so it holds 120 + 180 = 300 seconds (5.0
  // minutes); the day holds all three, 360 seconds (6.0); the half hour from minute 90 holds 180
  // (3.0). "chrome" matches the application name of all four rows, 600 seconds (10.0), and the
  // rule with no window shows 0.0.
  w.stored("Google Chrome", kVideoUrl, 60, at_minutes(10));
  w.stored("Google Chrome", kVideoUrl, 120, at_minutes(70));
  w.stored("Google Chrome", kVideoUrl, 180, at_minutes(95));
  w.stored("Google Chrome", "https://example.com/", 240, at_minutes(96));  // by application name
  w.clock.set(at_minutes(100));
  w.rules->broadcast_rules_status();
  EXPECT_THAT(w.channel.take(),
              ElementsAre(AllOf(HasSubstr(R"("name": "Hour", "limit_minutes": 30, )"
                                          R"("used_minutes": 5.0)"),
                                HasSubstr(R"("name": "Day", "limit_minutes": 30, )"
                                          R"("used_minutes": 6.0)"),
                                HasSubstr(R"("name": "HalfHour", "limit_minutes": 30, )"
                                          R"("used_minutes": 3.0)"),
                                HasSubstr(R"("name": "ByApp", "limit_minutes": 30, )"
                                          R"("used_minutes": 10.0)"),
                                HasSubstr(R"("name": "None", "limit_minutes": 30, )"
                                          R"("used_minutes": 0.0)"))));
  // The batch read and each rule's own read must give the same seconds at every index.
  const auto all = w.rules->get_usage_in_windows(*w.rules->rules());
  for (std::size_t k = 0; k < all.size(); ++k) {
    EXPECT_DOUBLE_EQ(all[k], w.rules->get_usage_in_window(w.rules->rules()->at(k))) << k;
  }
}

// A stored session's time is split over its pages as the monitor measured them, the time it
// lost (idle, sleep) taken off its last pages; each page counts only for the rules that match
// it.
TEST(UsageWindow, StoredPagesCountTheirOwnTimeInFront) {
  constexpr const char* kDocs = "https://docs.example/";
  struct Case {
    const char* what;
    double video_seconds;  // the first page's time in front
    double duration;       // the session's length
    double video, docs;
  };
  // The second page records only its offset, so its time is what of the session's length follows
  // that offset: 300 - 120 = 180, then 150 - 120 = 30. In the third case the session is shorter
  // than the first page's 200 seconds, so the first page is cut to 150 and the second gets 0.
  const Case cases[] = {
      {"the whole length", 120, 300, 120, 180},
      {"idle taken off the last page", 120, 150, 120, 30},
      {"idle taken off past the first page", 200, 150, 150, 0},
  };
  for (const Case& c : cases) {
    World w;
    w.make(parse(R"([{"name": "Video", "patterns": ["youtube.com/watch"]},
                     {"name": "Docs", "patterns": ["docs.example"]}])"));
    w.rules->on_loop_start(kT0);
    // The event carries only its type and application name; the session's own fields are what the
    // read counts.
    w.db->record_ended_session(
        corvane::RecordedSession{
            .bundle_id = kChromeId,
            .app_name = "Google Chrome",
            .started_at = at_minutes(1),
            .duration_seconds = c.duration,
            .pages = {corvane::RecordedPage{.url = kVideoUrl, .seconds = c.video_seconds},
                      corvane::RecordedPage{.url = kDocs, .offset_seconds = c.video_seconds}}},
        corvane::NewEvent{.event_type = "session_end", .app_name = "Google Chrome"});
    w.clock.set(at_minutes(20));
    EXPECT_EQ(w.rules->get_usage_in_windows(*w.rules->rules()),
              (std::vector<double>{c.video, c.docs}))
        << c.what;
  }
}

// The sums of a read stand between checks only while the store holds the same rows: a row
// written since, by this connection or another, and a row dated ahead that the present has
// reached, are counted at the next check.
TEST(UsageWindow, EachCheckCountsWhatTheStoreGainedSinceTheLast) {
  World w;
  w.make(Value::array({video_rule()}));
  w.rules->on_loop_start(kT0);
  const auto usage = [&] { return w.rules->get_usage_in_windows(*w.rules->rules()).at(0); };
  w.stored("Google Chrome", kVideoUrl, 60, at_minutes(1));
  w.clock.set(at_minutes(10));
  // The second read in a row gets the same 60 from the kept sums.
  EXPECT_DOUBLE_EQ(usage(), 60);
  EXPECT_DOUBLE_EQ(usage(), 60);
  // A new row through the same connection is counted at the next read: 60 + 30 = 90.
  w.stored("Google Chrome", kVideoUrl, 30, at_minutes(2));
  EXPECT_DOUBLE_EQ(usage(), 90);
  {
    // A separate connection to the same file; its 20-second row raises the total to 110. Its page
    // has no seconds, yet the session's whole 20 seconds count for it.
    corvane::LocalActivityDB other(w.home.data_dir() / "activity.db", w.clock);
    other.record_ended_session(
        corvane::RecordedSession{.app_name = "Google Chrome",
                                 .started_at = at_minutes(3),
                                 .duration_seconds = 20,
                                 .pages = {corvane::RecordedPage{.url = kVideoUrl}}},
        corvane::NewEvent{.event_type = "session_end", .app_name = "Google Chrome"});
  }
  EXPECT_DOUBLE_EQ(usage(), 110);
  // Starts at minute 15 while now is minute 10, so it counts nothing yet.
  w.stored("Google Chrome", kVideoUrl, 40, at_minutes(15));  // ahead of now
  EXPECT_DOUBLE_EQ(usage(), 110);
  // At minute 16 the row has run one minute of its 40 seconds, so all 40 count: 110 + 40 = 150.
  w.clock.set(at_minutes(16));
  EXPECT_DOUBLE_EQ(usage(), 150);
}

// A window too long or too short to give a start is the default day: a year-old session of the
// rule's page neither counts nor brings back its limit and redirect.
TEST(UsageWindow, AWindowOutsideAMinuteToAYearCountsTheDefaultDay) {
  // Too large, too small and just over a year; each falls back to 24 hours.
  for (const char* hours : {"1e300", "5e-324", "8761"}) {
    World w;
    // Swallows the fallback warning that each of these windows logs.
    LogCapture quiet;
    w.make(parse(std::string(R"([{"name": "YouTube", "patterns": ["youtube"], )") +
                 R"("time_limit_minutes": 30, "window_hours": )" + hours + "}]"));
    // The loop starts 400 days less an hour before kT0, so the store's reference lies far back;
    // 24-hour blocks from it put the current block's start 23 hours before kT0.
    w.rules->on_loop_start(kT0 - base::from_seconds(400.0 * 86400 - 3600));
    w.clock.set(kT0);
    // Outside the current day, so its 3600 seconds neither count nor pass the 30-minute limit;
    // only the 60-second row from ten minutes ago counts.
    w.stored("Google Chrome", kVideoUrl, 3600, kT0 - base::from_seconds(300.0 * 86400));
    w.stored("Google Chrome", kVideoUrl, 60, kT0 - base::from_seconds(600));
    w.open(kChromeId, "Google Chrome", kVideoUrl, "Video", kT0);
    w.rules->check_rule_at_session_start(*w.host.session);
    EXPECT_DOUBLE_EQ(w.rules->get_usage_in_window(w.rules->rules()->at(0)), 60) << hours;
    EXPECT_TRUE(w.rows("limit_exceeded").empty()) << hours;
    EXPECT_TRUE(w.runner.runs().empty()) << hours;
  }
}

TEST(UsageWindow, AFailedQueryIsLoggedAndTheOpenSessionStillCounts) {
  World w;
  UsageRules& rules = w.make(Value::array({video_rule()}));
  rules.on_loop_start(kT0);
  w.stored("Google Chrome", kVideoUrl, 100, at_minutes(1));
  w.open(kChromeId, "Google Chrome", kVideoUrl, "Video", at_minutes(2));
  w.clock.set(at_minutes(3));
  // Closing the store makes the stored read fail; only the open session's minute from minute 2 to
  // minute 3 counts, 60 seconds.
  w.db->close();
  LogCapture logs(base::log::Level::kInfo);
  EXPECT_DOUBLE_EQ(rules.get_usage_in_window(rules.rules()->at(0)), 60);
  EXPECT_EQ(logs.count("ERROR: Error reading usage from DB: Cannot operate on a closed database."),
            1);
}

// --- the countdown, the warning and the limit, minute by minute ---

class ThirtyMinuteRule : public ::testing::Test {
 protected:
  // The session starts at kT0 on the video page, and that page is registered for the browser, so
  // each check reads the same page again.
  ThirtyMinuteRule() {
    w_.make(Value::array({video_rule()}));
    w_.rules->on_loop_start(kT0);
    w_.open(kChromeId, "Google Chrome", kVideoUrl, "Video - YouTube", kT0);
    w_.host.pages[kChromeId] = {kVideoUrl, "Video - YouTube"};
  }
  // Moves the clock, runs one periodic check and returns only the messages that this check sent.
  std::vector<std::string> check_at(double minutes) {
    w_.clock.set(at_minutes(minutes));
    w_.rules->check_current_session_limits(&*w_.host.session);
    return w_.channel.take();
  }
  World w_;
};

TEST_F(ThirtyMinuteRule, CountdownFromHalfWarningAt85PercentThenTheLimit) {
  LogCapture logs(base::log::Level::kInfo);
  // At 14 minutes the use is under half of 30, so no countdown is shown.
  EXPECT_THAT(check_at(14), ElementsAre());
  // At half the limit the countdown starts, under the rule's short name "yt", with 15.0 minutes
  // left.
  EXPECT_THAT(check_at(15), ElementsAre(R"(rule_timer {"rule": "yt", "remaining_minutes": 15.0, )"
                                        R"("limit_minutes": 30, "active": true})"));
  EXPECT_EQ(w_.rules->active_rule_name(), "YouTube");
  EXPECT_THAT(check_at(15.5), ElementsAre());  // at most once a minute
  EXPECT_THAT(check_at(16), ElementsAre(R"(rule_timer {"rule": "yt", "remaining_minutes": 14.0, )"
                                        R"("limit_minutes": 30, "active": true})"));
  // 25.5 minutes is 85 percent of 30: the countdown shows 4.5 left and the warning fires. Its row
  // records 1530 seconds used and 270 left, in whole seconds.
  EXPECT_THAT(check_at(25.5),
              ElementsAre(R"(rule_timer {"rule": "yt", "remaining_minutes": 4.5, )"
                          R"("limit_minutes": 30, "active": true})",
                          R"(limit_warning {"rule": "YouTube", "usage_minutes": 25.5, )"
                          R"("limit_minutes": 30, "remaining_minutes": 4.5})"));
  EXPECT_THAT(w_.rows("limit_warning"),
              ElementsAre(R"(Google Chrome {"rule_name": "YouTube", "usage_seconds": 1530, )"
                          R"("limit_seconds": 1800, "remaining_seconds": 270})"));
  EXPECT_EQ(logs.count("INFO: Limit warning: YouTube at 25.5/30min (4.5min remaining)"), 1);
  // At 27 minutes only the countdown is sent; the warning is not repeated.
  EXPECT_THAT(check_at(27), ElementsAre(R"(rule_timer {"rule": "yt", "remaining_minutes": 3.0, )"
                                        R"("limit_minutes": 30, "active": true})"));
  EXPECT_EQ(w_.rows("limit_warning").size(), 1u);
  // No tool runs before the limit is reached.
  EXPECT_TRUE(w_.runner.runs().empty());

  // At the limit the exceeded message comes first, then the countdown is cleared with an empty
  // rule and active false. The browser's tab script and then the notification run.
  EXPECT_THAT(check_at(30),
              ElementsAre(R"(limit_exceeded {"rule": "YouTube", "usage_minutes": 30.0, )"
                          R"("limit_minutes": 30})",
                          R"(rule_timer {"rule": "", "remaining_minutes": 0, )"
                          R"("limit_minutes": 0, "active": false})"));
  EXPECT_THAT(w_.rows("limit_exceeded"),
              ElementsAre(R"(Google Chrome {"rule_name": "YouTube", "usage_seconds": 1800.0})"));
  EXPECT_EQ(w_.rules->active_rule_name(), "");
  EXPECT_THAT(w_.tools(), ElementsAre("osascript -- corvane:redirect-tab",
                                      "osascript -- corvane:limit-notification"));
  EXPECT_EQ(logs.count("INFO: LIMIT EXCEEDED! Redirecting to: https://focus.example/back-to-work"),
            1);

  // Staying on the page past the limit records, reports and redirects on every check.
  EXPECT_THAT(check_at(30.5), ElementsAre(R"(limit_exceeded {"rule": "YouTube", )"
                                          R"("usage_minutes": 30.5, "limit_minutes": 30})"));
  EXPECT_EQ(w_.rows("limit_exceeded").size(), 2u);
}

TEST_F(ThirtyMinuteRule, TheBrowserPageIsReadAgainAndLeavingTheRuleClearsTheCountdown) {
  // The countdown is showing at 20 minutes.
  check_at(20);
  ASSERT_EQ(w_.rules->active_rule_name(), "YouTube");
  // The browser now reports another page; the next check copies it into the session and, since no
  // rule matches it, clears the countdown.
  w_.host.pages[kChromeId] = {"https://github.com/", "GitHub"};
  EXPECT_THAT(check_at(20.5), ElementsAre(R"(rule_timer {"rule": "", "remaining_minutes": 0, )"
                                          R"("limit_minutes": 0, "active": false})"));
  EXPECT_EQ(w_.host.session->url, "https://github.com/");
  EXPECT_EQ(w_.host.session->title, "GitHub");
}

TEST_F(ThirtyMinuteRule, AnotherApplicationInFrontOrNoSessionClearsTheCountdown) {
  check_at(20);
  // Another application in front clears the countdown that was showing.
  w_.host.front = {"com.apple.Terminal", "Terminal"};
  EXPECT_THAT(check_at(20.5), ElementsAre(HasSubstr(R"("active": false)")));
  check_at(21);  // nothing shown, nothing to clear
  w_.host.front = {kChromeId, "Google Chrome"};
  check_at(22);
  // With no session at all, the countdown shown at 22 minutes is cleared.
  w_.rules->check_current_session_limits(nullptr);
  EXPECT_THAT(w_.channel.take(), ElementsAre(HasSubstr(R"("active": false)")));
}

TEST_F(ThirtyMinuteRule, AWarningFiresOnceWhileTheProcessRunsUnlessItsRuleGoesAway) {
  check_at(26);
  check_at(27);
  // Reloading the same list keeps the record that YouTube was warned, so 28 minutes gives no
  // second row.
  w_.rules->reload_rules();
  check_at(28);
  EXPECT_EQ(w_.rows("limit_warning").size(), 1u);
  EXPECT_EQ(w_.rules->warned_rules().count("YouTube"), 1u);

  // An empty list drops the rule and, with it, the record that it was warned.
  w_.db->cache_settings(Value::object(), Value::array());
  w_.rules->reload_rules();
  EXPECT_TRUE(w_.rules->warned_rules().empty());
  // The rule returns; 29 minutes is past the warning point and the warning has not been given in
  // this list, so a second row is written.
  w_.db->cache_settings(Value::object(), Value::array({video_rule()}));
  w_.rules->reload_rules();
  check_at(29);
  EXPECT_EQ(w_.rows("limit_warning").size(), 2u);
}

// Each check of the open session tells when its rule reaches the next point while the session
// stays on the rule's page: the warning at 85 percent (8.5 of 10 minutes), then the limit;
// nothing once the limit is reached, on a page no rule matches, or after the session's end.
TEST(LimitCheckDue, EachCheckTellsWhenTheWarningThenTheLimitComes) {
  World w;
  w.make(Value::array({video_rule(10)}));
  w.rules->on_loop_start(kT0);
  // Seconds on the boot clock from now until the next check is due, or none when nothing is due.
  const auto due_in = [&]() -> std::optional<double> {
    const auto due = w.rules->next_limit_check_boot_seconds();
    if (!due) return std::nullopt;
    return *due - w.clock.boot_seconds();
  };
  // No session has started yet, so nothing is due.
  EXPECT_EQ(due_in(), std::nullopt);
  w.stored("Google Chrome", kVideoUrl, 120, at_minutes(1));
  w.clock.set(at_minutes(5));
  w.open(kChromeId, "Google Chrome", kVideoUrl, "Video", at_minutes(5));
  w.host.pages[kChromeId] = {kVideoUrl, "Video"};
  // 120 seconds were used before the session; the warning comes at 8.5 of 10 minutes, so 6.5
  // minutes remain until it.
  w.rules->check_rule_at_session_start(*w.host.session);
  EXPECT_NEAR(*due_in(), 6.5 * 60, 1e-6);  // 2 minutes used before

  w.clock.set(at_minutes(6));
  // On a page no rule matches nothing is due; back on the video page the use is 2 + 1 = 3 minutes,
  // so the warning is 5.5 minutes away.
  w.rules->check_page_change(*w.host.session, "https://github.com/", "GitHub");
  EXPECT_EQ(due_in(), std::nullopt);
  w.rules->check_page_change(*w.host.session, kVideoUrl, "Video");
  EXPECT_NEAR(*due_in(), 5.5 * 60, 1e-6);

  // 2 + 6.5 = 8.5 minutes used gives the warning, after which the limit is next, 1.5 minutes away.
  w.clock.set(at_minutes(11.5));  // 8.5 minutes used: the warning, then the limit is next
  w.rules->check_current_session_limits(&*w.host.session);
  EXPECT_EQ(w.rows("limit_warning").size(), 1u);
  EXPECT_NEAR(*due_in(), 1.5 * 60, 1e-6);
  w.clock.set(at_minutes(12));
  w.rules->check_current_session_limits(&*w.host.session);
  EXPECT_NEAR(*due_in(), 60, 1e-6);
  w.rules->clear_rule_timer();  // the session ended
  EXPECT_EQ(due_in(), std::nullopt);
  // 2 + 8 = 10 minutes used reaches the limit; afterwards no further check is due.
  w.clock.set(at_minutes(13));
  w.rules->check_current_session_limits(&*w.host.session);
  EXPECT_EQ(w.rows("limit_exceeded").size(), 1u);
  EXPECT_EQ(due_in(), std::nullopt);

  // A session that starts past the warning point, the warning not given yet: due at once.
  World past;
  past.make(Value::array({video_rule(10)}));
  past.rules->on_loop_start(kT0);
  // 540 seconds is 9 minutes, already past the 8.5-minute warning point.
  past.stored("Google Chrome", kVideoUrl, 540, at_minutes(1));
  past.clock.set(at_minutes(20));
  past.open(kChromeId, "Google Chrome", kVideoUrl, "Video", at_minutes(20));
  past.rules->check_rule_at_session_start(*past.host.session);
  ASSERT_TRUE(past.rules->next_limit_check_boot_seconds());
  // Due now: the boot seconds equal the present.
  EXPECT_EQ(*past.rules->next_limit_check_boot_seconds(), past.clock.boot_seconds());
}

TEST(UsageLimits, AJumpPastTheLimitGivesNoWarningAndAZeroLimitNoCountdown) {
  World w;
  // A limit of 0 is reached as soon as anything is used, so the first check sends the exceeded
  // message with no countdown before it.
  w.make(parse(R"([{"name": "Zero", "patterns": ["zero.example"], "time_limit_minutes": 0},
                   {"name": "Jump", "patterns": ["youtube"], "time_limit_minutes": 10}])"));
  w.rules->on_loop_start(kT0);
  w.open(kChromeId, "Google Chrome", "https://zero.example/", "Zero", kT0);
  w.rules->check_current_session_limits(&*w.host.session);
  EXPECT_THAT(w.channel.take(), ElementsAre(HasSubstr("limit_exceeded {\"rule\": \"Zero\"")));

  w.open(kChromeId, "Google Chrome", kVideoUrl, "Video", kT0);
  // At 8 of 10 minutes the countdown is showing but the warning point has not come; at 11 minutes
  // the limit is passed at once, so no warning is given, only the countdown, the exceeded message
  // and the cleared countdown.
  w.clock.set(at_minutes(8));
  w.rules->check_current_session_limits(&*w.host.session);
  w.clock.set(at_minutes(11));
  w.rules->check_current_session_limits(&*w.host.session);
  EXPECT_TRUE(w.rows("limit_warning").empty());
  EXPECT_THAT(w.channel.take(), ElementsAre(HasSubstr("rule_timer"), HasSubstr("limit_exceeded"),
                                            HasSubstr(R"("active": false)")));
}

TEST(UsageLimits, AFloatLimitIsEchoedAsAFloat) {
  World w;
  LogCapture logs(base::log::Level::kInfo);
  // A limit of 30.0 is kept as a float, so it is echoed as 30.0 in both the messages and the row's
  // limit_seconds of 1800.0, while usage and remaining stay whole seconds.
  w.make(Value::array({video_rule(30.0)}));
  w.rules->on_loop_start(kT0);
  w.open(kChromeId, "Google Chrome", kVideoUrl, "Video", kT0);
  w.clock.set(at_minutes(26));
  w.rules->check_current_session_limits(&*w.host.session);
  EXPECT_THAT(w.channel.take(),
              ElementsAre(R"(rule_timer {"rule": "yt", "remaining_minutes": 4.0, )"
                          R"("limit_minutes": 30.0, "active": true})",
                          R"(limit_warning {"rule": "YouTube", "usage_minutes": 26.0, )"
                          R"("limit_minutes": 30.0, "remaining_minutes": 4.0})"));
  EXPECT_THAT(w.rows("limit_warning"),
              ElementsAre(R"(Google Chrome {"rule_name": "YouTube", "usage_seconds": 1560, )"
                          R"("limit_seconds": 1800.0, "remaining_seconds": 240})"));
  EXPECT_EQ(logs.count("Limit warning: YouTube at 26.0/30.0min (4.0min remaining)"), 1);
}

TEST(UsageLimits, WithoutAChannelRowsAreWrittenAndNothingIsSent) {
  World w;
  // The engine gets a null channel; rows, tools and the countdown's own state still change.
  w.make(Value::array({video_rule()}), /*with_channel=*/false);
  w.rules->on_loop_start(kT0);
  w.open(kChromeId, "Google Chrome", kVideoUrl, "Video", kT0);
  // At 20 minutes the countdown would show, at 26 the warning row is written, at 31 the limit is
  // passed.
  for (double minutes : {20.0, 26.0, 31.0}) {
    w.clock.set(at_minutes(minutes));
    w.rules->check_current_session_limits(&*w.host.session);
  }
  w.rules->broadcast_rules_status();
  EXPECT_TRUE(w.channel.sent.empty());
  EXPECT_EQ(w.rules->active_rule_name(), "");
  EXPECT_EQ(w.rows("limit_warning").size(), 1u);
  EXPECT_EQ(w.rows("limit_exceeded").size(), 1u);
  // The tab script and the notification, once each, at the limit.
  EXPECT_EQ(w.tools().size(), 2u);
}

// --- the three exceeded paths ---

TEST(ExceededPaths, SessionStartPeriodicAndPageChangeDifferInTheirRows) {
  enum class Path { kSessionStart, kPeriodic, kPageChange };
  struct Case {
    Path path;
    std::vector<std::string> rows;
  };
  // Starting the session on a page over its limit writes usage and limit seconds; the periodic
  // check writes only usage; a page change writes no row. All three send the same message (1805.25
  // seconds printed as 30.1 minutes) and run the same two tools.
  const Case cases[] = {
      {Path::kSessionStart,
       {R"(Google Chrome {"rule_name": "YouTube", "usage_seconds": 1805.25, )"
        R"("limit_seconds": 1800})"}},
      {Path::kPeriodic, {R"(Google Chrome {"rule_name": "YouTube", "usage_seconds": 1805.25})"}},
      {Path::kPageChange, {}},
  };
  for (const auto& c : cases) {
    World w;
    LogCapture logs(base::log::Level::kInfo);
    w.make(Value::array({video_rule()}));
    w.rules->on_loop_start(kT0);
    // One stored row already over the 1800-second limit, so each path finds the limit passed at
    // once.
    w.stored("Google Chrome", kVideoUrl, 1805.25, at_minutes(1));
    w.clock.set(at_minutes(40));
    w.open(kChromeId, "Google Chrome", kVideoUrl, "Video", at_minutes(40));
    switch (c.path) {
      case Path::kSessionStart:
        w.rules->check_rule_at_session_start(*w.host.session);
        EXPECT_EQ(logs.count("WARNING: YouTube limit exceeded!"), 1);
        break;
      case Path::kPeriodic:
        w.rules->check_current_session_limits(&*w.host.session);
        break;
      case Path::kPageChange:
        w.rules->check_page_change(*w.host.session, kVideoUrl, "Video");
        break;
    }
    // The path is printed as a number with each failure, so a failing case can be told apart.
    const int path = static_cast<int>(c.path);
    EXPECT_EQ(w.rows("limit_exceeded"), c.rows) << "path " << path;
    EXPECT_THAT(w.channel.sent, ElementsAre(R"(limit_exceeded {"rule": "YouTube", )"
                                            R"("usage_minutes": 30.1, "limit_minutes": 30})"))
        << "path " << path;
    ASSERT_EQ(w.runner.runs().size(), 2u) << "path " << path;
    const auto& tab = w.runner.runs()[0];
    // The redirect URL is inserted into the script as a quoted string, and the tab is changed only
    // when the browser has a window.
    EXPECT_THAT(tab.argv, ElementsAre("osascript", "-e",
                                      "-- corvane:redirect-tab\n"
                                      "tell application \"Google Chrome\"\n"
                                      "  if (count of windows) > 0 then\n"
                                      "    set URL of active tab of front window to "
                                      "\"https://focus.example/back-to-work\"\n"
                                      "  end if\n"
                                      "end tell"))
        << "path " << path;
    // The tab script runs in a new session with five seconds to finish.
    EXPECT_EQ(tab.timeout_seconds, 5.0);
    EXPECT_TRUE(tab.new_session);
    EXPECT_THAT(w.runner.runs()[1].argv[2], HasSubstr("corvane:limit-notification"));
  }
}

TEST(ExceededPaths, WithinTheLimitNothingHappensAndNoRuleClearsTheCountdown) {
  World w;
  w.make(Value::array({video_rule()}));
  w.rules->on_loop_start(kT0);
  w.open(kChromeId, "Google Chrome", kVideoUrl, "Video", kT0);
  w.clock.set(at_minutes(20));
  // At 20 of 30 minutes the countdown shows; the next two checks are under the limit and send
  // nothing.
  w.rules->check_current_session_limits(&*w.host.session);  // shows the countdown
  w.channel.take();
  w.rules->check_rule_at_session_start(*w.host.session);
  w.rules->check_page_change(*w.host.session, kVideoUrl, "Video");
  EXPECT_TRUE(w.channel.sent.empty());
  // A session in an application that no rule matches, started through check_rule_at_session_start,
  // clears the countdown left from before.
  w.open("com.apple.Terminal", "Terminal", "", "zsh", at_minutes(20));
  w.rules->check_rule_at_session_start(*w.host.session);
  EXPECT_THAT(w.channel.take(), ElementsAre(HasSubstr(R"("active": false)")));
  EXPECT_TRUE(w.rows("limit_exceeded").empty());
  EXPECT_TRUE(w.runner.runs().empty());
}

// --- redirect and notification ---

TEST(RedirectBrowser, TabScriptForThreeBrowsersOpenForTheOthersOrWhenTheScriptFails) {
  using Answer = ScriptedProcessRunner::Answer;
  struct Case {
    const char* front;
    Answer tab;
    std::vector<std::string> tools;
  };
  // Three bundle ids get the tab script; when it fails with status 1 or times out, the page is
  // opened with `open` instead. Any other front application gets `open` directly. The notification
  // always comes last.
  const Case cases[] = {
      {kChromeId,
       ScriptedProcessRunner::exit_status(0),
       {"osascript -- corvane:redirect-tab", "osascript -- corvane:limit-notification"}},
      {"com.apple.Safari",
       ScriptedProcessRunner::exit_status(1),
       {"osascript -- corvane:redirect-tab", "open https://focus.example/",
        "osascript -- corvane:limit-notification"}},
      {"com.microsoft.edgemac",
       ScriptedProcessRunner::timed_out(),
       {"osascript -- corvane:redirect-tab", "open https://focus.example/",
        "osascript -- corvane:limit-notification"}},
      {kFirefox,
       ScriptedProcessRunner::exit_status(0),
       {"open https://focus.example/", "osascript -- corvane:limit-notification"}},
      {"com.brave.Browser",
       ScriptedProcessRunner::exit_status(0),
       {"open https://focus.example/", "osascript -- corvane:limit-notification"}},
      {"com.apple.Terminal",
       ScriptedProcessRunner::exit_status(0),
       {"open https://focus.example/", "osascript -- corvane:limit-notification"}},
  };
  for (const auto& c : cases) {
    World w;
    w.make(Value::array());
    // Replaces the default answer for the tab script with the case's own.
    w.runner.on(std::string(corvane::REDIRECT_TAB_SCRIPT_MARKER), {c.tab});
    w.host.front = {c.front, "Front"};
    w.rules->redirect_browser("https://focus.example/");
    EXPECT_EQ(w.tools(), c.tools) << c.front;
    // Every fallback `open` runs in a new session with two seconds to finish.
    for (const auto& run : w.runner.runs_with("open")) {
      EXPECT_EQ(run.timeout_seconds, 2.0);
      EXPECT_TRUE(run.new_session);
    }
  }
  World w;
  w.make(Value::array());
  w.host.front = {"com.apple.Safari", "Safari"};
  // This browser's script changes the "current tab" where the other uses the "active tab".
  w.rules->redirect_current_tab("com.apple.Safari", "https://a.example/");
  EXPECT_THAT(w.runner.runs().at(0).argv[2],
              HasSubstr("tell application \"Safari\"\n  if (count of windows) > 0 then\n"
                        "    set URL of current tab of front window to \"https://a.example/\""));
  // A bundle id with no tab script gives false and runs nothing; the only run stays the one
  // before.
  EXPECT_FALSE(w.rules->redirect_current_tab(kFirefox, "https://a.example/"));
  EXPECT_EQ(w.runner.runs().size(), 1u);
}

TEST(RedirectBrowser, AFailingOpenIsLoggedTheNotificationStillShows) {
  using Answer = ScriptedProcessRunner::Answer;
  struct Case {
    Answer open;
    const char* log;
  };
  // Each way `open` can fail is logged with its own reason, and none of them throws.
  const Case cases[] = {
      {ScriptedProcessRunner::spawn_failure(),
       "ERROR: Failed to open https://focus.example/: open could not be started"},
      {ScriptedProcessRunner::timed_out(),
       "ERROR: Failed to open https://focus.example/: open timed out"},
      {ScriptedProcessRunner::exit_status(1),
       "ERROR: Failed to open https://focus.example/: open exited with status 1"},
  };
  for (const auto& c : cases) {
    World w;
    LogCapture logs(base::log::Level::kInfo);
    w.make(Value::array());
    w.runner.on("open", {c.open});
    w.host.front = {kFirefox, "Firefox"};
    EXPECT_NO_THROW(w.rules->redirect_browser("https://focus.example/"));
    EXPECT_EQ(logs.count(c.log), 1) << c.log;
    // The notification still runs after the failed `open`.
    EXPECT_THAT(w.tools(), ElementsAre("open https://focus.example/",
                                       "osascript -- corvane:limit-notification"));
  }
}

TEST(RedirectBrowser, OnlyHttpPagesReachTheTools) {
  World w;
  // The rule's redirect "-a Calculator" is refused when the rule is built, so passing its zero
  // limit opens the default page.
  w.make(parse(R"([{"name": "Tube", "patterns": ["youtube"], "time_limit_minutes": 0,
                    "redirect_url": "-a Calculator"}])"));
  w.rules->on_loop_start(kT0);
  w.open(kFirefox, "Firefox", kVideoUrl, "Video", kT0);
  w.rules->check_current_session_limits(&*w.host.session);
  // A file URL passed straight to redirect_browser is refused the same way.
  w.rules->redirect_browser("file:///etc/passwd");
  // Capturing starts here, so the single warning counted is the one from the next call, whose URL
  // holds a line break.
  LogCapture logs(base::log::Level::kInfo);
  w.rules->redirect_browser("https://focus.example/\n-a Calculator");
  EXPECT_EQ(logs.count("WARNING: Redirect page refused (not an http(s) URL, or it holds a "
                       "control character); using https://www.google.com"),
            1);
  // The refused text does not appear in the log.
  EXPECT_EQ(logs.count("Calculator"), 0);
  EXPECT_THAT(
      w.tools(),
      ElementsAre("open https://www.google.com", "osascript -- corvane:limit-notification",
                  "open https://www.google.com", "osascript -- corvane:limit-notification",
                  "open https://www.google.com", "osascript -- corvane:limit-notification"));
}

TEST(RedirectBrowser, AQuoteAndABackslashReachTheScriptEscapedAndOpenAsOneArgument) {
  // Records the arguments of each osascript and open call; both exit 0.
  corvane_test::FakeTools tools;
  tools.add("osascript", "exit 0");
  tools.add("open", "exit 0");
  World w;
  const std::string url = R"(https://focus.example/a"b\c d)";
  w.make(Value::array());
  // This engine uses the system process runner, so the calls reach the recorded tools, and its
  // chooser always returns 1, which fixes the notification text.
  UsageRules rules(corvane::UsageRulesDeps{w.clock, base::system_process_runner(), w.host,
                                           &w.channel, [](std::size_t) { return std::size_t{1}; },
                                           nullptr});
  w.host.front = {kChromeId, "Google Chrome"};
  rules.redirect_browser(url);
  w.host.front = {kFirefox, "Firefox"};
  rules.redirect_browser(url);

  // The tab script and the notification for the first call, and the notification for the second;
  // the second call's page goes through `open`.
  const auto scripts = tools.calls("osascript");
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0].at(0), "-e");
  EXPECT_THAT(
      scripts[0].at(1),
      HasSubstr(R"(set URL of active tab of front window to "https://focus.example/a\"b\\c d")"));
  EXPECT_EQ(scripts[1].at(1),
            "-- corvane:limit-notification\n"
            "display notification \"Time limit exceeded. Access denied.\" with title \"Corvane\" "
            "sound name \"Basso\"");
  // `open` got the URL as one argument, with the space kept inside it.
  EXPECT_THAT(tools.calls("open"), ElementsAre(ElementsAre(url)));
}

TEST(LimitNotification, OneOfTheFourTextsAtRandom) {
  World w;
  w.make(Value::array());
  // An empty chooser, so each notification picks its text by chance.
  UsageRules rules(corvane::UsageRulesDeps{w.clock, w.runner, w.host, &w.channel, {}, nullptr});
  std::map<std::string, int> seen;
  // Two hundred draws, expected to show each of the four texts at least once; each run gets two
  // seconds.
  for (int i = 0; i < 200; ++i) {
    w.runner.clear_runs();
    rules.send_limit_notification();
    const std::string& script = w.runner.runs().at(0).argv.at(2);
    EXPECT_EQ(w.runner.runs()[0].timeout_seconds, 2.0);
    for (auto text : corvane::LIMIT_NOTIFICATION_MESSAGES) {
      if (script.find(text) != std::string::npos) ++seen[std::string(text)];
    }
  }
  EXPECT_EQ(seen.size(), 4u);

  // A notification that times out does not throw.
  w.runner.on(std::string(corvane::LIMIT_NOTIFICATION_SCRIPT_MARKER),
              {ScriptedProcessRunner::timed_out()});
  EXPECT_NO_THROW(rules.send_limit_notification());
}

// --- rules_status ---

TEST(RulesStatus, EveryRuleInOrderWithItsUseDisabledOnesIncluded) {
  World w;
  // Every rule is listed, the disabled one and the one with no window included, in list order.
  w.make(parse(R"([
      {"name": "Video", "patterns": ["youtube"], "time_limit_minutes": 30},
      {"name": "Off", "patterns": ["youtube"], "time_limit_minutes": 1, "is_enabled": false},
      {"name": "NoWindow", "patterns": ["youtube"], "window_hours": 0},
      {"name": "Float", "patterns": ["youtube"], "time_limit_minutes": 2.0}])"));
  w.rules->on_loop_start(kT0);
  // 125.25 seconds is 2.0875 minutes, shown as 2.1 used and 27.9 left of 30. Limits of 1 and 2.0
  // are passed, so they show 0.0 left and exceeded. The rule with no window counts nothing.
  w.stored("Google Chrome", kVideoUrl, 125.25, at_minutes(1));
  w.clock.set(at_minutes(5));
  w.rules->broadcast_rules_status();
  EXPECT_THAT(
      w.channel.take(),
      ElementsAre(R"(rules_status [{"name": "Video", "limit_minutes": 30, "used_minutes": 2.1, )"
                  R"("remaining_minutes": 27.9, "exceeded": false}, )"
                  R"({"name": "Off", "limit_minutes": 1, "used_minutes": 2.1, )"
                  R"("remaining_minutes": 0.0, "exceeded": true}, )"
                  R"({"name": "NoWindow", "limit_minutes": 30, "used_minutes": 0.0, )"
                  R"("remaining_minutes": 30.0, "exceeded": false}, )"
                  R"({"name": "Float", "limit_minutes": 2.0, "used_minutes": 2.1, )"
                  R"("remaining_minutes": 0.0, "exceeded": true}])"));

  // With an empty list the status is still sent, as an empty array.
  w.db->cache_settings(Value::object(), Value::array());
  w.rules->reload_rules();
  w.rules->broadcast_rules_status();
  EXPECT_THAT(w.channel.take(), ElementsAre("rules_status []"));
}

// --- threads ---

TEST(UsageRulesThreads, AReloadOnAnotherThreadReplacesTheListWhole) {
  World w;
  const Value a =
      parse(R"([{"name": "A1", "patterns": ["a"]}, {"name": "A2", "patterns": ["a"]}])");
  const Value b =
      parse(R"([{"name": "B1", "patterns": ["b"]}, {"name": "B2", "patterns": ["b"]}])");
  w.make(a);
  std::atomic<bool> done{false};
  // Switches the cached list between a and b a hundred times, reloading after each write.
  std::thread reader([&] {
    for (int i = 0; i < 100; ++i) {
      w.db->cache_settings(Value::object(), i % 2 == 0 ? b : a);
      w.rules->reload_rules();
    }
    done = true;
  });
  int checks = 0;
  // Checks at least once even if the other thread has already finished; each list read must be a
  // or b whole, never a mix of the two.
  while (!done.load() || checks == 0) {
    const auto list = w.rules->rules();
    ASSERT_EQ(list->size(), 2u);
    // Both rules of a list start with the same letter, so a list taken in the middle of a reload
    // would show here.
    EXPECT_EQ(list->at(0).name.front(), list->at(1).name.front());
    ++checks;
  }
  // Joined before World is destroyed, because the thread uses its store and engine.
  reader.join();
}

}  // namespace
