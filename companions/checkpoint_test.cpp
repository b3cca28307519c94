#include "companions/checkpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "companions/sync_test_fixtures.h"
#include "corvane/config.h"
#include "corvane/store/local_db.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_home.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using corvane_test::FakeHttpService;
using corvane_test::ScriptedAnswer;
using ::testing::HasSubstr;

Value parse(const std::string& text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Value());
}

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

class CheckpointTest : public ::testing::Test {
 protected:
  CheckpointTest() {
    base::create_directories(home_.data_dir());
    config_.server_url = service_.origin();
    config_.api_key = "key-1";
    config_.device_id = "dev-1";
    config_.app_version = "2.9.7";
  }

  // A generous time-out: some bodies here are megabytes, and sanitizer builds on a busy machine
  // take seconds to compress and receive them. No test here is about the time-out itself.
  CheckpointResult exchange(std::optional<std::string> hash = std::nullopt) {
    return do_checkpoint(config_, db_, hash, CheckpointContext{http_, probes_, nullptr, 30.0});
  }
  void answer(const std::string& body, int status = 200) {
    service_.enqueue(CHECKPOINT_PATH, ScriptedAnswer{status, body, {}, 0.0});
  }
  Value last_request() {
    const auto requests = service_.requests_to(CHECKPOINT_PATH);
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? Value() : parse(requests.back().body);
  }
  std::string data(std::string_view name) {
    return home_.read_data_file(name).value_or("<missing>");
  }

  corvane_test::TempHome home_;
  corvane_test::ManualClock clock_{1'714'557'600'000'000};  // 2024-05-01T10:00:00Z
  LocalActivityDB db_{home_.data_file("activity.db"), clock_};
  FakeHttpService service_;
  base::http::CurlClient http_;
  corvane_test::FixedProbes probes_;
  LocalConfig config_;
};

TEST_F(CheckpointTest, PostsTheExactGzipBodyWithItsHeaders) {
  db_.append_event(NewEvent{.event_type = "app_switch",
                            .app_name = "Safari",
                            .bundle_id = "com.apple.Safari",
                            .window_title = "Caf\u00e9 au lait",
                            .url = "https://example.com/a",
                            .url_domain = "example.com",
                            .metadata = Value{{"context", {{"version", 1}}}},
                            .recorded_at = "2024-05-01T10:00:00.123456+00:00"});
  db_.append_event(NewEvent{.event_type = "session_end",
                            .app_name = "Code",
                            .duration_seconds = 12.5,
                            .recorded_at = "2024-05-01T10:00:12+00:00"});
  // A row from before event identifiers existed.
  corvane_test::exec_sql(db_.db_path(),
                         "UPDATE activity_log SET event_uuid = NULL WHERE local_id = 2");
  const std::string uuid = *db_.get_unsynced_batch(1).at(0).event_uuid;
  answer("{}");

  const CheckpointResult result = exchange();

  EXPECT_TRUE(result.ok);
  const auto requests = service_.requests_to(CHECKPOINT_PATH);
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("X-API-Key"), "key-1");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Content-Encoding"), "gzip");
  EXPECT_TRUE(request.gzipped);
  EXPECT_FALSE(request.body_unreadable);
  EXPECT_EQ(request.body,
            "{\"device_id\":\"dev-1\",\"activities\":["
            "{\"local_id\":1,\"event_uuid\":\"" +
                uuid +
                "\",\"event_type\":\"app_switch\","
                "\"app_name\":\"Safari\",\"bundle_id\":\"com.apple.Safari\","
                "\"window_title\":\"Caf\\u00e9 au lait\",\"url\":\"https://example.com/a\","
                "\"url_domain\":\"example.com\",\"duration_seconds\":0.0,"
                "\"metadata\":{\"context\":{\"version\":1}},"
                "\"recorded_at\":\"2024-05-01T10:00:00.123456+00:00\"},"
                "{\"local_id\":2,\"event_uuid\":null,\"event_type\":\"session_end\","
                "\"app_name\":\"Code\",\"bundle_id\":\"\",\"window_title\":\"\",\"url\":\"\","
                "\"url_domain\":\"\",\"duration_seconds\":12.5,\"metadata\":{},"
                "\"recorded_at\":\"2024-05-01T10:00:12+00:00\"}],"
                "\"settings_hash\":null,\"app_version\":\"2.9.7\",\"timezone\":\"Europe/Berlin\","
                "\"accessibility_ok\":null,\"browser_extension_state\":\"ok\",\"paused\":false,"
                "\"hostname\":\"studio\"}");
}

