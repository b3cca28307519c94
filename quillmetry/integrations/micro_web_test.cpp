/*
 * Tests the micro_web integration against a real httplib server on loopback: first the shared web
 * redaction helpers on their own, then requests through a server whose exception handler builds an
 * exception report on the worker thread and keeps it for the test thread to read under a mutex.
 * The fixture starts the SDK against a FakeHttpService that answers /auth/session and /ingest, has
 * the registry detect and create the micro_web integration, and attaches it with only a host
 * exception handler. The tests compare the report's framework_context and http breadcrumbs with
 * exact expected JSON.
 */
#include "quillmetry/integrations/micro_web.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "quillmetry/exception_report.h"
#include "quillmetry/integrations/web_rules.h"
#include "quillmetry/quillmetry.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/scoped_env.h"

namespace quillmetry::integrations {
namespace {

using Json = base::json::Value;

// Key matching ignores case and looks inside longer names, so "Password" and "client_secret" count
// as sensitive while "title" and "user" do not.
TEST(WebRules, RedactionTables) {
  const std::vector<std::pair<std::string, bool>> keys = {
      {"api_token", true}, {"Password", true},    {"passwd", true}, {"client_secret", true},
      {"apikey", true},    {"credit_card", true}, {"title", false}, {"user", false}};
  for (const auto& [key, sensitive] : keys) EXPECT_EQ(web::is_sensitive_key(key), sensitive) << key;
  EXPECT_EQ(web::redact_form({{"api_token", "abc"}, {"title", "Hi"}}).to_json(),
            (Json{{"api_token", "***REDACTED***"}, {"title", "Hi"}}));
  // Cookies named in the list keep their value, cut to ten characters plus "..." when longer
  // ("0123456789AB" becomes "0123456789..."); a cookie not in the list, here tracker, shows only
  // "***".
  EXPECT_EQ(web::redact_cookies("session=abcde; theme=0123456789AB; tracker=xyz; locale=en_GB",
                                {"session", "remember_token", "locale", "theme"})
                .to_json(),
            (Json{{"session", "abcde"},
                  {"theme", "0123456789..."},
                  {"tracker", "***"},
                  {"locale", "en_GB"}}));
  // Only the sensitive value is replaced; the other pairs keep their order and percent-encoding.
  EXPECT_EQ(web::redact_query("q=a%20b&api_key=s3cret&page=2"),
            "q=a%20b&api_key=***REDACTED***&page=2");
  // Parsing decodes both "%20" and "+" to a space, and a key without "=" gets an empty value.
  EXPECT_EQ(
      web::parse_query("q=a%20b&x=1+2&flag"),
      (std::vector<std::pair<std::string, std::string>>{{"q", "a b"}, {"x", "1 2"}, {"flag", ""}}));
}

// A real httplib server on loopback with the integration attached; one worker thread, so that
// consecutive requests share the thread's slot.
class MicroWebTest : public ::testing::Test {
 protected:
  // The order matters: SDK started, micro_web provided and detected, routes registered,
  // integration attached, and only then the port bound, so every request already passes through
  // the integration's handlers.
  MicroWebTest() {
    std::ofstream(config_file_) << "";
    service_.answer("/auth/session", {200, R"({"session_token":"tok"})", {}, 0});
    service_.answer("/ingest", {200, "{}", {}, 0});
    StartOptions o;
    o.api_key = "qmk_live_0123456789abcdefghijklmnopqrstuvwxyzABCDE";
    o.server_url = service_.origin();
    o.config_file = config_file_;
    start(o);

    // The row is filled before auto_detect_frameworks runs so detection can create the
    // integration; when it does not, integration_ stays null and each test stops at its first
    // assertion.
    provide_micro_web();
    get_integration_registry().auto_detect_frameworks();
    integration_ = std::dynamic_pointer_cast<MicroWebIntegration>(
        get_integration_registry().find("micro_web"));

    // One worker thread, set before listening, so consecutive requests land on the same
    // thread-local slot.
    server_.new_task_queue = [] { return new httplib::ThreadPool(1); };
    server_.Get(R"(/items/(\d+))", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("item", "text/plain");
    });
    server_.Post("/orders", [](const httplib::Request&, httplib::Response&) {
      throw std::runtime_error("payment declined");
    });
    // Builds a report with no exception in flight, to show what the slot holds during a later
    // successful request on the same worker.
    server_.Get("/report", [this](const httplib::Request&, httplib::Response&) {
      std::lock_guard<std::mutex> lock(mu_);
      report_ = report_here(nullptr);
    });
    // The host passes only an exception handler; its pre_routing and logger entries stay null.
    if (integration_) {
      integration_->attach(
          server_, {nullptr,
                    [this](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
                      std::lock_guard<std::mutex> lock(mu_);
                      report_ = report_here(ep);
                      res.status = 500;
                    },
                    nullptr});
    }
    // Binding before the thread starts gives port_ a value the client can use at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits up to about five seconds, one millisecond at a time, for the listener; the tests do
    // not check whether it started.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The server is stopped and its thread joined before the SDK is stopped, so no worker is still
  // building a report when stop(1.0) runs; the config file goes last.
  ~MicroWebTest() override {
    server_.stop();
    thread_.join();
    stop(1.0);
    std::filesystem::remove(config_file_);
  }

