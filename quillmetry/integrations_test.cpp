/*
 * Tests the shared breadcrumb rules, the integration registry, and the live integrations reached
 * through the public start and stop calls. The rule tests call pure functions. The registry test
 * uses Recording, which logs each setup_once and capture_context call into a shared trail, and
 * Failing, whose setup throws. LiveTest starts the client twice in one process against a fake
 * loopback HTTP service. It then makes HTTP exchanges, launches processes, logs records and writes
 * stdout lines, and expects each kept event exactly once as a breadcrumb.
 */
#include "quillmetry/integrations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/line_writer.h"
#include "base/log.h"
#include "base/process.h"
#include "quillmetry/bounds.h"
#include "quillmetry/quillmetry.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/scoped_env.h"

namespace quillmetry {
namespace {

using Json = base::json::Value;

TEST(BreadcrumbRules, UrlKeepsSchemeHostOddPortPathAndQueryOnly) {
  // Default ports are dropped only when they match the scheme (443 for https, 80 for http). User
  // info and fragments are removed, the scheme is lower-cased, an empty path becomes "/", and a
  // relative path stays as given.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://api.example:443/ingest", "https://api.example/ingest"},
      {"https://api.example:8443/ingest", "https://api.example:8443/ingest"},
      {"http://user:secret@h:80/a?b=1#frag", "http://h/a?b=1"},
      {"http://h:443/x", "http://h:443/x"},
      {"HTTP://h", "http://h/"},
      {"http://h?q=1", "http://h/?q=1"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"/relative/path", "/relative/path"},
  };
  for (const auto& [given, recorded] : cases) EXPECT_EQ(breadcrumb_url(given), recorded) << given;
}

TEST(BreadcrumbRules, LevelsOfStatusesAndLogRecords) {
  // Statuses below 400 are info, 400 to 499 warning, and 500 and up error.
  const std::vector<std::pair<int, std::string>> statuses = {
      {200, "info"},    {302, "info"},    {399, "info"},  {400, "warning"},
      {404, "warning"}, {499, "warning"}, {500, "error"}, {503, "error"}};
  for (const auto& [status, level] : statuses) EXPECT_EQ(http_level(status), level) << status;
  const std::vector<std::pair<int, std::string>> levels = {
      {0, "notset"}, {10, "debug"}, {20, "info"},    {30, "warning"},
      {40, "error"}, {50, "fatal"}, {25, "level 25"}};
  for (const auto& [number, name] : levels)
    EXPECT_EQ(breadcrumb_level_name(number), name) << number;
  // Neither 2.675 nor 1.005 is exact in binary. Both sit just below the half, so they round down.
  EXPECT_DOUBLE_EQ(round_two_decimals(2.675), 2.67);
  EXPECT_DOUBLE_EQ(round_two_decimals(1.005), 1.0);
}

TEST(BreadcrumbRules, ProcessDescriptions) {
  EXPECT_EQ(StdlibIntegration::describe({"osascript", "-e", "tell app"}), "osascript -e tell app");
  EXPECT_EQ(StdlibIntegration::describe({}), "subprocess");
  std::vector<std::string> many;
  for (int i = 0; i < 150; ++i) many.push_back("a" + std::to_string(i));
  // At 150 arguments the description switches to a bracketed list of quoted arguments cut to 100
  // characters. 99 arguments are still joined with spaces.
  const std::string d = StdlibIntegration::describe(many);
  EXPECT_EQ(d.size(), 100u);
  EXPECT_EQ(d.substr(0, 20), "['a0', 'a1', 'a2', '");
  many.resize(99);
  EXPECT_EQ(StdlibIntegration::describe(many).substr(0, 9), "a0 a1 a2 ");
}

TEST(BreadcrumbRules, LogExtrasLeaveOutStandardAndPrivateFields) {
  const Value extras = Value::from_json(Json{{"user_id", 7},
                                             {"_token", "x"},
                                             {"lineno", 3},
                                             {"exc_text", "t"},
                                             {"taskName", "a"},
                                             {"plan", "pro"}});
  // Underscore-prefixed keys and standard log-record fields such as lineno, exc_text and taskName
  // are dropped. A null extras value gives an empty object.
  EXPECT_EQ(log_breadcrumb_data(extras).to_json(), (Json{{"user_id", 7}, {"plan", "pro"}}));
  EXPECT_EQ(log_breadcrumb_data(Value()).to_json(), Json::object());
}

TEST(BreadcrumbRules, IgnoredLoggerPatterns) {
  EXPECT_TRUE(is_ignored_logger("quill_metry"));
  EXPECT_TRUE(is_ignored_logger("quill_metry.sender"));
  EXPECT_TRUE(is_ignored_logger("base.http.connectionpool"));
  EXPECT_FALSE(is_ignored_logger("quillmetry.sender"));  // kept out by capture suppression instead
  EXPECT_FALSE(is_ignored_logger("app.xb"));
  // Patterns are globs: ? matches exactly one character, [kl] one of the listed characters, and *
  // any run.
  ignore_logger("app.?b");
  ignore_logger("[kl]ib.*");
  EXPECT_TRUE(is_ignored_logger("app.xb"));
  EXPECT_FALSE(is_ignored_logger("app.xyb"));
  EXPECT_TRUE(is_ignored_logger("lib.pool"));
  EXPECT_FALSE(is_ignored_logger("Lib.pool"));  // case matters
}

class Recording : public Integration {
 public:
  Recording(std::optional<std::string> id, std::vector<std::string>* trail, std::string key)
      : Integration(std::move(id)), trail_(trail), key_(std::move(key)) {}
  // Appends to the shared trail so the test can check the order of setups and contexts.
  void setup_once() override { trail_->push_back("setup " + key_); }
  Value capture_context(Value report) override {
    trail_->push_back("context " + key_);
    report.set(key_, true);
    return report;
  }

