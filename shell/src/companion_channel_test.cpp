/*
 * Tests the monitor channel from both ends. They cover vellum_line's exact bytes and
 * RealCompanionBridge::send over real pipes: attach and detach, a closed read end and a full pipe.
 * handle_companion_message runs through RecordingEffects, which keeps its own AppState and records
 * notifications and tray refreshes. Other tests cover the splitter's reading rules, including its
 * UTF-8 and length caps, and read_monitor_output over a pipe. LogCapture gathers log output and
 * channel_records keeps only the channel target's records, which start with their level, such as
 * "WARNING: ".
 */
#include "shell/src/companion_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shell/src/companion_bridge.h"
#include "tests/support/log_capture.h"

namespace corvane_lib {
namespace {

using corvane_test::LogCapture;
using Level = base::log::Level;

struct Pipe {
  Pipe() {
    int fds[2];
    // Both ends are owned by UniqueFd. Tests move write_end into a bridge, or reset an end to act
    // out a monitor that closed its side.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = base::UniqueFd(fds[0]);
    write_end = base::UniqueFd(fds[1]);
  }
  std::string drain() {
    ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }
  base::UniqueFd read_end;
  base::UniqueFd write_end;
};

// Only the messages of the channel's own target, without the stamp and logger prefix.
std::vector<std::string> channel_records(const LogCapture& log) {
  std::vector<std::string> out;
  // Records of other targets lack this tag and are left out, so other loggers cannot disturb the
  // expected lists.
  const std::string tag = "[corvane_lib::companion_bridge] ";
  for (const std::string& line : log.lines()) {
    const auto at = line.find(tag);
    if (at != std::string::npos) out.push_back(line.substr(at + tag.size()));
  }
  return out;
}

TEST(VellumLine, IsCompactWithTypeFirstAndSortedData) {
  struct Case {
    std::string type;
    std::optional<base::json::Value> data;
    std::string line;
  };
  // Keys are inserted as "b" then "a" to show that the output sorts them.
  base::json::Value ba = base::json::Value::object();
  ba["b"] = 1;
  ba["a"] = "x";
  base::json::Value nested = base::json::Value::object();
  nested["z"] = base::json::Value::array({1.5, true, nullptr});
  nested["q"] = "\u00e9/\"\\\b\f\n\r\t\x01";
  const Case cases[] = {
      {"stop_monitoring", std::nullopt, "{\"type\":\"stop_monitoring\"}\n"},
      {"start_monitoring", std::nullopt, "{\"type\":\"start_monitoring\"}\n"},
      {"start_monitoring", base::json::Value(nullptr), "{\"type\":\"start_monitoring\"}\n"},
      {"x", ba, "{\"type\":\"x\",\"data\":{\"a\":\"x\",\"b\":1}}\n"},
      {"x", nested,
       "{\"type\":\"x\",\"data\":{\"q\":\"\u00e9/\\\"\\\\\\b\\f\\n\\r\\t\\u0001\","
       "\"z\":[1.5,true,null]}}\n"},
      {"x", base::json::Value::array({3}), "{\"type\":\"x\",\"data\":[3]}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(vellum_line(c.type, c.data), c.line) << c.line;
  // {"type":"stop_monitoring"} is 8 + 17 + 1 = 26 bytes, plus its line feed. The start line is one
  // byte longer.
  EXPECT_EQ(vellum_line("stop_monitoring", std::nullopt).size(), 26u + 1u);
  EXPECT_EQ(vellum_line("start_monitoring", std::nullopt).size(), 27u + 1u);
}

TEST(RealCompanionBridgeSend, WritesWholeLinesToTheAttachedPipeOnly) {
  LogCapture log(Level::kDebug);
  RealCompanionBridge bridge;
  // With no pipe attached, send only logs a warning.
  bridge.send("stop_monitoring");
  EXPECT_EQ(channel_records(log),
            std::vector<std::string>{
                "WARNING: Companion process not running, cannot send: stop_monitoring"});

  Pipe first, second;
  auto first_handle = std::make_shared<MonitorStdin>(std::move(first.write_end));
  bridge.attach(first_handle);
  bridge.send("stop_monitoring");
  base::json::Value data = base::json::Value::object();
  data["b"] = 1;
  data["a"] = "x";
  bridge.send("update_config", data);
  EXPECT_EQ(first.drain(),
            "{\"type\":\"stop_monitoring\"}\n"
            "{\"type\":\"update_config\",\"data\":{\"a\":\"x\",\"b\":1}}\n");

  // A restarted monitor's pipe replaces the old one; the old monitor's end leaves the slot
  // alone.
  auto second_handle = std::make_shared<MonitorStdin>(std::move(second.write_end));
  bridge.attach(second_handle);
  // Detaching the handle that is no longer attached must leave the newer one in place.
  bridge.detach(first_handle);
  bridge.send("start_monitoring");
  EXPECT_EQ(first.drain(), "");
  EXPECT_EQ(second.drain(), "{\"type\":\"start_monitoring\"}\n");
  // Detaching the current handle empties the slot, so the next send warns again.
  bridge.detach(second_handle);
  bridge.send("start_monitoring");
  EXPECT_EQ(second.drain(), "");
  EXPECT_EQ(channel_records(log).back(),
            "WARNING: Companion process not running, cannot send: start_monitoring");
}

TEST(RealCompanionBridgeSend, AClosedPipeIsLoggedNotADeath) {
  LogCapture log(Level::kDebug);
  // SIGPIPE at its default, as in a program that forgot to ignore it.
  struct sigaction dfl {
  }, previous{};
  // With SIGPIPE at its default, a raised SIGPIPE would end the test process, so this test only
  // finishes if send does not raise it.
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &previous);
  RealCompanionBridge bridge;
  Pipe pipe;
  bridge.attach(std::make_shared<MonitorStdin>(std::move(pipe.write_end)));
  // With no reader left, every write to the pipe fails with EPIPE.
  pipe.read_end.reset();
  bridge.send("stop_monitoring");
  // A second send fails the same way, so the handle stays attached after a failure and each
  // attempt is logged.
  bridge.send("stop_monitoring");
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(channel_records(log),
            (std::vector<std::string>{
                "ERROR: Failed to write to Companion stdin: Broken pipe (os error 32)",
                "ERROR: Failed to write to Companion stdin: Broken pipe (os error 32)"}));
}

TEST(RealCompanionBridgeSend, AFullPipeDropsTheLineAtOnce) {
  LogCapture log(Level::kDebug);
  RealCompanionBridge bridge;
  Pipe pipe;
  // Reads the pipe's buffer size so the test can fill it exactly.
  const int capacity = ::fcntl(pipe.write_end.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  bridge.attach(std::make_shared<MonitorStdin>(std::move(pipe.write_end)));
  // A monitor that reads nothing: its pipe fills, and every send after that is dropped without
  // waiting for it.
  const std::string line = vellum_line("stop_monitoring", std::nullopt);
  // With a 65536-byte pipe and 27-byte lines, 2427 lines fit. Sending three more makes at least
  // three sends fail, as checked below.
  const std::size_t fit = static_cast<std::size_t>(capacity) / line.size();
  for (std::size_t i = 0; i < fit + 3; ++i) bridge.send("stop_monitoring");
  const auto records = channel_records(log);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(),
            "ERROR: Failed to write to Companion stdin: Resource temporarily unavailable (os "
            "error 11)");
  EXPECT_GE(records.size(), 3u);

  // A line too long to go in whole is cut short; the next line that fits starts on a line of
  // its own, so only the cut one is lost.
  const std::string drained = pipe.drain();
  base::json::Value big = base::json::Value::object();
  // This line is longer than the whole pipe, so even the emptied pipe takes only part of it.
  big["text"] = std::string(static_cast<std::size_t>(capacity), 'x');
  bridge.send("update_config", big);
  // Throws away the cut part, which has no line feed of its own.
  pipe.drain();
  bridge.send("start_monitoring");
  // The next line opens with a line feed, which ends the cut line so the monitor's reader can
  // still find its way.
  EXPECT_EQ(pipe.drain(), "\n{\"type\":\"start_monitoring\"}\n");
  // Only whole lines went in while the pipe was full.
  EXPECT_EQ(drained.size() % line.size(), 0u);
  EXPECT_EQ(drained.substr(0, line.size()), line);
}

// Stands in for the application. It keeps its own AppState, records each notification as "title |
// body" and counts tray refreshes.
class RecordingEffects final : public ChannelEffects {
 public:
  fw::PoisonMutex<AppState>& state() override { return state_; }
  void notify(const std::string& title, const std::string& body) override {
    notes.push_back(title + " | " + body);
  }
  void refresh_tray() override { ++refreshes; }

  // Copies the state under the lock, so a test reads a consistent whole.
  AppState snapshot() { return *state_.lock(); }
  fw::PoisonMutex<AppState> state_;
  std::vector<std::string> notes;
  int refreshes = 0;
};

// One line's whole effect: the channel's log records, the notifications and tray refreshes.
struct Outcome {
  std::vector<std::string> records;
  std::vector<std::string> notes;
  int refreshes = 0;
};

Outcome handle(RecordingEffects& effects, const std::string& line) {
  // The capture lives for one call only, so the records belong to this line alone.
  LogCapture log(Level::kDebug);
  const std::size_t notes_before = effects.notes.size();
  const int refreshes_before = effects.refreshes;
  handle_companion_message(effects, line);
  Outcome out;
  out.records = channel_records(log);
  // Counting from the sizes before the call lets one RecordingEffects serve several calls while
  // each Outcome holds only this call's effects.
  out.notes.assign(effects.notes.begin() + static_cast<long>(notes_before), effects.notes.end());
  out.refreshes = effects.refreshes - refreshes_before;
  return out;
}

TEST(HandleCompanionMessage, LogsNotifiesAndUsesDefaultsByTheTable) {
  struct Case {
    std::string line;
    std::vector<std::string> records;
    std::vector<std::string> notes;
  };
  // These cases show that wrong JSON types fall back to defaults: "9" as usage gives 0.0, and
  // array data gives the default config message. Unknown keys are ignored, and 0.25 remaining with
  // no limit prints "-0 of 0".
  const Case cases[] = {
      {R"({"type": "app_switch", "data": {"from": "Finder", "to": "Safari", "url": ""}})",
       {"INFO: App switch: Finder -> Safari"},
       {}},
      {R"({"type": "app_switch", "data": {"from": 3}})", {"INFO: App switch: ? -> ?"}, {}},
      {R"({"type": "limit_warning", "data": {"rule": "Social", "usage_minutes": 25.6, "limit_minutes": 30, "remaining_minutes": 4.4}})",
       {"INFO: Limit warning: Social (4.4 min remaining)"},
       {"Social: 4 min remaining | You've used 26 of 30 minutes. Time to wrap up."}},
      // Ties go to the even neighbour: 4.5 gives 4, 25.5 gives 26; 0.25 to one decimal is 0.2.
      {R"({"type": "limit_warning", "data": {"rule": "R", "limit_minutes": 30.0, "remaining_minutes": 4.5}})",
       {"INFO: Limit warning: R (4.5 min remaining)"},
       {"R: 4 min remaining | You've used 26 of 30 minutes. Time to wrap up."}},
      {R"({"type": "limit_warning", "data": {"remaining_minutes": 0.25}})",
       {"INFO: Limit warning: Unknown (0.2 min remaining)"},
       {"Unknown: 0 min remaining | You've used -0 of 0 minutes. Time to wrap up."}},
      {R"({"type": "limit_exceeded", "data": {"usage_minutes": 61.25}})",
       {"INFO: Limit exceeded: Unknown (61.2 min)"},
       {"Time Limit Reached | Unknown: 61 minutes used"}},
      {R"({"type": "limit_exceeded", "data": {"rule": "Video", "usage_minutes": "9"}})",
       {"INFO: Limit exceeded: Video (0.0 min)"},
       {"Time Limit Reached | Video: 0 minutes used"}},
      {R"({"type": "moment", "data": {"id": "m1", "moment_type": "nudge", "title": "Break", "message": "Stand up", "priority": 1}})",
       {"INFO: Moment [nudge]: Break \u2014 Stand up"},
       {"Break | Stand up"}},
      {R"({"type": "moment", "data": {"message": "Hi"}})",
       {"INFO: Moment [system]: corvane \u2014 Hi"},
       {"corvane | Hi"}},
      {R"({"type": "config_warning", "data": {"message": "Sign in"}})",
       {"WARNING: Config warning: Sign in"},
       {"corvane | Sign in"}},
      {R"({"type": "config_warning", "data": {"message": 5}})",
       {"WARNING: Config warning: Configuration issue"},
       {"corvane | Configuration issue"}},
      {R"({"type": "config_warning", "data": []})",
       {"WARNING: Config warning: Configuration issue"},
       {"corvane | Configuration issue"}},
      {R"({"type": "sync_status", "data": {"unsynced_count": 3, "last_error": null}})",
       {"INFO: Sync: 3 unsynced records"},
       {}},
      {R"({"type": "sync_status", "data": {"unsynced_count": 0}})", {}, {}},
      {R"({"type": "sync_status", "data": {"unsynced_count": 3.0}})", {}, {}},
      {R"({"type": "sync_status", "data": {"unsynced_count": 3e1}})", {}, {}},
      {R"({"type": "sync_status", "data": {"unsynced_count": -3}})", {}, {}},
      {R"({"type": "sync_status", "data": {"unsynced_count": "3"}})", {}, {}},
      // Unknown types, with or without data; known types without data do nothing at all.
      {R"({"type": "Status", "data": {"is_monitoring": true}})",
       {"INFO: Unknown message from Companion: Status"},
       {}},
      {R"({"type": "hello"})", {"INFO: Unknown message from Companion: hello"}, {}},
      {R"({"type": "moment"})", {}, {}},
      {R"({"type": "limit_exceeded", "data": null})", {}, {}},
      {R"({"data": {"x": 1}, "type": "app_switch", "extra": [1]})",
       {"INFO: App switch: ? -> ?"},
       {}},
  };
  // Each case gets fresh effects. None of these types refreshes the tray.
  for (const Case& c : cases) {
    RecordingEffects effects;
    const Outcome out = handle(effects, c.line);
    EXPECT_EQ(out.records, c.records) << c.line;
    EXPECT_EQ(out.notes, c.notes) << c.line;
    EXPECT_EQ(out.refreshes, 0) << c.line;
  }
}

TEST(HandleCompanionMessage, NotificationsDropControlCharactersButBodiesKeepLineFeeds) {
  struct Case {
    std::string line;
    std::string note;
  };
  // Titles lose their line feeds while bodies keep them, and U+2028 is not a control character.
  // The limit_exceeded case shows a CR dropped before a kept line feed.
  const Case cases[] = {
      // ESC, NUL, CR, tab, DEL and C1 (U+009B, the one-character CSI) from a moment.
      {R"({"type": "moment", "data": {"title": "\u001b[31mBre\u0000ak\r", "message": "Line one\r\n\tLine\u007f two\u009b2J\n"}})",
       "[31mBreak | Line one\nLine two2J\n"},
      {R"({"type": "moment", "data": {"title": "A\nB", "message": "\n\nx"}})", "AB | \n\nx"},
      // A rule name reaches both texts of the limit notifications.
      {R"({"type": "limit_warning", "data": {"rule": "So\u001bcial\n", "limit_minutes": 30, "remaining_minutes": 4}})",
       "Social: 4 min remaining | You've used 26 of 30 minutes. Time to wrap up."},
      {R"({"type": "limit_exceeded", "data": {"rule": "Vi\u0085deo\r\n", "usage_minutes": 5}})",
       "Time Limit Reached | Video\n: 5 minutes used"},
      {R"({"type": "config_warning", "data": {"message": "Sign\u0007 in\u2028now"}})",
       "corvane | Sign in\u2028now"},
  };
  for (const Case& c : cases) {
    RecordingEffects effects;
    const Outcome out = handle(effects, c.line);
    EXPECT_EQ(out.notes, std::vector<std::string>{c.note}) << c.line;
  }
}

TEST(HandleCompanionMessage, InvalidLinesAreLoggedWholeAndChangeNothing) {
  // Each of these must fail in parse_message: stray text, trailing text, non-objects, a missing or
  // non-string type, repeated keys, an out-of-range number and NaN.
  const char* const lines[] = {
      "WARNING: osascript failed for System Events",
      R"({"type": "status", "data": {"is_monitoring": false}} trailing)",
      R"("status")",
      "42",
      "true",
      "null",
      R"([{"type": "status"}])",
      R"({"data": {"is_monitoring": false}})",
      R"({"type": 5, "data": {"is_monitoring": false}})",
      R"({"type": "status", "type": "status", "data": {"is_monitoring": false}})",
      R"({"type": "status", "data": {"is_monitoring": false}, "data": null})",
      R"({"type": "limit_exceeded", "data": {"usage_minutes": 1e400}})",
      R"({"type": "status", "data": {"is_monitoring": NaN}})",
  };
  for (const char* line : lines) {
    RecordingEffects effects;
    const Outcome out = handle(effects, line);
    ASSERT_EQ(out.records.size(), 1u) << line;
    const std::string& record = out.records[0];
    EXPECT_EQ(record.rfind("WARNING: Invalid JSON from Companion: ", 0), 0u) << record;
    EXPECT_NE(record.find(std::string(" (line: ") + line + ")"), std::string::npos) << record;
    EXPECT_TRUE(out.notes.empty()) << line;
    // A fresh AppState holds is_monitoring true, and several lines carry false, so true afterwards
    // proves that nothing was applied.
    EXPECT_TRUE(effects.snapshot().is_monitoring) << line;
  }
  // Nesting deep enough to exhaust a thread's stack is refused, not parsed.
  RecordingEffects effects;
  // The 100000 brackets would be deep enough to exhaust a thread's stack, but they are refused
  // before parsing.
  const std::string deep = R"({"type": "status", "data": )" + std::string(100000, '[');
  const Outcome out = handle(effects, deep);
  ASSERT_EQ(out.records.size(), 1u);
  EXPECT_NE(out.records[0].find("Invalid JSON from Companion: recursion limit exceeded"),
            std::string::npos);
}

TEST(HandleCompanionMessage, StatusAndRuleTimerChangeAppStateWithoutARefresh) {
  RecordingEffects effects;
  EXPECT_EQ(handle(effects, R"({"type": "status", "data": {"is_monitoring": false}})").records,
            std::vector<std::string>{"INFO: Companion status: monitoring=false"});
  EXPECT_FALSE(effects.snapshot().is_monitoring);
  // An extra member such as current_app does not disturb the status handling.
  handle(effects, R"({"type": "status", "data": {"is_monitoring": true, "current_app": ""}})");
  EXPECT_TRUE(effects.snapshot().is_monitoring);
  // Without data (or with null) nothing; with {} or an array the default, false.
  EXPECT_TRUE(handle(effects, R"({"type": "status"})").records.empty());
  EXPECT_TRUE(handle(effects, R"({"type": "status", "data": null})").records.empty());
  EXPECT_TRUE(effects.snapshot().is_monitoring);
  handle(effects, R"({"type": "status", "data": {}})");
  EXPECT_FALSE(effects.snapshot().is_monitoring);
  handle(effects, R"({"type": "status", "data": {"is_monitoring": true}})");
  // [true] is not an object, so the member lookup fails and the default, false, is stored.
  handle(effects, R"({"type": "status", "data": [true]})");
  EXPECT_FALSE(effects.snapshot().is_monitoring);

  const Outcome timer = handle(
      effects,
      R"({"type": "rule_timer", "data": {"rule": "Social", "remaining_minutes": 12.5, "limit_minutes": 30, "active": true}})");
  EXPECT_TRUE(timer.records.empty());
  AppState s = effects.snapshot();
  EXPECT_TRUE(s.rule_timer_active);
  EXPECT_EQ(s.active_rule_name, "Social");
  EXPECT_EQ(s.active_rule_remaining_minutes, 12.5);
  // An active timer without rule or remaining gets "" and 0.
  handle(effects, R"({"type": "rule_timer", "data": {"active": true}})");
  s = effects.snapshot();
  EXPECT_TRUE(s.rule_timer_active);
  EXPECT_EQ(s.active_rule_name, "");
  EXPECT_EQ(s.active_rule_remaining_minutes, 0.0);
  handle(
      effects,
      R"({"type": "rule_timer", "data": {"rule": "X", "remaining_minutes": 3, "active": true}})");
  // "yes" is not a boolean, so the timer turns inactive and clears the name and time set by the
  // line before.
  handle(
      effects,
      R"({"type": "rule_timer", "data": {"rule": "X", "remaining_minutes": 3, "active": "yes"}})");
  s = effects.snapshot();
  EXPECT_FALSE(s.rule_timer_active);
  EXPECT_EQ(s.active_rule_name, "");
  EXPECT_EQ(s.active_rule_remaining_minutes, 0.0);
  // Status and rule_timer only touch AppState; the tray is never refreshed.
  EXPECT_EQ(effects.refreshes, 0);
}

TEST(HandleCompanionMessage, RulesStatusKeepsValidRulesInOrderAndRefreshes) {
  RecordingEffects effects;
  // Only Social and Video pass. 30.5, 30.0 and 3e1 are not JSON integers, -5 and 2^32 are out of
  // range, and the rest have a wrong type or a missing member. Video's limit of 0 and negative
  // remaining are accepted.
  const Outcome out = handle(effects, R"({"type": "rules_status", "data": {"rules": [
      {"name": "Social", "limit_minutes": 30, "used_minutes": 12.5, "remaining_minutes": 17.5, "exceeded": false, "extra": 1},
      {"name": "Fraction", "limit_minutes": 30.5, "used_minutes": 1, "remaining_minutes": 1, "exceeded": false},
      {"name": "Float", "limit_minutes": 30.0, "used_minutes": 1, "remaining_minutes": 1, "exceeded": false},
      {"name": "Exponent", "limit_minutes": 3e1, "used_minutes": 1, "remaining_minutes": 1, "exceeded": false},
      {"name": "Negative", "limit_minutes": -5, "used_minutes": 1, "remaining_minutes": 1, "exceeded": false},
      {"name": "Huge", "limit_minutes": 4294967296, "used_minutes": 1, "remaining_minutes": 1, "exceeded": false},
      {"name": 7, "limit_minutes": 30, "used_minutes": 1, "remaining_minutes": 1, "exceeded": false},
      {"name": "NoExceeded", "limit_minutes": 30, "used_minutes": 1, "remaining_minutes": 1},
      {"name": "TextUsed", "limit_minutes": 30, "used_minutes": "1", "remaining_minutes": 1, "exceeded": false},
      "not an object",
      {"name": "Video", "limit_minutes": 0, "used_minutes": 61, "remaining_minutes": -1.5, "exceeded": true}
  ]}})");
  EXPECT_TRUE(out.records.empty());
  EXPECT_EQ(out.refreshes, 1);
  const std::vector<RuleStatus> expected = {{"Social", 30, 12.5, 17.5, false},
                                            {"Video", 0, 61.0, -1.5, true}};
  EXPECT_EQ(effects.snapshot().rules, expected);

