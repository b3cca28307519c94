/*
 * Tests the mongo integration in three layers: the pure rules (command_statement,
 * command_collection, is_safe_command_attribute) against hand-written BSON, the PendingCommands
 * table on its own, and the real driver talking to an in-process wire-protocol responder. The
 * driver tests build their client or pool only after the fixture has started the client, and then
 * attach the process listener, so every monitored command reaches the breadcrumb tracker.
 * db_crumbs strips timestamps and durations so breadcrumbs compare exactly. Both driver tests end
 * by checking that no command is still pending, which shows each started event met its outcome.
 */
#include "quillmetry/integrations/mongo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quillmetry/exception_report.h"
#include "quillmetry/quillmetry.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/mongo_responder.h"
#include "tests/support/scoped_env.h"

namespace quillmetry::integrations {
namespace {

using corvane_test::Doc;
using Json = base::json::Value;
namespace fs = std::filesystem;

// A command written as canonical extended JSON, so each case states its exact BSON types.
Doc doc(const std::string& json) {
  // The error is only filled when parsing fails; its message is printed only in that case.
  bson_error_t error;
  Doc d(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                           static_cast<ssize_t>(json.size()), &error));
  // A parse failure fails the test without aborting it and returns an empty Doc, so a caller can
  // skip the case (SanitisingTable) or ASSERT on it (the other tests).
  EXPECT_TRUE(d) << error.message << " in " << json;
  return d;
}

// The sanitised column is what command_statement(…, true) must print; the four bookkeeping keys in
// the first case show they go before sanitising, and the last case shows a command holding only
// bookkeeping keys prints as "{}".
TEST(MongoRules, SanitisingTable) {
  // Spliced into the first command to prove "lsid" is removed outright rather than redacted like
  // other unknown keys.
  const std::string lsid =
      R"("lsid": {"id": {"$binary": {"base64": "AAAAAAAAAAAAAAAAAAAAAA==", "subType": "04"}}})";
  struct Case {
    std::string command;
    std::string sanitised;
  };
  const std::vector<Case> cases = {
      // A find on an email keeps the filter's key and the limit.
      {R"({"find": "users", "filter": {"email": "ann@example.com", "age": {"$gt": 30}}, "limit": {"$numberLong": "1"},
           "$db": "app", )" +
           lsid + R"(, "$clusterTime": {"x": 1}, "$signature": "s"})",
       R"({"find": "users", "filter": {"email": "***", "age": "***"}, "limit": 1})"},
      {R"({"insert": "users", "ordered": true, "documents": [{"a": 1}, {"b": 2}], "writeConcern": {"w": 1}})",
       R"({"insert": "users", "ordered": true, "documents": "[2 documents]", "writeConcern": "***REDACTED***"})"},
      // The update command names its collection under "update"; its statements are redacted.
      {R"({"update": "users", "updates": [{"q": {"a": 1}, "u": {"$set": {"b": 2}}}]})",
       R"({"update": "users", "updates": "***REDACTED***"})"},
      // Beside findAndModify, "update" is a document of values.
      {R"({"findAndModify": "users", "query": {"_id": 7}, "update": {"$set": {"plan": "pro"}}, "new": true})",
       R"({"findAndModify": "users", "query": {"_id": "***"}, "update": {"$set": "***"}, "new": "***REDACTED***"})"},
      {R"({"findAndModify": "users", "update": [{"$set": {"a": 1}}]})",
       R"({"findAndModify": "users", "update": [{"$set": {"a": 1}}]})"},
      {R"({"aggregate": "events", "pipeline": [{"$match": {"u": 1}}, {"$count": "n"}], "cursor": {}})",
       R"({"aggregate": "events", "pipeline": "[2 stages]", "cursor": "***REDACTED***"})"},
      // The five keys keep values of another kind as they are.
      {R"({"count": "c", "query": "raw", "documents": {"d": 1}, "pipeline": {"p": 1}, "filter": 5})",
       R"({"count": "c", "query": "raw", "documents": {"d": 1}, "pipeline": {"p": 1}, "filter": 5})"},
      {R"({"ping": 1})", R"({"ping": "***REDACTED***"})"},
      {R"({"endSessions": [{"id": 1}], "$db": "admin"})", R"({"endSessions": "***REDACTED***"})"},
      {R"({"createIndexes": "c", "indexes": [{"key": {"a": 1}, "name": "a_1"}]})",
       R"({"createIndexes": "c", "indexes": [{"key": {"a": 1}, "name": "a_1"}]})"},
      {R"({"renameCollection": "a.b", "to": "a.c", "drop": "x", "distinct": "c", "group": 1, "mapReduce": "m",
           "delete": "c", "singleBatch": false})",
       R"({"renameCollection": "a.b", "to": "a.c", "drop": "x", "distinct": "c", "group": 1, "mapReduce": "m",)"
       R"( "delete": "c", "singleBatch": false})"},
      {R"({"$db": "app"})", "{}"},
  };
  for (const auto& c : cases) {
    const Doc command = doc(c.command);
    // A malformed case has already been reported by doc(); skipping it keeps one bad row from
    // hiding the others.
    if (!command) continue;
    EXPECT_EQ(command_statement(command.get(), true), c.sanitised) << c.command;
  }
  // A null command prints as an empty document instead of failing.
  EXPECT_EQ(command_statement(nullptr, true), "{}");
  // These 17 keys are exactly the safe attributes the header counts.
  for (const char* key : {"insert", "ordered", "find", "limit", "singleBatch", "aggregate",
                          "createIndexes", "indexes", "delete", "findAndModify", "renameCollection",
                          "to", "drop", "count", "distinct", "group", "mapReduce"})
    EXPECT_TRUE(is_safe_command_attribute(key)) << key;
  // "update" is absent from the safe list because it survives only through its own rule; "Find"
  // shows the match is case-sensitive.
  for (const char* key : {"update", "filter", "documents", "lsid", "comment", "Find"})
    EXPECT_FALSE(is_safe_command_attribute(key)) << key;
}

