/*
 * Reports requests to a cpprestsdk http_listener. QuillmetryMiddleware::handle wraps each request,
 * adding breadcrumbs at start and completion. When the handler throws or its task fails, it stores
 * the request's context in a thread-local slot keyed by the integration and rethrows.
 * AsyncWebIntegration::capture_context later reads that slot on the same thread. It merges the
 * slot, with the cpprestsdk and Boost versions from setup_once, into the report's
 * framework_context under "async_web". async_request_context builds that request section, with
 * redacted query values and only selected headers and cookies.
 */
#include "quillmetry/integrations/async_web.h"

#include <cpprest/version.h>

#include <boost/version.hpp>
#include <chrono>
#include <exception>
#include <unordered_map>
#include <utility>

#include "base/run_main.h"
#include "base/utf8.h"
#include "quillmetry/exception_report.h"
#include "quillmetry/integrations/web_rules.h"
#include "quillmetry/quillmetry.h"

namespace quillmetry::integrations {
namespace {

namespace http = ::web::http;

// The last failed request of this thread, per integration.
thread_local std::unordered_map<const AsyncWebIntegration*, Value> t_slots;

// The request a thread's middleware last started, with the time it started (kept for the
// request's lifetime on the thread; nothing reads it back).
struct StartedRequest {
  std::string method;
  std::string path;
  std::chrono::steady_clock::time_point started{};
};
thread_local StartedRequest t_started;

// Only these headers are copied into the request context, and any other header is dropped.
constexpr std::string_view kKeptHeaders[] = {
    "host",         "user-agent",     "accept",  "accept-language",
    "content-type", "content-length", "referer", "origin"};
// Passed to web::redact_cookies as the cookie names to keep.
const std::vector<std::string_view> kKeptCookies = {"session", "csrf", "locale", "theme"};

// A missing header gives an empty string.
std::string header(const http::http_request& request, const std::string& name) {
  const auto it = request.headers().find(name);
  return it == request.headers().end() ? std::string() : it->second;
}

// The request's URL as a breadcrumb records it, its query redacted.
std::string request_url(const http::http_request& request, const std::string& scheme) {
  std::string host = header(request, "Host");
  if (host.empty()) host = request.absolute_uri().authority().to_string();
  std::string url = scheme + "://" + host + request.request_uri().path();
  const std::string query = request.request_uri().query();
  if (!query.empty()) url += "?" + web::redact_query(query);
  return breadcrumb_url(url);
}

// A listener URI without a scheme counts as "http".
std::string listener_scheme(const http::experimental::listener::http_listener& app) {
  const std::string scheme = app.uri().scheme();
  return scheme.empty() ? "http" : scheme;
}

}  // namespace

// path_params is always an empty map, and the client port is always null. client is null when the
// remote address is empty. Each query value goes through redact_field with its key.
Value async_request_context(const http::http_request& request, const std::string& scheme,
                            const std::string& root_path, const std::string& app) {
  Value r{Map{}};
  const std::string query = request.request_uri().query();
  r.set("method", request.method());
  r.set("url", request_url(request, scheme));
  r.set("path", request.request_uri().path());
  Value params{Map{}};
  for (const auto& [k, v] : web::parse_query(query)) params.set(k, web::redact_field(k, Value(v)));
  r.set("query_params", std::move(params));
  r.set("path_params", Value(Map{}));
  const std::string peer = request.remote_address();
  r.set("client", peer.empty() ? Value() : Value::object({{"host", peer}, {"port", nullptr}}));
  Value headers{Map{}};
  for (std::string_view name : kKeptHeaders) {
    const auto it = request.headers().find(std::string(name));
    if (it != request.headers().end()) headers.set(std::string(name), it->second);
  }
  r.set("headers", std::move(headers));
  r.set("cookies", web::redact_cookies(header(request, "Cookie"), kKeptCookies));
  // The app text goes through base::utf8::cut with a limit of 100.
  r.set("scope", Value::object({{"type", "http"},
                                {"scheme", scheme},
                                {"root_path", root_path},
                                {"app", base::utf8::cut(app, 100)}}));
  return r;
}

QuillmetryMiddleware::QuillmetryMiddleware(const http::experimental::listener::http_listener& app,
                                           std::shared_ptr<AsyncWebIntegration> integration)
    : app_text_("http_listener " + app.uri().to_string()),
      scheme_(listener_scheme(app)),
      root_path_(app.uri().path() == "/" ? std::string() : app.uri().path()),
      integration_(std::move(integration)) {}

pplx::task<http::http_response> QuillmetryMiddleware::handle(http::http_request request,
                                                             const AsyncNext& next) const {
  // A request starts with a clean slot on this thread: an earlier request's failure here must
  // not be reported with a later, unrelated one.
  if (integration_) integration_->clear_failure();
  // Declared outside the try, so a throw while reading the request leaves them empty and the
  // lambdas below can still capture them.
  std::string method;
  std::string path;
  try {
    method = request.method();
    path = request.request_uri().path();
    if (auto tracker = breadcrumb_tracker()) {
      Value data = Value::object(
          {{"method", method}, {"url", request_url(request, scheme_)}, {"path", path}});
      const std::string query = request.request_uri().query();
      if (!query.empty()) data.set("query", web::redact_query(query));
      tracker->add_breadcrumb(method + " " + path, "http", "info", data);
    }
  } catch (...) {
  }

  // Stores the failed request's context on the thread that sees the failure; the error itself
  // goes on to the host untouched.
  auto on_failure = [request, method, path, scheme = scheme_, root = root_path_, app = app_text_,
                     integration = integration_](const std::exception_ptr& error) {
    // The request and strings are captured by value, so the continuation can run later, possibly
    // on another thread. Every throw inside is swallowed, so reporting never replaces the original
    // error.
    try {
      const std::string type = exception_type_names(error).type;
      const std::string message = base::exception_message(error, "");
      Value context{Map{}};
      try {
        context.set("request", async_request_context(request, scheme, root, app));
      } catch (...) {
      }
      context.set("exception", Value::object({{"type", type}, {"message", message}}));
      // The slot written is the one of the thread running on_failure. For a failed task, that is
      // the thread running the continuation.
      if (integration) integration->store_failure(std::move(context));
      if (auto tracker = breadcrumb_tracker()) {
        tracker->add_breadcrumb("Error in " + method + " " + path + ": " + type, "error", "error",
                                Value::object({{"method", method},
                                               {"path", path},
                                               {"error_type", type},
                                               {"error_message", message}}));
      }
    } catch (...) {
    }
  };

  pplx::task<http::http_response> pending;
  try {
    // A synchronous throw from next is reported and rethrown here. A task that fails later is
    // handled in the continuation.
    t_started = StartedRequest{method, path, std::chrono::steady_clock::now()};
    pending = next(request);
  } catch (...) {
    on_failure(std::current_exception());
    throw;
  }
  // get() rethrows the task's failure, which is reported and rethrown so the returned task still
  // fails. On success, the breadcrumb level comes from http_level(status).
  return pending.then([method, path, on_failure](pplx::task<http::http_response> done) {
    http::http_response response;
    try {
      response = done.get();
    } catch (...) {
      on_failure(std::current_exception());
      throw;
    }
    try {
      if (auto tracker = breadcrumb_tracker()) {
        const int status = response.status_code();
        tracker->add_breadcrumb(
            method + " " + path + " [" + std::to_string(status) + "]", "http", http_level(status),
            Value::object({{"status_code", status}, {"method", method}, {"path", path}}));
      }
    } catch (...) {
    }
    return response;
  });
}

AsyncWebIntegration::AsyncWebIntegration(bool capture_request, bool capture_response,
                                         bool capture_dependencies, bool capture_validation_errors)
    : Integration("async_web",
                  Value::object({{"capture_request", capture_request},
                                 {"capture_response", capture_response},
                                 {"capture_dependencies", capture_dependencies},
                                 {"capture_validation_errors", capture_validation_errors}})) {}

void AsyncWebIntegration::setup_once() {
  // Built as major.minor.revision from cpprestsdk's version macros.
  framework_version_ = std::to_string(CPPREST_VERSION_MAJOR) + "." +
                       std::to_string(CPPREST_VERSION_MINOR) + "." +
                       std::to_string(CPPREST_VERSION_REVISION);
  // BOOST_VERSION is major*100000 + minor*100 + patch, e.g. 108300 → "1.83.0".
  toolkit_version_ = std::to_string(BOOST_VERSION / 100000) + "." +
                     std::to_string(BOOST_VERSION / 100 % 1000) + "." +
                     std::to_string(BOOST_VERSION % 100);
}

// A later failure on the same thread replaces the earlier one.
void AsyncWebIntegration::store_failure(Value context) const { t_slots[this] = std::move(context); }
// handle calls this at the start of each request.
void AsyncWebIntegration::clear_failure() const { t_slots.erase(this); }

// The slot is copied, not erased. Without one, the section holds only the versions. Any existing
// framework_context is kept with "async_web" replaced, and any throw returns the input unchanged.
Value AsyncWebIntegration::capture_context(Value exception_data) {
  try {
    Value section{Map{}};
    if (const auto it = t_slots.find(this); it != t_slots.end()) section = it->second;
    section.set("framework_version", framework_version_);
    section.set("toolkit_version", toolkit_version_);
    Value report = exception_data;
    Value frameworks = report.find("framework_context") != nullptr
                           ? *report.find("framework_context")
                           : Value(Map{});
    frameworks.set("async_web", std::move(section));
    report.set("framework_context", std::move(frameworks));
    return report;
  } catch (...) {
    return exception_data;
  }
}

// shared_from_this requires this integration to be owned by a shared_ptr, as provide_async_web's
// factory does through make_shared.
QuillmetryMiddleware AsyncWebIntegration::middleware(
    const http::experimental::listener::http_listener& app) {
  return QuillmetryMiddleware(app, shared_from_this());
}

// Registers a factory under "async_web" that creates the integration with default settings.
void provide_async_web() {
  provide_framework("async_web", [] { return std::make_shared<AsyncWebIntegration>(); });
}

}  // namespace quillmetry::integrations
