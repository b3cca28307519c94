/*
 * Drives the async_web middleware end to end: a real http_listener on a free loopback port runs
 * the middleware in front of a small shop handler, and a fake HTTP service stands in for the
 * telemetry backend. Requests go out through an http_client. When the shop fails, the host's fail
 * path builds the exception report on the thread that saw the failure and keeps it, with the
 * exception message, in mutex-guarded statics for the test body to compare. pplx runs on one
 * scheduler thread, so failure continuations run where the request was stored.
 */
#include "quillmetry/integrations/async_web.h"

#include <cpprest/http_client.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "quillmetry/context.h"
#include "quillmetry/exception_report.h"
#include "quillmetry/quillmetry.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/loopback_http.h"
#include "tests/support/pplx_one_thread.h"
#include "tests/support/scoped_env.h"
#ifdef QUILLMETRY_WITH_ASYNC_HTTP_CLIENT
#include "quillmetry/integrations/async_web_client.h"
#endif

namespace quillmetry::integrations {
#ifdef QUILLMETRY_WITH_ASYNC_HTTP_CLIENT
// AsyncInstrumentation's patch_async_http_client (async_web_patch_test.cpp).
void patch_through_instrumentation();
#endif
namespace {

using Json = base::json::Value;
namespace http = ::web::http;

// A real http_listener on loopback whose handler runs the middleware in front of a small shop.
class AsyncWebTest : public ::testing::Test {
 protected:
  AsyncWebTest() {
    // Creates the config file empty. The pid in its name (see config_file_) keeps concurrent test
    // processes from sharing it.
    std::ofstream(config_file_) << "";
    // The fake backend answers the session and ingest calls, so start and the sender get replies
    // from loopback.
    service_.answer("/auth/session", {200, R"({"session_token":"tok"})", {}, 0});
    service_.answer("/ingest", {200, "{}", {}, 0});
    StartOptions o;
    o.api_key = "qmk_live_0123456789abcdefghijklmnopqrstuvwxyzABCDE";
    o.server_url = service_.origin();
    o.config_file = config_file_;
    // A short batch wait makes queued events reach /ingest quickly, which the client test polls
    // for.
    o.config = Json{{"sender", {{"max_batch_wait", 0.05}}}};
    start(o);

    provide_async_web();
    // provide_async_web fills the registry row before auto-detection, so detection can create the
    // integration.
    get_integration_registry().auto_detect_frameworks();
    integration_ = std::dynamic_pointer_cast<AsyncWebIntegration>(
        get_integration_registry().find("async_web"));
    // If detection did not create it, no middleware or listener is set up, and each test's ASSERT
    // then fails with a message.
    if (!integration_) return;
    middleware_ = std::make_unique<QuillmetryMiddleware>(integration_->middleware(listener_));
    listener_.support([this](http::http_request request) { serve(request); });
    listener_.open().wait();
  }
  ~AsyncWebTest() override {
    // The listener was opened only when the middleware was made, so it is closed only then.
    if (middleware_) listener_.close().wait();
    stop(1.0);
    std::filesystem::remove(config_file_);
  }

  // The shop behind the middleware.
  static pplx::task<http::http_response> shop(const http::http_request& request) {
    // Routes by path: /orders fails inside the returned task, /boom throws before any task exists,
    // /items/7 and /report give 200, and anything else gives 404.
    const std::string path = request.request_uri().path();
    if (path == "/orders") {
      return pplx::create_task(
          []() -> http::http_response { throw std::runtime_error("payment declined"); });
    }
    if (path == "/boom") throw std::invalid_argument("bad id");
    http::http_response response(path == "/items/7" || path == "/report"
                                     ? http::status_codes::OK
                                     : http::status_codes::NotFound);
    if (path == "/report") {
      std::lock_guard<std::mutex> lock(mu());
      // /report builds a report inside a request that succeeds, showing what a report holds when
      // nothing failed on this thread.
      report() = report_here(nullptr);
    }
    return pplx::task_from_result(response);
  }

  void serve(http::http_request request) {
    try {
      // handle can throw synchronously when the next handler throws at once, hence the outer catch
      // as well as the continuation's.
      middleware_->handle(request, shop)
          .then([request](pplx::task<http::http_response> done) mutable {
            try {
              // done.get rethrows a failed task's exception, which sends it to fail just like a
              // synchronous throw.
              request.reply(done.get());
            } catch (...) {
              fail(request, std::current_exception());
            }
          });
    } catch (...) {
      fail(request, std::current_exception());
    }
  }