TEST(MongoRules, UnsanitisedTextFormsAndCut) {
  const Doc command = doc(R"({"find": "caf\u00e9 \ud83d\ude00", "filter": {
      "_id": {"$oid": "65a1b2c3d4e5f60718293a4b"},
      "at": {"$date": {"$numberLong": "1700000000123"}}, "day": {"$date": {"$numberLong": "0"}},
      "ratio": {"$numberDouble": "1.0"}, "tiny": {"$numberDouble": "1e-05"}, "nan": {"$numberDouble": "NaN"},
      "inf": {"$numberDouble": "-Infinity"}, "n": {"$numberInt": "-3"}, "big": {"$numberLong": "9007199254740993"},
      "price": {"$numberDecimal": "12.50"}, "re": {"$regularExpression": {"pattern": "^a.c$", "options": "im"}},
      "ts": {"$timestamp": {"t": 17, "i": 2}}, "raw": {"$binary": {"base64": "AAEnXA==", "subType": "00"}},
      "lo": {"$minKey": 1}, "none": null, "ok": true, "list": [], "doc": {}, "quote": "a\"b\\c\n"},
      "$db": "app"})");
  ASSERT_TRUE(command);
  const std::string expected =
      R"~({"find": "caf\u00e9 \ud83d\ude00", "filter": {"_id": "65a1b2c3d4e5f60718293a4b", )~"
      R"~("at": "2023-11-14 22:13:20.123000", "day": "1970-01-01 00:00:00", "ratio": 1.0, "tiny": 1e-05, )~"
      R"~("nan": NaN, "inf": -Infinity, "n": -3, "big": 9007199254740993, "price": "12.50", )~"
      R"~("re": "Regex('^a.c$', 10)", "ts": "Timestamp(17, 2)", "raw": "b\"\\x00\\x01'\\\\\"", )~"
      R"~("lo": "MinKey()", "none": null, "ok": true, "list": [], "doc": {}, "quote": "a\"b\\c\n"}})~";
  // Note NaN and -Infinity appear bare, and the decimal keeps its trailing zero as text.
  EXPECT_EQ(command_statement(command.get(), false), expected);

  // Longer than 500 characters: the first 500 and "...".
  const Doc big =
      doc(R"({"insert": "c", "documents": [{"text": ")" + std::string(600, 'x') + R"("}]})");
  ASSERT_TRUE(big);
  const std::string whole =
      R"({"insert": "c", "documents": [{"text": ")" + std::string(600, 'x') + R"("}]})";
  // The cut keeps the first 500 characters of the full JSON and appends "...", giving 503
  // characters.
  EXPECT_EQ(command_statement(big.get(), false), whole.substr(0, 500) + "...");
  // Sanitised, the same command is short; a single element still reads "[1 documents]" with no
  // singular form.
  EXPECT_EQ(command_statement(big.get(), true), R"({"insert": "c", "documents": "[1 documents]"})");
  // {"find": " is 10 characters and "} is 2, so 488 y's make exactly 500 characters: at the limit
  // nothing is cut and no "..." is added.
  const Doc exact = doc(R"({"find": ")" + std::string(500 - 12, 'y') + R"("})");
  EXPECT_EQ(command_statement(exact.get(), false).size(), 500u);

  // The collection comes from the first key's value: a string names it, an int (ping) or an empty
  // string gives none.
  EXPECT_EQ(command_collection(doc(R"({"find": "users", "filter": {}})").get()), "users");
  EXPECT_EQ(command_collection(doc(R"({"ping": 1})").get()), std::nullopt);
  EXPECT_EQ(command_collection(doc(R"({"find": ""})").get()), std::nullopt);
}