// The body is written straight from the rows; it must stay what the generic writer makes of
// the rows' own upload form, for every kind of text and number a row can hold.
TEST_F(CheckpointTest, TheBodyIsTheCompactFormOfTheRowsUploadForm) {
  db_.append_event(
      NewEvent{.event_type = "app_switch",
               .app_name = "Term\tinal \"x\" \\ \x01",
               .window_title = "bad \xff\xfe utf-8, emoji \xF0\x9F\x98\x80, del \x7f",
               .url = "https://example.com/\u00fc?q=a&b=</script>",
               .duration_seconds = 1e-05,
               .metadata = Value{{"n", 18446744073709551615u},
                                 {"neg", -3},
                                 {"f", {0.1, 1e16, -0.0, 1700000000.5}},
                                 {"nested", {{"list", Value::array()}, {"o", Value::object()}}},
                                 {"s", "\u2014"}}});
  db_.append_event(
      NewEvent{.event_type = "session_end", .app_name = "A", .duration_seconds = 1e16});
  db_.append_event(NewEvent{.event_type = "idle_start", .app_name = "B"});
  corvane_test::exec_sql(
      db_.db_path(),
      "UPDATE activity_log SET bundle_id = NULL, window_title = NULL, url = NULL, "
      "url_domain = NULL, duration_seconds = NULL, metadata = '[1]' "
      "WHERE local_id = 3");
  const auto batch = db_.get_unsynced_batch(500);
  ASSERT_EQ(batch.size(), 3u);

  Value expected = Value::object();
  expected["device_id"] = "d\u00e9v";
  expected["activities"] = Value::array();
  for (const EventRow& row : batch) expected["activities"].push_back(row.to_json());
  expected["settings_hash"] = "h\"1";
  expected["app_version"] = "";
  expected["timezone"] = "Europe/Berlin";
  expected["accessibility_ok"] = false;
  expected["browser_extension_state"] = "ok";
  expected["paused"] = false;
  expected["hostname"] = "studio";

  config_.device_id = "d\u00e9v";
  config_.app_version = "";
  probes_.accessibility = false;
  EXPECT_EQ(write_checkpoint_request(config_, batch, "h\"1", probes_, db_),
            base::json::write(expected, base::json::Layout::kCompact));
}

// The body is compressed as it is written; for a batch within the budget its bytes are those of
// the text compressed whole.
TEST_F(CheckpointTest, TheStreamedBodyIsTheTextCompressedWhole) {
  corvane_test::append_rows(db_, 40);
  db_.append_event(NewEvent{.event_type = "app_switch", .app_name = "Caf\u00e9", .url = "x"});
  const std::vector<EventRow> batch = db_.get_unsynced_batch(500);

  const CheckpointBody body = write_checkpoint_body(config_, db_, "h1", probes_);

  const std::string text = write_checkpoint_request(config_, batch, "h1", probes_, db_);
  EXPECT_EQ(body.rows, 41u);
  EXPECT_EQ(body.highest_sent, 41);
  EXPECT_EQ(body.text_bytes, text.size());
  EXPECT_EQ(body.gzip, encode_checkpoint_body(text));
}