 private:
  std::vector<std::string>* trail_;
  std::string key_;
};

class Failing : public Integration {
 public:
  Failing() : Integration("micro_web") {}
  void setup_once() override { throw std::runtime_error("no server"); }
};

TEST(Registry, RegistersByIdentifierAndAddsContextInOrder) {
  Integration plain("x");
  // The base class has no setup of its own and throws logic_error. Its capture_context returns the
  // report unchanged.
  EXPECT_THROW(plain.setup_once(), std::logic_error);
  EXPECT_EQ(plain.capture_context(Value::object({{"a", 1}})), Value::object({{"a", 1}}));

  std::vector<std::string> trail;
  IntegrationRegistry registry;
  registry.register_integration(std::make_shared<Recording>("one", &trail, "first"));
  registry.register_integration(std::make_shared<Recording>("two", &trail, "second"));
  // The integration without an identifier is neither set up nor asked for context, as the trail
  // shows.
  registry.register_integration(std::make_shared<Recording>(std::nullopt, &trail, "nameless"));
  // The same identifier replaces the earlier one in its place.
  registry.register_integration(std::make_shared<Recording>("one", &trail, "third"));
  const Value report = registry.get_all_context(Value::object({{"event", "exception"}}));
  // "third" takes the place of "one", ahead of "second". So contexts run in registration order,
  // with the replacement in the old slot.
  EXPECT_EQ(report.to_json().dump(), R"({"event":"exception","third":true,"second":true})");
  EXPECT_EQ(trail, (std::vector<std::string>{"setup first", "setup second", "setup third",
                                             "context third", "context second"}));

  // desktop_web with a null-returning factory is refused; micro_web with a real factory is
  // accepted.
  EXPECT_FALSE(provide_framework("desktop_web", [] { return nullptr; }));
  ASSERT_TRUE(provide_framework("micro_web", [] { return std::make_shared<Failing>(); }));
  IntegrationRegistry detecting;  // a framework whose setup fails is skipped silently
  EXPECT_TRUE(detecting.integrations().size() <= 1u);
}

// The live integrations through the facade, against a real loopback HTTP service.
class LiveTest : public ::testing::Test {
 protected:
  LiveTest() {
    service_.answer("/auth/session", {200, R"({"session_token":"tok"})", {}, 0});
    service_.answer("/ingest", {200, "{}", {}, 0});
    service_.answer("/missing", {404, "", {}, 0});
    service_.answer("/broken", {503, "", {}, 0});
    base::stdout_writer().set_capture([](std::string_view) {});
    // Each run starts from an empty configuration file named after the process id.
    std::ofstream(config_file_) << "";
  }
  ~LiveTest() override {
    stop(1.0);
    base::stdout_writer().set_capture(nullptr);
    std::filesystem::remove(config_file_);
  }
  void start_client() {
    StartOptions o;
    o.api_key = "qmk_live_0123456789abcdefghijklmnopqrstuvwxyzABCDE";
    o.server_url = service_.origin();
    o.config = Json{{"sender", {{"max_batch_wait", 30.0}}}};
    o.config_file = config_file_;
    start(o);
  }
  // The breadcrumbs, the sender's own exchanges left out.
  std::vector<Json> crumbs() const {
    std::vector<Json> out;
    for (const auto& c : breadcrumb_tracker()->get_breadcrumbs()) {
      Json j = c.to_json();
      const std::string m = j["message"];
      // The sender's own session and ingest exchanges are dropped by path and timestamps are
      // removed, so only the test's events are compared.
      if (m.find("/auth/session") != std::string::npos || m.find("/ingest") != std::string::npos)
        continue;
      j.erase("timestamp");
      out.push_back(j);
    }
    return out;
  }