  // `rules` that is no array changes nothing and refreshes nothing; an empty one empties.
  for (const char* line :
       {R"({"type": "rules_status", "data": {"rules": {"name": "x"}}})",
        R"({"type": "rules_status", "data": {}})", R"({"type": "rules_status", "data": [1]})"}) {
    EXPECT_EQ(handle(effects, line).refreshes, 0) << line;
    EXPECT_EQ(effects.snapshot().rules, expected) << line;
  }
  // An empty array is valid: it clears the list and refreshes.
  EXPECT_EQ(handle(effects, R"({"type": "rules_status", "data": {"rules": []}})").refreshes, 1);
  EXPECT_TRUE(effects.snapshot().rules.empty());
}

std::vector<std::string> split_all(const std::vector<std::string>& chunks, bool finish = true) {
  std::vector<std::string> lines;
  // The handler collects every line the splitter lets through, in order.
  MonitorLineSplitter splitter([&](const std::string& line) { lines.push_back(line); });
  for (const std::string& chunk : chunks) splitter.feed(chunk);
  if (finish) splitter.finish();
  return lines;
}

TEST(MonitorLineSplitter, FollowsTheReadingRules) {
  const std::string nbsp = "\u00a0";
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // Lines are not trimmed, so "ok " keeps its space. No-break space, ideographic space and U+2028
  // count as white space. Chunk boundaries fall anywhere, even inside a line.
  const Case cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a\r\nb\r\n"}, {"a", "b"}},
      {{"a\r\r\n"}, {"a\r"}},
      {{"last without LF"}, {"last without LF"}},
      {{"x\nlast\r"}, {"x", "last\r"}},
      {{"par", "tial\nli", "ne", "\n"}, {"partial", "line"}},
      {{"\n\n   \n\t \r\n" + nbsp + "\n\u3000 \u2028\n", "ok \n"}, {"ok "}},
      {{"  {\"type\": \"x\"}  \n"}, {"  {\"type\": \"x\"}  "}},
      {{"\n"}, {}},
      {{""}, {}},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Joins the chunks with "|" so a failure shows where they were cut.
    for (const auto& chunk : c.chunks) shown += chunk + "|";
    EXPECT_EQ(split_all(c.chunks), c.lines) << shown;
  }
}

