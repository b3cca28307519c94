/*
 * Adds a pipeline stage to the cpprestsdk http_clients a host picks. Once the process-wide switch
 * is on, the stage puts the sender's trace headers on each request. It then pushes an
 * "http_request" or "http_request_error" event with the method, the redacted URL, the duration and
 * the sender's context. provide_async_http_client gives the instrumentation a callback that sets
 * the switch, and add_client_stage must be called for each client. The stage reads the switch on
 * every request, so stages added before patching start reporting as soon as it flips.
 */
#include "quillmetry/integrations/async_web_client.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "base/http.h"
#include "base/run_main.h"
#include "quillmetry/context.h"
#include "quillmetry/integrations.h"
#include "quillmetry/integrations/async_events.h"
#include "quillmetry/integrations/web_rules.h"

namespace quillmetry::integrations {
namespace {

namespace http = ::web::http;

// Process-wide on/off flag. It is atomic because the instrumentation's callback and every client's
// requests may run on different threads.
std::atomic<bool> g_patched{false};

class ClientStage final : public http::http_pipeline_stage {
 public:
  explicit ClientStage(::web::uri base) : base_(std::move(base)) {}

  pplx::task<http::http_response> propagate(http::http_request request) override {
    if (!g_patched.load()) return next_stage()->propagate(request);
    // The context of the sender, taken now: the response arrives on another thread.
    const Value context = async::current_context();
    base::http::Headers trace;
    inject_to_headers(trace);
    for (const auto& [name, value] : trace) {
      // Removing before adding makes each trace header replace any value the caller set, instead
      // of appearing twice.
      request.headers().remove(name);
      request.headers().add(name, value);
    }
    const std::string method = request.method();
    const std::string url = url_of(request);
    const auto start = std::chrono::steady_clock::now();
    auto failed = [method, url, context, start](const std::exception_ptr& error) {
      async::push_to_client(
          Value::object({{"event", "http_request_error"},
                         {"method", method},
                         {"url", url},
                         {"error", base::exception_message(error, "unknown error")},
                         {"duration_ms", async::elapsed_ms(start)},
                         {"context", context}}));
    };
    pplx::task<http::http_response> pending;
    // A stage below may throw before it returns a task. That failure is reported and rethrown, so
    // the caller still sees a throw and not a failed task.
    try {
      pending = next_stage()->propagate(request);
    } catch (...) {
      failed(std::current_exception());
      throw;
    }
    return pending.then(
        [method, url, context, start, failed](pplx::task<http::http_response> done) {
          http::http_response response;
          // get rethrows the task's failure. Rethrowing it from the continuation keeps the
          // returned task failed with the same exception.
          try {
            response = done.get();
          } catch (...) {
            failed(std::current_exception());
            throw;
          }
          async::push_to_client(Value::object({{"event", "http_request"},
                                               {"method", method},
                                               {"url", url},
                                               {"status", static_cast<int>(response.status_code())},
                                               {"duration_ms", async::elapsed_ms(start)},
                                               {"context", context}}));
          return response;
        });
  }

 private:
  // The client's base joined with the request's own path and query.
  std::string url_of(const http::http_request& request) const {
    // If the URL cannot be built, the event falls back to the client's base URI text.
    try {
      ::web::uri_builder full(base_);
      full.append(request.request_uri());
      const ::web::uri u = full.to_uri();
      std::string text = u.scheme() + "://" + u.host();
      if (!u.is_port_default()) text += ":" + std::to_string(u.port());
      text += u.path();
      if (!u.query().empty()) text += "?" + web::redact_query(u.query());
      return breadcrumb_url(text);
    } catch (...) {
      return base_.to_string();
    }
  }

  ::web::uri base_;
};

}  // namespace

void provide_async_http_client() {
  async::set_http_client_patch([] { g_patched.store(true); });
}

void add_client_stage(http::client::http_client& client) {
  client.add_handler(std::make_shared<ClientStage>(client.base_uri()));
}

bool async_http_client_patched() { return g_patched.load(); }

}  // namespace quillmetry::integrations