// A capacity of 2 makes eviction observable with three puts.
TEST(MongoPendingCommands, KeyedByThreadAndRequestIdAndBounded) {
  PendingCommands table(2);
  const std::thread::id here = std::this_thread::get_id();
  std::thread::id other;
  // A second thread exists only long enough to yield a distinct id; the table never needs it
  // alive.
  std::thread([&] { other = std::this_thread::get_id(); }).join();
  // Two clients count their request ids from the same start: the same id on two threads are
  // two commands.
  table.put(here, 1, PendingCommand{{}, "alpha", std::nullopt, "{}"});
  table.put(other, 1, PendingCommand{{}, "beta", std::nullopt, "{}"});
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.take(other, 1)->database, "beta");
  EXPECT_EQ(table.take(here, 1)->database, "alpha");
  // take removes the entry, so a second take of the same key finds nothing.
  EXPECT_FALSE(table.take(here, 1));
  // Full: the oldest waiting command makes room.
  table.put(here, 1, PendingCommand{{}, "first", std::nullopt, "{}"});
  table.put(here, 2, PendingCommand{{}, "second", std::nullopt, "{}"});
  // The third put evicts request 1, the earliest inserted, not the smallest key; request 2 stays
  // and size holds at 2.
  table.put(here, 3, PendingCommand{{}, "third", std::nullopt, "{}"});
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.take(here, 1));
  EXPECT_EQ(table.take(here, 3)->database, "third");
}

// Lets Client own a driver client so it is destroyed even when an ASSERT returns early.
struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
using Client = std::unique_ptr<mongoc_client_t, ClientDeleter>;

// The real driver against the wire-protocol responder, with the client started and the
// integration provided.
class MongoTest : public ::testing::Test {
 protected:
  // mongoc_init must run before any driver call; provide_mongo_driver must precede start, since
  // start is what installs provided integrations.
  MongoTest() {
    mongoc_init();
    // An empty config file, so no file settings alter the options given to start.
    std::ofstream(config_) << "";
    // The fake service answers session and ingest requests so start can complete against it.
    service_.answer("/auth/session", {200, R"({"session_token":"tok"})", {}, 0});
    service_.answer("/ingest", {200, "{}", {}, 0});
    provide_mongo_driver();
    StartOptions o;
    o.api_key = "qmk_live_0123456789abcdefghijklmnopqrstuvwxyzABCDE";
    o.server_url = service_.origin();
    o.config_file = config_;
    start(o);
  }
  // stop runs before the config file is removed, while the client may still read it.
  ~MongoTest() override {
    stop(1.0);
    fs::remove(config_);
  }

  // The driver takes monitoring callbacks per client, so each client this fixture hands out gets
  // the listener attached.
  Client client() {
    bson_error_t error;
    mongoc_uri_t* uri = mongoc_uri_new_with_error(responder_.uri().c_str(), &error);
    EXPECT_NE(uri, nullptr) << error.message;
    Client c(mongoc_client_new_from_uri(uri));
    mongoc_uri_destroy(uri);
    EXPECT_TRUE(attach_command_listener(c.get()));
    return c;
  }