TEST(MonitorLineSplitter, SkipsALineThatIsNotUtf8AndReadsOn) {
  LogCapture log(Level::kDebug);
  const std::vector<std::string> lines =
      split_all({"one\nbad \xff\xfe line\n", "\xc3", "\n", "two\n"});
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(channel_records(log),
            (std::vector<std::string>{
                "ERROR: Monitor stdout error: stream did not contain valid UTF-8",
                "ERROR: Monitor stdout error: stream did not contain valid UTF-8"}));
}

TEST(MonitorLineSplitter, SkipsALineBeyondTheCapAndReadsOn) {
  LogCapture log(Level::kDebug);
  const std::string at_cap(kMaxMonitorLineBytes, 'a');
  // One byte over the cap: exactly kMaxMonitorLineBytes is still kept, as at_cap shows.
  const std::string over = std::string(kMaxMonitorLineBytes, 'b') + "b";
  // The long line comes in pieces, as through the read buffer, and one last line is unended.
  std::vector<std::string> chunks = {"one\n" + at_cap + "\n"};
  // Fed in 8192-byte pieces like read_monitor_output's buffer, so the cap trips partway through
  // the line.
  for (std::size_t at = 0; at < over.size(); at += 8192) chunks.push_back(over.substr(at, 8192));
  // The line feed here ends the first skipped line. The final unended overlong line trips the cap
  // again, and finish() emits nothing for it.
  chunks.push_back("\ntwo\n" + over);
  const std::vector<std::string> lines = split_all(chunks);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "one");
  EXPECT_EQ(lines[1], at_cap);
  EXPECT_EQ(lines[2], "two");
  const std::string skipped = "ERROR: Monitor stdout error: line longer than 1048576 bytes skipped";
  EXPECT_EQ(channel_records(log), (std::vector<std::string>{skipped, skipped}));
}