  corvane_test::ScopedEnv no_disable_{"QUILLMETRY_DISABLE_AUTO", std::nullopt};
  corvane_test::FakeHttpService service_;
  std::filesystem::path config_file_ =
      std::filesystem::temp_directory_path() / ("qm-live-" + std::to_string(::getpid()) + ".yaml");
};

TEST_F(LiveTest, ExchangesLaunchesRecordsAndLinesBecomeBreadcrumbsOnceEach) {
  // Runs only when no start has happened yet in this process. Events before the first start must
  // neither fail nor create a tracker.
  if (!breadcrumb_tracker()) {
    // Before the first start nothing is recorded and nothing fails.
    base::http::Request get;
    get.url = service_.url("/missing");
    EXPECT_EQ(base::http::CurlClient().send(get).status, 404);
    base::log::get("app").info("early");
    EXPECT_TRUE(base::stdout_writer().write_line("early"));
    EXPECT_EQ(breadcrumb_tracker(), nullptr);
  }
  start_client();
  // Start, stop, then start again. Each expected event must appear exactly once.
  stop(1.0);
  start_client();  // a second start in the process must not install a second set
  base::http::CurlClient client;
  base::http::Request get;
  get.url = service_.url("/missing?q=1");
  client.send(get);
  get.url = service_.url("/broken");
  client.send(get);
  // The service is destroyed as the lambda ends, leaving a port that refuses connections.
  const int closed_port = [] {
    corvane_test::FakeHttpService gone;
    return gone.port();
  }();
  get.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/refused";
  // A refused exchange throws HttpError and leaves no http breadcrumb, since none is expected.
  EXPECT_THROW(client.send(get), base::http::HttpError);

  base::RunOptions run;
  run.argv = {"true", "one", "two"};
  const base::RunResult launched = base::system_process_runner().run(run);
  run.argv = {"corvane-no-such-tool"};
  // A tool that cannot be found leaves no subprocess breadcrumb; only the launch of true is
  // expected.
  base::system_process_runner().run(run);

  base::log::get("corvane.sync")
      .log(base::log::Level::kInfo, "Checkpoint sent", Json{{"user_id", 7}, {"_hidden", 1}});
  base::log::get("corvane.sync").debug("too quiet");
  base::log::get("base.http.connectionpool").warning("pool");
  {
    SuppressCapture suppressed;
    base::log::get("quillmetry.sender").error("the sender's own");
  }
  // A blank line records nothing, and the 300-character line is kept as its first 200 characters.
  base::stdout_writer().write_line("   ");
  base::stdout_writer().write_line(std::string(300, 'x'));

  const std::string origin = "http://127.0.0.1:" + std::to_string(service_.port());
  // The query stays in the recorded URL, the level follows the status, and the reason comes from
  // the status text.
  const std::vector<Json> expected = {
      {{"message", "GET " + origin + "/missing?q=1 [404]"},
       {"category", "http"},
       {"level", "warning"},
       {"data",
        {{"method", "GET"},
         {"url", origin + "/missing?q=1"},
         {"status_code", 404},
         {"reason", "Not Found"}}}},
      {{"message", "GET " + origin + "/broken [503]"},
       {"category", "http"},
       {"level", "error"},
       {"data",
        {{"method", "GET"},
         {"url", origin + "/broken"},
         {"status_code", 503},
         {"reason", "Service Unavailable"}}}},
      {{"message", "Started: true one two"},
       {"category", "subprocess"},
       {"level", "info"},
       {"data", {{"pid", launched.pid}, {"args", {"true", "one", "two"}}}}},
      {{"message", "Checkpoint sent"},
       {"category", "corvane.sync"},
       {"level", "info"},
       {"data", {{"user_id", 7}}}},
      {{"message", std::string(200, 'x')},
       {"category", "console"},
       {"level", "info"},
       {"data", {{"output", "stdout"}}}},
  };
  EXPECT_EQ(crumbs(), expected);
}

}  // namespace
}  // namespace quillmetry