  static void fail(http::http_request& request, const std::exception_ptr& error) {
    {
      std::lock_guard<std::mutex> lock(mu());
      // The report is built here, on the thread that observed the failure, because the
      // middleware's slot is per thread.
      report() = report_here(error);
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        host_saw() = e.what();
      }
    }
    // The client sees 500 in either case; the tests read the failure itself from host_saw.
    request.reply(http::status_codes::InternalError);
  }

  // What the uncaught-exception report carries, built on the thread that saw the failure.
  static Json report_here(std::exception_ptr error) {
    ReportInputs inputs;
    inputs.breadcrumbs = breadcrumb_tracker()->get_breadcrumbs();
    inputs.registry = &get_integration_registry();
    // build_exception_event needs an exception, so the success path passes a placeholder
    // runtime_error.
    if (!error) error = std::make_exception_ptr(std::runtime_error("later"));
    return build_exception_event(error, inputs).to_json();
  }
  // Function-local statics are shared by the static shop and fail callbacks and the test body;
  // every access goes through this mutex.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static Json& report() {
    static Json r;
    return r;
  }
  static std::string& host_saw() {
    static std::string s;
    return s;
  }
  Json last_report() {
    std::lock_guard<std::mutex> lock(mu());
    return report();
  }

  // Uses a fresh client per call. X-Secret-Header is missing from the expected headers, which
  // shows that headers outside the kept set are dropped, and the optional cookie exercises cookie
  // redaction.
  int send(http::method method, const std::string& target, std::string cookie = "") {
    http::client::http_client client(origin_);
    http::http_request request(method);
    request.set_request_uri(target);
    request.headers().add("User-Agent", "probe/1");
    request.headers().add("X-Secret-Header", "no");
    request.headers().add("Accept", "application/json");
    request.headers().add("Origin", "http://127.0.0.1:9");
    if (!cookie.empty()) request.headers().add("Cookie", cookie);
    // Blocks until the reply arrives, so each exchange's breadcrumbs are recorded before the next
    // request starts.
    return client.request(request).get().status_code();
  }

  // The request breadcrumbs (the telemetry client's own exchanges left out), without times.
  static std::vector<Json> request_crumbs(const Json& report) {
    std::vector<Json> out;
    // Drops the telemetry client's own exchanges and any category other than http or error, and
    // removes timestamps so the comparison is exact.
    for (Json b : report["breadcrumbs"]) {
      const std::string message = b["message"].get<std::string>();
      if (message.find("/auth/session") != std::string::npos ||
          message.find("/ingest") != std::string::npos)
        continue;
      if (b["category"] != "http" && b["category"] != "error") continue;
      b.erase("timestamp");
      out.push_back(b);
    }
    return out;
  }

  // Declared first, so the one-thread scheduler is set before any other member or the constructor
  // body does pplx work.
  bool scheduler_ = (corvane_test::use_one_scheduler_thread(), true);
  // Keeps QUILLMETRY_DISABLE_AUTO unset while the fixture lives.
  corvane_test::ScopedEnv no_disable_{"QUILLMETRY_DISABLE_AUTO", std::nullopt};
  std::filesystem::path config_file_ = std::filesystem::temp_directory_path() /
                                       ("qm-asyncweb-" + std::to_string(::getpid()) + ".yaml");
  corvane_test::FakeHttpService service_;
  // Each fixture gets its own free loopback port for the listener's origin.
  int port_ = corvane_test::free_loopback_port();
  std::string origin_ = "http://127.0.0.1:" + std::to_string(port_);
  http::experimental::listener::http_listener listener_{origin_ + "/"};
  std::shared_ptr<AsyncWebIntegration> integration_;
  std::unique_ptr<QuillmetryMiddleware> middleware_;
};