// 500 reports of a megabyte each must not become one body of half a gigabyte: rows go while the
// text stays within the budget, a single larger row goes alone, and each acknowledgement marks
// exactly the rows its body carried, however far beyond them the service acknowledges.
TEST_F(CheckpointTest, BodiesStayWithinTheBudgetAndMarkExactlyTheRowsSent) {
  const std::string three_mib(std::size_t{3} << 20, 'x');
  for (int i = 0; i < 3; ++i) {
    db_.append_event(
        NewEvent{.event_type = "app_switch", .app_name = "A", .window_title = three_mib});
  }
  db_.append_event(NewEvent{.event_type = "app_switch",
                            .app_name = "B",
                            .window_title = std::string(std::size_t{9} << 20, 'y')});
  db_.append_event(NewEvent{.event_type = "app_switch", .app_name = "C"});

  const std::vector<std::vector<std::int64_t>> expected = {{1, 2}, {3}, {4}, {5}};
  long long unsynced = 5;
  for (const auto& ids : expected) {
    answer(R"({"highest_local_id": 1000})");
    const CheckpointResult result = exchange();
    ASSERT_TRUE(result.ok);
    const auto requests = service_.requests_to(CHECKPOINT_PATH);
    ASSERT_FALSE(requests.empty());
    const std::string& text = requests.back().body;
    if (ids.size() > 1) {
      EXPECT_LE(text.size(), CHECKPOINT_BODY_BUDGET_BYTES + 1024);
    }
    std::vector<std::int64_t> sent;
    const Value request = parse(text);
    for (const Value& row : request["activities"])
      sent.push_back(row["local_id"].get<std::int64_t>());
    EXPECT_EQ(sent, ids);
    unsynced -= static_cast<long long>(ids.size());
    EXPECT_EQ(result.marked, static_cast<long long>(ids.size()));
    EXPECT_EQ(db_.get_unsynced_count(), unsynced);
    EXPECT_EQ(db_.get_sync_state().last_synced_local_id, ids.back());
  }
}

TEST_F(CheckpointTest, AnEmptyStoreStillExchangesAndSendsTheProbes) {
  home_.write_data_file("paused", "1");
  probes_.accessibility = true;
  answer("{}");

  EXPECT_TRUE(exchange("h0").ok);
  const Value sent = last_request();
  EXPECT_EQ(sent["activities"], Value::array());
  EXPECT_EQ(sent["settings_hash"], "h0");
  EXPECT_EQ(sent["accessibility_ok"], true);
  EXPECT_EQ(sent["paused"], true);
}

TEST_F(CheckpointTest, ATrailingSlashInServerUrlGivesTwoSlashes) {
  config_.server_url += "/";
  service_.answer("//api/v1/sync/checkpoint", ScriptedAnswer{200, "{}", {}, 0.0});
  EXPECT_TRUE(exchange().ok);
  EXPECT_EQ(service_.count("//api/v1/sync/checkpoint"), 1u);
}

TEST_F(CheckpointTest, ExtensionHealthIsWrittenFromTheStoresEvidence) {
  struct Case {
    int chrome_sessions;
    const char* file;
  };
  const Case cases[] = {
      {19, "{\"browser_extension\": \"ok\", \"recommendation\": null}"},
      {25,
       "{\"browser_extension\": \"absent\", \"recommendation\": \"Install the corvane browser "
       "extension to see where your browser time goes.\"}"},
  };
  for (const Case& c : cases) {
    corvane_test::exec_sql(db_.db_path(), "DELETE FROM activity_log");
    for (int i = 0; i < c.chrome_sessions; ++i) {
      db_.append_event(NewEvent{.event_type = "session_end", .app_name = "Google Chrome"});
    }
    answer("{}");
    exchange();
    EXPECT_EQ(data("capture_health.json"), c.file) << c.chrome_sessions;
    EXPECT_EQ(last_request()["browser_extension_state"], parse(c.file)["browser_extension"])
        << c.chrome_sessions;
  }
}

