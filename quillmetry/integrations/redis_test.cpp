/*
 * Checks the Redis rule functions directly, then drives an instrumented RedisClient against a real
 * redis-server. The server runs as a child process on a free loopback port. The fixture calls
 * provide_redis before starting the client against a fake HTTP service, so the integration is
 * live. crumbs() strips the varying timestamp and duration, so the cache and db breadcrumbs can be
 * compared whole and in order.
 */
#include "quillmetry/integrations/redis.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "quillmetry/exception_report.h"
#include "quillmetry/quillmetry.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/loopback_http.h"
#include "tests/support/process_driver.h"
#include "tests/support/scoped_env.h"

namespace quillmetry::integrations {
namespace {

using Json = base::json::Value;
namespace fs = std::filesystem;

TEST(RedisRules, CommandSetsArgumentsAndMessages) {
  for (const char* c : {"DEL", "GET", "SET", "TTL", "DECR", "INCR", "MGET", "MSET", "SETEX",
                        "SETNX", "DECRBY", "EXISTS", "EXPIRE", "GETSET", "INCRBY"})
    EXPECT_TRUE(is_cache_command(c)) << c;
  // HGET is safe to record but is not a cache command; SET is the reverse.
  EXPECT_FALSE(is_cache_command("HGET"));
  for (const char* c :
       {"DEL",    "GET",    "TTL",     "HGET",    "HLEN",     "KEYS",      "LLEN",
        "MGET",   "PTTL",   "SCAN",    "TYPE",    "HKEYS",    "HMGET",     "SCARD",
        "ZCARD",  "ZRANK",  "EXISTS",  "EXPIRE",  "LINDEX",   "LRANGE",    "UNLINK",
        "ZCOUNT", "ZSCORE", "HEXISTS", "PEXPIRE", "SMEMBERS", "RANDOMKEY", "SISMEMBER"})
    EXPECT_TRUE(is_safe_command(c)) << c;
  for (const char* c : {"SET", "AUTH", "HSET", "PIPELINE", "EVAL"})
    EXPECT_FALSE(is_safe_command(c)) << c;

  const std::string long_key(60, 'k');
  EXPECT_EQ(recorded_redis_args({long_key}),
            std::vector<std::string>{std::string(50, 'k') + "..."});
  EXPECT_EQ(recorded_redis_args({"a", "b", "c", "d", "e", "f", "g"}),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "...+2 more"}));

  // A key of 50 or more characters is left out of the message. 0.2 ms rounds to 0, so no
  // millisecond part appears.
  EXPECT_EQ(redis_message("GET", {long_key}, 0.2, false), "Redis GET");
  // Halves round to even: 2.5 gives [2ms] here and 3.5 below gives [4ms].
  EXPECT_EQ(redis_message("GET", {"user:1"}, 2.5, false), "Redis GET (user:1) [2ms]");
  EXPECT_EQ(redis_message("HSET", {"h", "f", "v"}, 3.5, true), "Redis HSET (h) [4ms] [FAILED]");
  // LPUSH is not one of the key commands, so its first argument is not shown.
  EXPECT_EQ(redis_message("LPUSH", {"l", "v"}, 0, false), "Redis LPUSH");
  EXPECT_EQ(redis_message("GET", {""}, 0, false), "Redis GET");
  EXPECT_EQ(message_millis(0.49), -1);
}