  // The db breadcrumbs of a report, with the variable durations taken out.
  static std::vector<Json> db_crumbs(const Json& breadcrumbs) {
    std::vector<Json> out;
    for (Json b : breadcrumbs) {
      if (b["category"] != "db") continue;
      b.erase("timestamp");
      // Duration is checked to be non-negative before it is erased, since its exact value varies
      // per run.
      EXPECT_GE(b["data"]["duration_ms"].get<double>(), 0.0);
      b["data"].erase("duration_ms");
      // Removes " [3ms]" from done messages and " (3ms)" from failed ones, e.g. "MongoDB insert
      // (users) [3ms]" becomes "MongoDB insert (users)"; " (users)" stays because it is not digits
      // followed by "ms".
      b["message"] = std::regex_replace(b["message"].get<std::string>(),
                                        std::regex(R"( [\[(]\d+ms[\])])"), "");
      out.push_back(b);
    }
    return out;
  }

  // Keeps QUILLMETRY_DISABLE_AUTO unset while the fixture lives.
  corvane_test::ScopedEnv no_disable_{"QUILLMETRY_DISABLE_AUTO", std::nullopt};
  // The process id in the name keeps concurrently running test processes from sharing one config
  // file.
  fs::path config_ =
      fs::temp_directory_path() / ("qm-mongo-" + std::to_string(::getpid()) + ".yaml");
  corvane_test::FakeHttpService service_;
  corvane_test::MongoResponder responder_;
};

TEST_F(MongoTest, CommandsThenAReportWithTheirBreadcrumbs) {
  const auto integration = first_live_integration<MongoDriverIntegration>();
  ASSERT_TRUE(integration) << "start did not install the provided integration";
  EXPECT_TRUE(integration->sanitize_queries());
  // capture_queries appears in the options although nothing reads it.
  EXPECT_EQ(integration->options().to_json(),
            (Json{{"sanitize_queries", true}, {"capture_queries", true}}));

  Client c = client();
  // Attaching again replaces the callbacks: still one breadcrumb per command.
  ASSERT_TRUE(attach_command_listener(c.get()));
  bson_error_t error;
  mongoc_collection_t* users = mongoc_client_get_collection(c.get(), "app", "users");
  const Doc ann = doc(R"({"email": "ann@example.com", "plan": "pro"})");
  const Doc bob = doc(R"({"email": "bob@example.com", "plan": "free"})");
  const bson_t* docs[] = {ann.get(), bob.get()};
  ASSERT_TRUE(mongoc_collection_insert_many(users, docs, 2, nullptr, nullptr, &error))
      << error.message;

  const Doc filter = doc(R"({"email": "ann@example.com"})");
  const Doc opts = doc(R"({"limit": {"$numberLong": "1"}})");
  mongoc_cursor_t* cursor =
      mongoc_collection_find_with_opts(users, filter.get(), opts.get(), nullptr);
  const bson_t* found = nullptr;
  // The comma expression fills error from the cursor before its message is printed.
  ASSERT_TRUE(mongoc_cursor_next(cursor, &found))
      << (mongoc_cursor_error(cursor, &error), error.message);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, found, "plan"));
  EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "pro");
  // limit 1 ends the cursor after the one matching document.
  EXPECT_FALSE(mongoc_cursor_next(cursor, &found));
  mongoc_cursor_destroy(cursor);

  const Doc ping = doc(R"({"ping": 1})");
  ASSERT_TRUE(mongoc_client_command_simple(c.get(), "admin", ping.get(), nullptr, nullptr, &error))
      << error.message;

  mongoc_collection_t* ghosts = mongoc_client_get_collection(c.get(), "app", "ghosts");
  // Dropping a collection the responder does not have fails, producing the test's one failed
  // breadcrumb.
  EXPECT_FALSE(mongoc_collection_drop(ghosts, &error));
  EXPECT_STREQ(error.message, "ns not found");
  mongoc_collection_destroy(ghosts);
  mongoc_collection_destroy(users);
  // Destroying the client sends endSessions, which is why it is the last command received and the
  // last expected breadcrumb.
  c.reset();  // ends its sessions
  const std::vector<std::string> received = responder_.commands();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), "endSessions");
  // Every started command has met its outcome, so the table is empty.
  EXPECT_EQ(command_listener().pending(), 0u);

  // What an uncaught exception's report carries afterwards.
  ReportInputs inputs;
  // The report is built from the tracker's breadcrumbs, the same path an uncaught exception would
  // take.
  inputs.breadcrumbs = breadcrumb_tracker()->get_breadcrumbs();
  inputs.registry = &get_integration_registry();
  const Json report =
      build_exception_event(std::make_exception_ptr(std::runtime_error("later")), inputs).to_json();

  const int port = responder_.port();
  // Builds the data of a done breadcrumb; the collection is passed only for commands whose first
  // key holds a collection name, so ping and endSessions get none.
  auto data = [&](const std::string& op, const std::string& db, const char* collection,
                  const std::string& statement) {
    Json d = {{"db.system", "mongodb"}, {"db.operation", op}, {"db.name", db}};
    if (collection != nullptr) d["db.mongodb.collection"] = collection;
    d["server.address"] = "127.0.0.1";
    d["server.port"] = port;
    d["db.statement"] = statement;
    return d;
  };
  // The failed drop carries the error text but no statement or server fields, unlike the done
  // breadcrumbs.
  const std::vector<Json> expected = {
      {{"message", "MongoDB insert (users)"},
       {"category", "db"},
       {"level", "info"},
       {"data", data("insert", "app", "users",
                     R"({"insert": "users", "ordered": true, "documents": "[2 documents]"})")}},
      {{"message", "MongoDB find (users)"},
       {"category", "db"},
       {"level", "info"},
       {"data", data("find", "app", "users",
                     R"({"find": "users", "filter": {"email": "***"}, "limit": 1})")}},
      {{"message", "MongoDB ping"},
       {"category", "db"},
       {"level", "info"},
       {"data", data("ping", "admin", nullptr, R"({"ping": "***REDACTED***"})")}},
      {{"message", "MongoDB drop [FAILED]"},
       {"category", "db"},
       {"level", "error"},
       {"data",
        {{"db.system", "mongodb"},
         {"db.operation", "drop"},
         {"db.name", "app"},
         {"error", "ns not found"}}}},
      {{"message", "MongoDB endSessions"},
       {"category", "db"},
       {"level", "info"},
       {"data", data("endSessions", "admin", nullptr, R"({"endSessions": "***REDACTED***"})")}},
  };
  EXPECT_EQ(db_crumbs(report["breadcrumbs"]), expected);
  // The driver's integration adds no section of its own, and no framework is registered here.
  EXPECT_FALSE(report.contains("framework_context")) << report["framework_context"].dump();
}