TEST_F(CheckpointTest, AnAnswerIsAppliedToTheStoreAndTheFiles) {
  corvane_test::append_rows(db_, 3);
  answer(R"({"highest_local_id": 2, "synced_count": 2,
             "settings": {"daily_goal": 5, "_hash": "h1", "theme": "dark"},
             "rules": [{"name": "News", "patterns": ["news.example"]}],
             "server_time": "2024-05-01T10:00:05+00:00",
             "update_available": {"version": "3.0.0", "url": "https://example.com/u"},
             "moments": [{"id": "m1", "title": "Caf\u00e9"}, {"id": "m2"}]})");
  corvane_test::LogCapture log{base::log::Level::kDebug};

  const CheckpointResult result = exchange();

  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.settings_hash, "h1");
  EXPECT_EQ(result.marked, 2);
  EXPECT_EQ(db_.get_unsynced_count(), 1);
  EXPECT_EQ(db_.get_sync_state().last_synced_local_id, 2);
  const auto cached = db_.get_cached_settings();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->settings, parse(R"({"daily_goal": 5, "theme": "dark"})"));
  EXPECT_EQ(cached->rules, parse(R"([{"name": "News", "patterns": ["news.example"]}])"));
  EXPECT_EQ(data("current_settings.json"),
            "{\n"
            "  \"_READ_ONLY\": \"This file is auto-generated. Manual changes are ignored. Change "
            "settings in the web app.\",\n"
            "  \"settings\": {\n"
            "    \"daily_goal\": 5,\n"
            "    \"theme\": \"dark\"\n"
            "  },\n"
            "  \"rules\": [\n"
            "    {\n"
            "      \"name\": \"News\",\n"
            "      \"patterns\": [\n"
            "        \"news.example\"\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"updated_at\": \"2024-05-01T10:00:05+00:00\"\n"
            "}");
  EXPECT_EQ(data("update_pending.json"),
            "{\"version\": \"3.0.0\", \"url\": \"https://example.com/u\"}");
  EXPECT_EQ(data("pending_moments.json"),
            "[{\"id\": \"m1\", \"title\": \"Caf\\u00e9\"}, {\"id\": \"m2\"}]");
  EXPECT_EQ(log.count("[corvane.sync] INFO: Synced 2 records (remaining: 1)"), 1);
  EXPECT_EQ(log.count("[corvane.sync] INFO: Settings updated from server"), 1);
  EXPECT_EQ(log.count("INFO: Update available: 3.0.0 (flag written for Vellum shell)"), 1);
  EXPECT_EQ(log.count("INFO: Received 2 proactive moments"), 1);

  // The next answer carries neither settings nor an update notice, only more moments.
  answer(R"({"rules": [{"name": "Ignored"}], "moments": [{"id": "m3"}, {"id": "m4"}]})");
  const CheckpointResult next = exchange(result.settings_hash);
  EXPECT_EQ(last_request()["settings_hash"], "h1");
  EXPECT_FALSE(next.settings_hash.has_value());
  EXPECT_EQ(db_.get_cached_settings()->rules, cached->rules);
  EXPECT_FALSE(home_.data_file_exists("update_pending.json"));
  EXPECT_EQ(parse(data("pending_moments.json")),
            parse(R"([{"id": "m1", "title": "Caf\u00e9"}, {"id": "m2"}, {"id": "m3"},
                      {"id": "m4"}])"));
}

TEST_F(CheckpointTest, SettingsWithOnlyAHashCacheAnEmptyObject) {
  answer(R"({"settings": {"_hash": "h2"}})");
  EXPECT_EQ(exchange().settings_hash, "h2");
  EXPECT_EQ(db_.get_cached_settings()->settings, Value::object());
  EXPECT_EQ(db_.get_cached_settings()->rules, Value::array());
  EXPECT_THAT(data("current_settings.json"),
              HasSubstr("\"settings\": {},\n  \"rules\": [],\n  \"updated_at\": \"\""));
}

// A service that acknowledges more than it was sent (a bug, a replay) must not mark rows that
// were written after the batch was read: they would never be uploaded.
TEST_F(CheckpointTest, OnlyRowsThatWereSentAreMarked) {
  corvane_test::append_rows(db_, 3);
  const auto batch = db_.get_unsynced_batch(500);
  corvane_test::append_rows(db_, 2);  // written while the request was on its way

  const CheckpointResult result =
      apply_checkpoint_response(R"({"highest_local_id": 1000})", db_, batch.back().local_id);

  EXPECT_EQ(result.marked, 3);
  EXPECT_EQ(db_.get_unsynced_count(), 2);
  EXPECT_EQ(db_.get_sync_state().last_synced_local_id, 3);
  // With an empty batch nothing was sent, so nothing can be acknowledged.
  EXPECT_EQ(apply_checkpoint_response(R"({"highest_local_id": 1000})", db_, 0).marked, 0);
  EXPECT_EQ(db_.get_unsynced_count(), 2);
}