TEST(ReadMonitorOutput, ReadsLongLinesAcrossTheBufferUntilTheEnd) {
  Pipe pipe;
  const std::string long_line =
      "{\"type\": \"moment\", \"data\": {\"message\": \"" + std::string(20000, 'm') + "\"}}";
  // "first\r\n" loses its CR, the empty line is skipped, the 20000-byte line spans several 8 KiB
  // reads, and "last" has no line feed.
  const std::string input = "first\r\n\n" + long_line + "\n" + "last";
  std::thread writer([&] {
    // Written in odd-sized pieces, as a pipe may deliver them.
    for (std::size_t at = 0; at < input.size(); at += 3001) {
      const std::string piece = input.substr(at, 3001);
      ASSERT_EQ(::write(pipe.write_end.get(), piece.data(), piece.size()),
                static_cast<ssize_t>(piece.size()));
    }
    // Closing the write end makes read() return 0, which runs finish() and passes on "last".
    pipe.write_end.reset();
  });
  std::vector<std::string> lines;
  read_monitor_output(pipe.read_end.get(), [&](const std::string& line) { lines.push_back(line); });
  // The reader returns only at the end of the stream, so the writer has finished by then.
  writer.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"first", long_line, "last"}));
}

TEST(ReadMonitorOutput, AReadErrorIsLoggedAndStopsReading) {
  LogCapture log(Level::kDebug);
  Pipe pipe;
  std::vector<std::string> lines;
  // A write-only descriptor cannot be read: EBADF.
  read_monitor_output(pipe.write_end.get(),
                      [&](const std::string& line) { lines.push_back(line); });
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(
      channel_records(log),
      std::vector<std::string>{"ERROR: Monitor stdout error: Bad file descriptor (os error 9)"});
}

}  // namespace
}  // namespace corvane_lib