// Two pooled clients count request ids from the same start; keying pending commands by thread
// keeps each ping under its own database instead of swapping them.
TEST_F(MongoTest, PooledClientsOnTwoThreadsKeepTheirOwnCommands) {
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(responder_.uri().c_str(), &error);
  ASSERT_NE(uri, nullptr) << error.message;
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  mongoc_uri_destroy(uri);
  // Attached to the pool before any client is popped, as the driver requires.
  ASSERT_TRUE(attach_command_listener(pool));
  constexpr int kRounds = 30;
  auto work = [&](const char* db) {
    mongoc_client_t* c = mongoc_client_pool_pop(pool);
    const Doc ping = doc(R"({"ping": 1})");
    for (int i = 0; i < kRounds; ++i) {
      bson_error_t e;
      EXPECT_TRUE(mongoc_client_command_simple(c, db, ping.get(), nullptr, nullptr, &e))
          << e.message;
    }
    // Pushing the client back before the thread ends lets the pool destroy it.
    mongoc_client_pool_push(pool, c);
  };
  std::thread alpha(work, "alpha");
  std::thread beta(work, "beta");
  alpha.join();
  beta.join();
  // Destroying the pool may send further commands; the loop below counts only pings.
  mongoc_client_pool_destroy(pool);

  int per_db[2] = {0, 0};
  for (const auto& b : breadcrumb_tracker()->get_breadcrumbs()) {
    const Json j = b.to_json();
    // Only ping breadcrumbs count, so the pool's other commands do not disturb the tally.
    if (j["category"] != "db" || j["data"]["db.operation"] != "ping") continue;
    ASSERT_TRUE(j["data"].contains("db.name")) << j.dump();
    const std::string db = j["data"]["db.name"];
    EXPECT_TRUE(db == "alpha" || db == "beta") << db;
    ++per_db[db == "alpha" ? 0 : 1];
  }
  // The tracker keeps the latest 100: every ping is there, each under its own database.
  EXPECT_EQ(per_db[0], kRounds);
  EXPECT_EQ(per_db[1], kRounds);
  // Commands from both threads all met their outcomes; none is left waiting.
  EXPECT_EQ(command_listener().pending(), 0u);
}

}  // namespace
}  // namespace quillmetry::integrations