TEST_F(CheckpointTest, UnreadableAnswersApplyNothing) {
  corvane_test::append_rows(db_, 2);
  for (const char* body : {"not json", "[1, 2]", R"({"highest_local_id": "2"})",
                           R"({"highest_local_id": true, "settings": {"_hash": "x"}})",
                           R"({"highest_local_id": null})"}) {
    answer(body);
    EXPECT_THROW(exchange(), CheckpointError) << body;
    EXPECT_EQ(db_.get_unsynced_count(), 2) << body;
    EXPECT_FALSE(db_.get_cached_settings().has_value()) << body;
  }
}

// `n` copies of `item` joined by commas.
std::string repeated(const std::string& item, std::size_t n) {
  std::string out;
  out.reserve((item.size() + 1) * n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  return out;
}

// The members of an object: "k0": 0, "k1": 0, ...
std::string members(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += "\"k" + std::to_string(i) + "\": 0";
  }
  return out;
}

// `body` with the local_id `id` in place of each "ACK".
std::string acknowledging(std::string body, std::int64_t id) {
  for (auto at = body.find("ACK"); at != std::string::npos; at = body.find("ACK", at)) {
    body.replace(at, 3, std::to_string(id));
  }
  return body;
}

// An answer that would otherwise be applied in full: it marks rows (up to the local_id put in for
// "ACK", see acknowledging()), caches settings, drops the update notice and adds a moment.
std::string answer_with(const std::string& rules, const std::string& moments,
                        const std::string& extra = "0") {
  return R"({"highest_local_id": ACK, "settings": {"_hash": "h", "mode": "focus"}, "rules": [)" +
         rules + R"(], "moments": [)" + moments + R"(], "extra": )" + extra + "}";
}

TEST_F(CheckpointTest, AnswersPastTheBoundsOfTheirTreeAreRefusedWholeBeforeAnythingIsApplied) {
  const std::string rule = R"({"name": "r", "patterns": ["a"]})";
  const std::string moment = R"({"id": "m"})";
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"bytes",
       answer_with(rule, moment, '"' + std::string(CHECKPOINT_ANSWER_MAX_BYTES, 'x') + '"'),
       "larger than 4194304 bytes"},
      {"values", answer_with(rule, moment, "[" + repeated("0", CHECKPOINT_ANSWER_MAX_VALUES) + "]"),
       "more than 500000 JSON values"},
      {"depth", answer_with(rule, moment, std::string(32, '[') + std::string(32, ']')),
       "nested deeper than 32 levels"},
      // Members left out are never parsed, so their nesting is checked on the way past.
      {"members left out that are not JSON",
       answer_with(rule, moment,
                   "{" + members(CHECKPOINT_ANSWER_MAX_MEMBERS) + R"(, "k1000": [1}})"),
       "not valid JSON"},
  };
  corvane_test::append_rows(db_, 2);
  home_.write_data_file("update_pending.json", "{\"version\": \"3.0.0\"}");
  for (const Case& c : cases) {
    answer(acknowledging(c.body, 2));
    try {
      exchange();
      ADD_FAILURE() << c.name << ": applied";
    } catch (const CheckpointError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.name;
    }
    EXPECT_EQ(db_.get_unsynced_count(), 2) << c.name;
    EXPECT_FALSE(db_.get_cached_settings().has_value()) << c.name;
    EXPECT_EQ(data("update_pending.json"), "{\"version\": \"3.0.0\"}") << c.name;
    EXPECT_FALSE(home_.data_file_exists("current_settings.json")) << c.name;
    EXPECT_FALSE(home_.data_file_exists("pending_moments.json")) << c.name;
  }

  // At the caps, and with brackets, commas and escaped quotes inside strings, which are no
  // values: taken.
  const std::string text = R"("\"[[[,,,{{{\\")";
  answer(acknowledging(
      answer_with(repeated(rule, CHECKPOINT_ANSWER_MAX_RULES),
                  repeated(moment, CHECKPOINT_ANSWER_MAX_MOMENTS),
                  "[" + repeated(text, 10'000) + "," + std::string(30, '[') + std::string(30, ']') +
                      ", {" + members(CHECKPOINT_ANSWER_MAX_MEMBERS) + "}]"),
      2));
  EXPECT_TRUE(exchange().ok);
  EXPECT_EQ(db_.get_unsynced_count(), 0);
  EXPECT_EQ(db_.get_cached_settings()->rules.size(), CHECKPOINT_ANSWER_MAX_RULES);
}

