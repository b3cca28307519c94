// async_web.h
//
// AsyncWebIntegration ("async_web") and QuillmetryMiddleware over cpprestsdk's http_listener,
// whose handlers answer through pplx tasks. The listener has no middleware chain of its own: the
// host's handler calls the middleware's handle with the request and the next handler (the rest
// of its application, returning a task of the response) and replies with what the returned task
// gives. Per request:
//   request received  "{method} {path}"                  (before the next handler runs)
//   response sent     "{method} {path} [{status}]"       (when the next handler's task gives a
//   response) handler failed    "Error in {method} {path}: {type}" (when it throws or its task
//   fails), after
//                     the request's context went into the slot of the thread that saw the failure;
//                     the error then reaches the host unchanged (a throw stays a throw, a failed
//                     task stays a failed task).
// The slot is per thread, and a request clears it on the thread it starts on. pplx runs
// continuations on its scheduler's threads: a host sees the stored request in its report when
// the continuation that observes the failure runs on the thread that stored it, which holds
// under a one-thread scheduler (as an event loop runs a service) and for a handler that throws
// at once; under a pool of threads the report may carry no stored request.
// capture_context adds framework_context.async_web: the thread's stored `request` and
// `exception`, then framework_version (cpprestsdk's) and toolkit_version (Boost's, whose Asio
// the listener runs on). cpprestsdk has no router, no dependencies, no validation errors and
// no inspectable event loop, so `route`, `endpoint`, `matched_path`, `validation_errors`,
// `body` and `async_context` never appear, `path_params` is always empty and the client's port
// is null (the listener gives the peer's address only).
// Query parameters are redacted by the same key rule as bodies, in `query_params`, in the URLs
// and in the breadcrumbs' query.
// The asynchronous HTTP client's wrapper is in async_web_client.h.
// Thread safety: everything may be used from any thread; the slot is per thread.
#pragma once

#include <cpprest/http_listener.h>

#include <functional>
#include <memory>
#include <string>

#include "quillmetry/integrations.h"

namespace quillmetry::integrations {

class AsyncWebIntegration;

// The next handler: the rest of the host's application.
using AsyncNext = std::function<pplx::task<::web::http::http_response>(::web::http::http_request)>;

class QuillmetryMiddleware final {
 public:
  // `app` is the listener the host serves the requests of (for the request's scope).
  QuillmetryMiddleware(const ::web::http::experimental::listener::http_listener& app,
                       std::shared_ptr<AsyncWebIntegration> integration);

  pplx::task<::web::http::http_response> handle(::web::http::http_request request,
                                                const AsyncNext& next) const;

 private:
  std::string app_text_;
  std::string scheme_;
  std::string root_path_;
  std::shared_ptr<AsyncWebIntegration> integration_;
};

class AsyncWebIntegration final : public Integration,
                                  public std::enable_shared_from_this<AsyncWebIntegration> {
 public:
  // capture_request (true), capture_response (false), capture_dependencies (true),
  // capture_validation_errors (true): kept, none of them read.
  explicit AsyncWebIntegration(bool capture_request = true, bool capture_response = false,
                               bool capture_dependencies = true,
                               bool capture_validation_errors = true);

  // Records the versions.
  void setup_once() override;
  Value capture_context(Value exception_data) override;

  // The middleware a host puts in front of `app`'s handlers; the integration installs nothing.
  QuillmetryMiddleware middleware(const ::web::http::experimental::listener::http_listener& app);

  const std::string& framework_version() const { return framework_version_; }
  const std::string& toolkit_version() const { return toolkit_version_; }

 private:
  friend class QuillmetryMiddleware;
  void store_failure(Value context) const;
  void clear_failure() const;

  std::string framework_version_ = "unknown";
  std::string toolkit_version_ = "unknown";
};

// The `request` section of a request (also for tests); `scheme`, `root_path` and `app` come from
// the listener.
Value async_request_context(const ::web::http::http_request& request, const std::string& scheme,
                            const std::string& root_path, const std::string& app);

// Fills the registry's "async_web" row (the host links this adapter).
void provide_async_web();

}  // namespace quillmetry::integrations