TEST_F(AsyncWebTest, AFailedHandlerTaskIsReportedWithItsRedactedRequestAndTheExactBreadcrumbs) {
  ASSERT_TRUE(integration_) << "the registry did not register the provided framework";
  // Two successful exchanges come before the failure, so the breadcrumbs hold both the 200 pair
  // and the 404 pair.
  EXPECT_EQ(send(http::methods::GET, "/items/7?q=lamp"), 200);
  EXPECT_EQ(send(http::methods::GET, "/missing"), 404);
  // The failing POST carries a sensitive query key and three cookies to check redaction in the
  // stored request.
  EXPECT_EQ(send(http::methods::POST, "/orders?api_key=s3cret&page=2",
                 "session=abcde; csrf=0123456789XYZ; tracker=t"),
            500);
  EXPECT_EQ(host_saw(), "payment declined");

  const Json r = last_report();
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  // Expected: api_key is redacted in both url and query_params, path_params is empty, and the
  // client port is null. Only kept headers remain, the csrf cookie is cut to ten characters plus
  // "...", tracker is masked, and scope comes from the listener's URI.
  const Json expected_request = {
      {"method", "POST"},
      {"url", origin_ + "/orders?api_key=***REDACTED***&page=2"},
      {"path", "/orders"},
      {"query_params", {{"api_key", "***REDACTED***"}, {"page", "2"}}},
      {"path_params", Json::object()},
      {"client", {{"host", "127.0.0.1"}, {"port", nullptr}}},
      {"headers",
       {{"host", host},
        {"user-agent", "probe/1"},
        {"accept", "application/json"},
        {"content-length", "0"},
        {"origin", "http://127.0.0.1:9"}}},
      {"cookies", {{"session", "abcde"}, {"csrf", "0123456789..."}, {"tracker", "***"}}},
      {"scope",
       {{"type", "http"},
        {"scheme", "http"},
        {"root_path", ""},
        {"app", "http_listener " + origin_ + "/"}}}};
  EXPECT_EQ(r["framework_context"],
            (Json{{"async_web",
                   {{"request", expected_request},
                    {"exception", {{"type", "runtime_error"}, {"message", "payment declined"}}},
                    {"framework_version", "2.10.18"},
                    {"toolkit_version", "1.74.0"}}}}))
      << r["framework_context"].dump();

  // The 404 response crumb is at warning level. The failure's error crumb comes last, right after
  // its request crumb, with no response crumb for that request.
  const std::vector<Json> expected_crumbs = {
      {{"message", "GET /items/7"},
       {"category", "http"},
       {"level", "info"},
       {"data",
        {{"method", "GET"},
         {"url", origin_ + "/items/7?q=lamp"},
         {"path", "/items/7"},
         {"query", "q=lamp"}}}},
      {{"message", "GET /items/7 [200]"},
       {"category", "http"},
       {"level", "info"},
       {"data", {{"status_code", 200}, {"method", "GET"}, {"path", "/items/7"}}}},
      {{"message", "GET /missing"},
       {"category", "http"},
       {"level", "info"},
       {"data", {{"method", "GET"}, {"url", origin_ + "/missing"}, {"path", "/missing"}}}},
      {{"message", "GET /missing [404]"},
       {"category", "http"},
       {"level", "warning"},
       {"data", {{"status_code", 404}, {"method", "GET"}, {"path", "/missing"}}}},
      {{"message", "POST /orders"},
       {"category", "http"},
       {"level", "info"},
       {"data",
        {{"method", "POST"},
         {"url", origin_ + "/orders?api_key=***REDACTED***&page=2"},
         {"path", "/orders"},
         {"query", "api_key=***REDACTED***&page=2"}}}},
      {{"message", "Error in POST /orders: runtime_error"},
       {"category", "error"},
       {"level", "error"},
       {"data",
        {{"method", "POST"},
         {"path", "/orders"},
         {"error_type", "runtime_error"},
         {"error_message", "payment declined"}}}},
  };
  EXPECT_EQ(request_crumbs(r), expected_crumbs);
}

TEST_F(AsyncWebTest, AHandlerThatThrowsAtOnceReachesTheHostUnchangedAndIsReported) {
  ASSERT_TRUE(integration_);
  // DELETE /boom throws before any task exists; the host still sees the original message, and the
  // report still holds the request.
  EXPECT_EQ(send(http::methods::DEL, "/boom"), 500);
  EXPECT_EQ(host_saw(), "bad id");
  const Json r = last_report();
  EXPECT_EQ(r["framework_context"]["async_web"]["exception"],
            (Json{{"type", "invalid_argument"}, {"message", "bad id"}}));
  EXPECT_EQ(r["framework_context"]["async_web"]["request"]["method"], "DELETE");
  const std::vector<Json> crumbs = request_crumbs(r);
  ASSERT_FALSE(crumbs.empty());
  EXPECT_EQ(crumbs.back()["message"], "Error in DELETE /boom: invalid_argument");
}