// A part past a cap of its own is cut to the cap, with a warning naming what was left out; the
// acknowledgement and the rest of the answer are applied.
TEST_F(CheckpointTest, APartPastItsOwnCapIsCutAndTheRestApplied) {
  const std::string rule = R"({"name": "r", "patterns": ["a"]})";
  const std::string moment = R"({"id": "m"})";
  // A member left out whose value holds brackets and commas, inside strings and out.
  const std::string tricky = R"("k1000": {"a": "},{,[\"", "b": [1, {"c": [2, 3]}]})";
  struct Case {
    const char* name;
    std::string answer;  // "ACK" stands for the highest local_id sent
    const char* warning;
    std::size_t rules;            // rules in the store afterwards
    std::size_t moments;          // moments in pending_moments.json afterwards
    std::size_t settings_keys;    // members of the stored settings
    std::size_t first_rule_keys;  // members of the first stored rule
  };
  const Case cases[] = {
      {"rules", answer_with(repeated(rule, CHECKPOINT_ANSWER_MAX_RULES + 1), moment),
       "WARNING: Checkpoint answer: left out 1 of the 1001 rules past the cap of 1000", 1000, 1, 1,
       2},
      {"moments", answer_with(rule, repeated(moment, CHECKPOINT_ANSWER_MAX_MOMENTS + 3)),
       "WARNING: Checkpoint answer: left out 3 of the 103 moments past the cap of 100", 1, 100, 1,
       2},
      // The hash is read however late it comes; the first member past the cap is left out.
      {"settings",
       R"({"highest_local_id": ACK, "settings": {)" + members(CHECKPOINT_ANSWER_MAX_MEMBERS) +
           ", " + tricky + R"(, "_hash": "h", "k1001": 0}, "rules": [)" + rule + "]}",
       "WARNING: Checkpoint answer: left out 2 of the 1003 members of settings past the cap of "
       "1000, from \"k1000\"",
       1, 0, 1000, 2},
      // The answer itself: what the companion reads is read past the cap, the rest left out.
      {"the answer",
       "{" + members(CHECKPOINT_ANSWER_MAX_MEMBERS) + ", " + tricky +
           R"(, "highest_local_id": ACK, "settings": {"_hash": "h", "mode": "focus"}, "rules": [)" +
           rule + R"(], "moments": [)" + moment + R"(], "highest_local_id": 1})",
       "WARNING: Checkpoint answer: left out 2 of the 1006 members of the answer past the cap of "
       "1000, from \"k1000\"",
       1, 1, 1, 2},
      {"a rule",
       answer_with(rule + R"(, {"name": "wide", )" + members(CHECKPOINT_ANSWER_MAX_MEMBERS) + "}",
                   moment),
       "WARNING: Checkpoint answer: left out 1 of the 1001 members of rules[1] past the cap of "
       "1000, from \"k999\"",
       2, 1, 1, 2},
  };
  for (const Case& c : cases) {
    corvane_test::LogCapture log{base::log::Level::kDebug};
    base::remove_file(home_.data_file("pending_moments.json"));
    corvane_test::append_rows(db_, 2);
    answer(acknowledging(c.answer, db_.get_unsynced_batch(10).back().local_id));
    const CheckpointResult result = exchange();
    EXPECT_TRUE(result.ok) << c.name;
    EXPECT_EQ(result.settings_hash, std::optional<std::string>("h")) << c.name;
    EXPECT_EQ(db_.get_unsynced_count(), 0) << c.name;
    EXPECT_EQ(log.count(c.warning), 1) << c.name << "\n" << testing::PrintToString(log.lines());
    EXPECT_EQ(log.count("WARNING: "), 1) << c.name;
    const auto cached = db_.get_cached_settings();
    ASSERT_TRUE(cached.has_value()) << c.name;
    EXPECT_EQ(cached->rules.size(), c.rules) << c.name;
    EXPECT_EQ(cached->rules[0].size(), c.first_rule_keys) << c.name;
    EXPECT_EQ(cached->settings.size(), c.settings_keys) << c.name;
    EXPECT_EQ(parse(data("current_settings.json"))["rules"].size(), c.rules) << c.name;
    const auto moments = home_.read_data_file("pending_moments.json");
    EXPECT_EQ(moments ? parse(*moments).size() : 0, c.moments) << c.name;
  }
}