  // What the uncaught-exception report carries, built on the server's worker thread.
  static Json report_here(std::exception_ptr error) {
    ReportInputs inputs;
    inputs.breadcrumbs = breadcrumb_tracker()->get_breadcrumbs();
    inputs.registry = &get_integration_registry();
    if (!error) error = std::make_exception_ptr(std::runtime_error("later"));
    return build_exception_event(error, inputs).to_json();
  }
  Json report() {
    std::lock_guard<std::mutex> lock(mu_);
    return report_;
  }
  httplib::Client client() { return httplib::Client("127.0.0.1", port_); }

  // Holds QUILLMETRY_DISABLE_AUTO with no value for the fixture's lifetime, whatever the outer
  // environment sets.
  corvane_test::ScopedEnv no_disable_{"QUILLMETRY_DISABLE_AUTO", std::nullopt};
  // The process id in the name keeps test processes running side by side from sharing one config
  // file.
  std::filesystem::path config_file_ =
      std::filesystem::temp_directory_path() / ("qm-micro-" + std::to_string(::getpid()) + ".yaml");
  corvane_test::FakeHttpService service_;
  std::shared_ptr<MicroWebIntegration> integration_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  Json report_;
};

TEST_F(MicroWebTest, AFailedRequestIsReportedWithItsRedactedContextAndBreadcrumbs) {
  ASSERT_TRUE(integration_) << "the registry did not register the provided framework";
  // The recorded version must equal the compile-time CPPHTTPLIB_VERSION macro.
  EXPECT_EQ(integration_->framework_version(), CPPHTTPLIB_VERSION);
  auto c = client();
  ASSERT_EQ(c.Get("/items/7?q=lamp")->status, 200);
  // Of these, only User-Agent is expected under headers: the Cookie header appears only as parsed
  // cookies and X-Secret-Header not at all.
  const httplib::Headers headers = {
      {"Cookie", "session=abcde; remember_token=0123456789XYZ; tracker=t"},
      {"User-Agent", "probe/1"},
      {"X-Secret-Header", "no"}};
  const auto failed = c.Post("/orders?api_key=s3cret&page=2", headers,
                             "title=Desk&password=hunter2", "application/x-www-form-urlencoded");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);