// A real redis-server on a free loopback port in a temp directory, and the client started
// with the integration enabled.
class RedisTest : public ::testing::Test {
 protected:
  RedisTest() {
    std::string tmpl = (fs::temp_directory_path() / "qm-redis-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of tmpl in place and returns it.
    dir_ = ::mkdtemp(tmpl.data());
    port_ = corvane_test::free_loopback_port();
    // Snapshots and the append-only file are turned off, and the data directory is the temp
    // directory, so nothing is written outside it.
    server_ = std::make_unique<corvane_test::ChildProcess>(corvane_test::ProcessSpec{
        {"/usr/bin/redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save",
         "", "--appendonly", "no", "--dir", dir_.string()},
        corvane_test::child_environment(dir_)});
    // Blocks until the server prints its readiness line, so the tests' connections do not race its
    // startup.
    server_->wait_for_stdout("Ready to accept connections", 15.0);

    std::ofstream(dir_ / "quillmetry.yaml") << "";
    service_.answer("/auth/session", {200, R"({"session_token":"tok"})", {}, 0});
    service_.answer("/ingest", {200, "{}", {}, 0});
    // Called before start so that start installs the Redis integration, which the first test
    // asserts.
    provide_redis();
    StartOptions o;
    o.api_key = "qmk_live_0123456789abcdefghijklmnopqrstuvwxyzABCDE";
    o.server_url = service_.origin();
    o.config_file = dir_ / "quillmetry.yaml";
    start(o);
  }
  ~RedisTest() override {
    // The client is stopped before the server process is killed and its directory removed.
    stop(1.0);
    server_.reset();  // kills the server's process group
    fs::remove_all(dir_);
  }

  // The cache and db breadcrumbs, with the variable millisecond part of the message taken out.
  std::vector<Json> crumbs() const {
    std::vector<Json> out;
    for (const auto& b : breadcrumb_tracker()->get_breadcrumbs()) {
      Json j = b.to_json();
      if (j["category"] != "cache" && j["category"] != "db") continue;
      j.erase("timestamp");
      // Durations vary from run to run, so they are only checked as non-negative and then dropped.
      // The " [Nms]" part is also cut from the message.
      EXPECT_GE(j["data"]["duration_ms"].get<double>(), 0.0);
      j["data"].erase("duration_ms");
      j["message"] =
          std::regex_replace(j["message"].get<std::string>(), std::regex(R"( \[\d+ms\])"), "");
      out.push_back(j);
    }
    return out;
  }

  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<corvane_test::ChildProcess> server_;
  corvane_test::ScopedEnv no_disable_{"QUILLMETRY_DISABLE_AUTO", std::nullopt};
  corvane_test::FakeHttpService service_;
};

TEST_F(RedisTest, CommandsAndPipelinesAgainstARealServer) {
  ASSERT_TRUE(first_live_integration<RedisIntegration>())
      << "start did not install the provided integration";
  // Database 2 makes the constructor send SELECT, the first expected breadcrumb, and puts db.index
  // 2 in every entry.
  RedisClient client("127.0.0.1", port_, 2);
  EXPECT_EQ(client.command({"SET", "user:1", "alice"})->type, REDIS_REPLY_STATUS);
  // Lower case on purpose: it is still recorded as GET.
  const Reply got = client.command({"get", "user:1"});
  ASSERT_EQ(got->type, REDIS_REPLY_STRING);
  EXPECT_EQ(std::string(got->str, got->len), "alice");
  const std::string long_key(60, 'k');
  client.command({"GET", long_key});
  client.command({"HSET", "profile", "plan", "pro"});
  // INCR on "alice" draws an error reply, which throws and leaves an error-level breadcrumb.
  EXPECT_THROW(client.command({"INCR", "user:1"}), RedisError);
  auto pipe = client.pipeline();
  pipe.queue({"INCR", "visits"}).queue({"INCR", "visits"}).queue({"GET", "visits"});
  const auto replies = pipe.execute();
  ASSERT_EQ(replies.size(), 3u);
  // visits starts absent on the fresh server, so the two INCRs leave it at 2.
  EXPECT_EQ(std::string(replies[2]->str, replies[2]->len), "2");

  auto base_data = [&](const std::string& op) {
    return Json{{"db.system", "redis"},
                {"db.operation", op},
                {"server.address", "127.0.0.1"},
                {"server.port", port_},
                {"db.index", 2}};
  };
  auto with = [](Json j, const std::string& key, Json v) {
    j[key] = std::move(v);
    return j;
  };
  // SET and HSET carry no db.redis.args because they are not safe commands. The long key gets cut
  // args but no key in its message.
  const std::vector<Json> expected = {
      {{"message", "Redis SELECT"},
       {"category", "db"},
       {"level", "info"},
       {"data", base_data("SELECT")}},
      {{"message", "Redis SET (user:1)"},
       {"category", "cache"},
       {"level", "info"},
       {"data", base_data("SET")}},
      {{"message", "Redis GET (user:1)"},
       {"category", "cache"},
       {"level", "info"},
       {"data", with(base_data("GET"), "db.redis.args", {"user:1"})}},
      {{"message", "Redis GET"},
       {"category", "cache"},
       {"level", "info"},
       {"data", with(base_data("GET"), "db.redis.args", {std::string(50, 'k') + "..."})}},
      {{"message", "Redis HSET (profile)"},
       {"category", "db"},
       {"level", "info"},
       {"data", base_data("HSET")}},
      {{"message", "Redis INCR [FAILED]"},
       {"category", "cache"},
       {"level", "error"},
       {"data", with(base_data("INCR"), "error", "ERR value is not an integer or out of range")}},
      {{"message", "Redis PIPELINE"},
       {"category", "db"},
       {"level", "info"},
       {"data", base_data("PIPELINE")}},
  };
  EXPECT_EQ(crumbs(), expected);

  // An exception report afterwards carries them.
  ReportInputs inputs;
  // An exception report built from the tracker's breadcrumbs must include the failed INCR at level
  // error.
  inputs.breadcrumbs = breadcrumb_tracker()->get_breadcrumbs();
  const Json report =
      build_exception_event(std::make_exception_ptr(std::runtime_error("x")), inputs).to_json();
  bool has_failed = false;
  for (const auto& b : report["breadcrumbs"]) has_failed = has_failed || b["level"] == "error";
  EXPECT_TRUE(has_failed);
}

TEST_F(RedisTest, AnUnreachableServerIsAnError) {
  const int closed = corvane_test::free_loopback_port();
  // Nothing listens on the free port, so the connect fails and the constructor throws.
  EXPECT_THROW(RedisClient("127.0.0.1", closed), RedisError);
}

}  // namespace
}  // namespace quillmetry::integrations