TEST_F(CheckpointTest, MomentsThatCannotBeStoredAreDroppedWithAWarning) {
  corvane_test::LogCapture log{base::log::Level::kDebug};
  answer(R"({"moments": {"id": "not-a-list"}})");
  EXPECT_TRUE(exchange().ok);
  EXPECT_FALSE(home_.data_file_exists("pending_moments.json"));
  EXPECT_EQ(log.count("WARNING: Failed to write pending moments: moments is not a list"), 1);

  // A damaged file is set aside instead of swallowing every later moment.
  home_.write_data_file("pending_moments.json", "[{\"id\": \"cut");
  answer(R"({"moments": [{"id": "m1"}]})");
  EXPECT_TRUE(exchange().ok);
  EXPECT_EQ(data("pending_moments.json"), "[{\"id\": \"m1\"}]");
  EXPECT_EQ(data("pending_moments.json.bad"), "[{\"id\": \"cut");
  EXPECT_EQ(log.count("WARNING: Moved unreadable pending moments to "), 1);
}

TEST_F(CheckpointTest, ServerUrlsThatMayNotReceiveTheKeyGetNothing) {
  corvane_test::append_rows(db_, 1);
  for (const char* url : {"http://example.com", "ftp://127.0.0.1", "http://127.0.0.1.example.com",
                          "file:///etc/passwd", ""}) {
    config_.server_url = url;
    EXPECT_THROW(exchange(), CheckpointError) << url;
  }
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(db_.get_unsynced_count(), 1);
}

TEST_F(CheckpointTest, Http401RevokesTheDevice) {
  corvane_test::append_rows(db_, 2);
  for (const char* name : {"config.json", "sync.heartbeat", "monitor.heartbeat",
                           "current_settings.json", "pending_moments.json", "last_sync",
                           "capture_health.json", "update_pending.json", "paused"}) {
    home_.write_data_file(name, "x");
  }
  // A --config elsewhere does not protect the credentials in the data directory.
  const fs::path elsewhere = home_.path() / "other-config.json";
  base::write_file_atomic(elsewhere, "{}");
  answer("{\"detail\": \"revoked\"}", 401);
  corvane_test::LogCapture log{base::log::Level::kDebug};

  EXPECT_THROW(exchange(), RevokedExit);

  EXPECT_EQ(data("revoked"), "Device revoked by user. Re-connect via Sign In.\n");
  EXPECT_EQ(
      files_in(home_.data_dir()),
      (std::set<std::string>{"activity.db", "activity.db-shm", "activity.db-wal",
                             "capture_health.json", "update_pending.json", "paused", "revoked"}));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_EQ(db_.get_unsynced_count(), 2);
  EXPECT_EQ(log.count("WARNING: Checkpoint returned 401 \u2014 device revoked or API key invalid"),
            1);
  EXPECT_EQ(log.count("INFO: Wrote revoked flag: " + home_.data_file("revoked").string()), 1);
  EXPECT_EQ(log.count("INFO: Deleted config: " + home_.data_file("config.json").string()), 1);
  EXPECT_EQ(log.count("INFO: Cleaned up: "), 5);
}

}  // namespace
}  // namespace corvane