  const Json r = report();
  ASSERT_TRUE(r.contains("framework_context")) << r.dump();
  const std::string root = "http://127.0.0.1:" + std::to_string(port_);
  // Content-Length 27 is the body "title=Desk&password=hunter2", 5+1+4+1+8+1+7 characters. api_key
  // is redacted alike in full_path, url and args, while base_url drops the query and view_args is
  // null.
  const Json expected_request = {
      {"method", "POST"},
      {"path", "/orders"},
      {"full_path", "/orders?api_key=***REDACTED***&page=2"},
      {"url", root + "/orders?api_key=***REDACTED***&page=2"},
      {"base_url", root + "/orders"},
      {"url_root", root + "/"},
      {"view_args", nullptr},
      {"headers",
       {{"Host", "127.0.0.1:" + std::to_string(port_)},
        {"User-Agent", "probe/1"},
        {"Accept", "*/*"},
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"Content-Length", "27"}}},
      {"args", {{"api_key", "***REDACTED***"}, {"page", "2"}}},
      {"form", {{"title", "Desk"}, {"password", "***REDACTED***"}}},
      {"cookies", {{"session", "abcde"}, {"remember_token", "0123456789..."}, {"tracker", "***"}}},
      {"remote_addr", "127.0.0.1"}};
  EXPECT_EQ(r["framework_context"],
            (Json{{"micro_web",
                   {{"request", expected_request}, {"framework_version", CPPHTTPLIB_VERSION}}}}));

  // Keeps only http breadcrumbs not caused by the SDK's own calls to /auth/session and /ingest,
  // and drops timestamps, which differ from run to run.
  std::vector<Json> crumbs;
  for (Json b : r["breadcrumbs"]) {
    if (b["category"] != "http" ||
        b["message"].get<std::string>().find("/auth/session") != std::string::npos ||
        b["message"].get<std::string>().find("/ingest") != std::string::npos)
      continue;
    b.erase("timestamp");
    crumbs.push_back(b);
  }
  // The GET has both started and finished breadcrumbs; the POST has only its started one, because
  // the finished breadcrumb comes from the logger after the answer is sent, later than the
  // exception handler built this report.
  const std::vector<Json> expected_crumbs = {
      {{"message", "GET /items/7"},
       {"category", "http"},
       {"level", "info"},
       {"data",
        {{"method", "GET"}, {"url", root + "/items/7?q=lamp"}, {"query_string", {{"q", "lamp"}}}}}},
      {{"message", "GET /items/7 [200]"},
       {"category", "http"},
       {"level", "info"},
       {"data", {{"status_code", 200}, {"reason", "OK"}}}},
      {{"message", "POST /orders"},
       {"category", "http"},
       {"level", "info"},
       {"data",
        {{"method", "POST"},
         {"url", root + "/orders?api_key=***REDACTED***&page=2"},
         {"query_string", {{"api_key", "***REDACTED***"}, {"page", "2"}}}}}},
  };
  EXPECT_EQ(crumbs, expected_crumbs);
}

// Fails one request, then asks /report on the same single worker; the second request's started
// handler must have cleared the slot, leaving only framework_version.
TEST_F(MicroWebTest, ALaterRequestOnTheSameThreadStartsWithAnEmptySlot) {
  ASSERT_TRUE(integration_);
  auto c = client();
  ASSERT_EQ(c.Post("/orders", "{\"card\":1}", "application/json")->status, 500);
  EXPECT_TRUE(report()["framework_context"]["micro_web"].contains("request"));
  ASSERT_EQ(c.Get("/report")->status, 200);
  EXPECT_EQ(report()["framework_context"],
            (Json{{"micro_web", {{"framework_version", CPPHTTPLIB_VERSION}}}}));
  // The finished breadcrumb of the failed request carries its status.
  bool saw = false;
  // Reads the live tracker, by which time the logger has run for the failed POST.
  for (const auto& b : breadcrumb_tracker()->get_breadcrumbs()) {
    const Json j = b.to_json();
    if (j["message"] == "POST /orders [500]") {
      saw = true;
      // A 500 status gives the finished breadcrumb level "error", where the earlier 200 gave
      // "info".
      EXPECT_EQ(j["level"], "error");
      EXPECT_EQ(j["data"], (Json{{"status_code", 500}, {"reason", "Internal Server Error"}}));
    }
  }
  EXPECT_TRUE(saw);
}

}  // namespace
}  // namespace quillmetry::integrations