TEST_F(AsyncWebTest, AReportWithoutAFailedRequestCarriesTheVersionsOnly) {
  ASSERT_TRUE(integration_);
  // An earlier failure on a listener thread is not reported with a later request there.
  EXPECT_EQ(send(http::methods::GET, "/boom"), 500);
  // /report runs on the same single scheduler thread after /boom. Because the slot is cleared when
  // a request starts, the report holds only the versions.
  EXPECT_EQ(send(http::methods::GET, "/report"), 200);
  EXPECT_EQ(
      last_report()["framework_context"],
      (Json{{"async_web", {{"framework_version", "2.10.18"}, {"toolkit_version", "1.74.0"}}}}));
}

#ifdef QUILLMETRY_WITH_ASYNC_HTTP_CLIENT
// The asynchronous instrumentation's client wrapper, on a real http_client against the loopback
// fake service (which is also where the client's events arrive).
TEST_F(AsyncWebTest, PatchedClientRequestsCarryTheTraceHeadersAndReportEachExchange) {
  service_.answer("/prices", {200, "{}", {}, 0});
  // The stages are added before patching and read the switch per request, so these same clients
  // start reporting after patch_through_instrumentation.
  provide_async_http_client();
  http::client::http_client client(service_.origin());
  add_client_stage(client);
  // Nothing listens on this freshly picked port, so the request through down fails.
  const std::string down_origin =
      "http://127.0.0.1:" + std::to_string(corvane_test::free_loopback_port());
  http::client::http_client down(down_origin);
  add_client_stage(down);

  // Not patched yet: passed through untouched, nothing reported.
  EXPECT_EQ(client.request(http::methods::GET, "/prices?before=1").get().status_code(), 200);
  patch_through_instrumentation();
  EXPECT_TRUE(async_http_client_patched());
  std::string refused;
  {
    // Requests made inside this scope carry trace-1, both as the event context and as the trace
    // header.
    ContextScope scope(Value::object({{"trace_id", "trace-1"}}));
    EXPECT_EQ(client.request(http::methods::GET, "/prices?token=abc&page=2").get().status_code(),
              200);
    try {
      down.request(http::methods::POST, "/down").get();
    } catch (const http::http_exception& e) {
      refused = e.what();
    }
  }
  EXPECT_FALSE(refused.empty()) << "the failure did not reach the caller";

  const auto prices = service_.requests_to("/prices");
  ASSERT_EQ(prices.size(), 2u);
  // The unpatched request has no trace header, while the patched one has the scope's.
  EXPECT_FALSE(prices[0].header("X-Quillmetry-Trace-ID").has_value());
  EXPECT_EQ(prices[1].header("X-Quillmetry-Trace-ID"), "trace-1");

  auto exchanges = [&] {
    std::vector<Json> out;
    // Collects the http_request* events the sender posted to the fake /ingest endpoint.
    for (const auto& r : service_.requests_to("/ingest")) {
      const auto body = base::json::parse(r.body);
      if (!body) continue;
      for (const auto& e : (*body)["events"]) {
        if (e.value("event", "").rfind("http_request", 0) == 0) out.push_back(e);
      }
    }
    return out;
  };
  std::vector<Json> events;
  // Polls up to 200 × 50 ms, about 10 seconds, for the sender to deliver both events.
  for (int i = 0; i < 200 && (events = exchanges()).size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(events.size(), 2u) << Json(events).dump();
  EXPECT_EQ(events[0]["event"], "http_request");
  EXPECT_EQ(events[0]["method"], "GET");
  // The token value is redacted in the event URL, while page stays as sent.
  EXPECT_EQ(events[0]["url"], service_.origin() + "/prices?token=***REDACTED***&page=2");
  EXPECT_EQ(events[0]["status"], 200);
  EXPECT_GE(events[0]["duration_ms"].get<double>(), 0.0);
  EXPECT_EQ(events[0]["context"]["trace_id"], "trace-1");
  EXPECT_EQ(events[1]["event"], "http_request_error");
  EXPECT_EQ(events[1]["method"], "POST");
  EXPECT_EQ(events[1]["url"], down_origin + "/down");
  // The error event carries the same message the caller caught.
  EXPECT_EQ(events[1]["error"], refused);
  EXPECT_EQ(events[1]["context"]["trace_id"], "trace-1");
  EXPECT_TRUE(events[1].contains("ts") && events[1].contains("duration_ms"));
}
#endif

}  // namespace
}  // namespace quillmetry::integrations
