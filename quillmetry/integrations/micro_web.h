// micro_web.h
//
// MicroWebIntegration ("micro_web") over cpp-httplib's Server. httplib offers one handler slot
// of each kind per server and no getters, so the integration cannot find a host's handlers by
// itself: attach() takes the host's own pre-routing, exception and logger handlers (when it
// has any) and installs its chain in their place.
//   request started   (pre-routing)  the thread's slot is cleared, then "{method} {path}";
//   request exception (exception)    the failed request's context goes into the thread's slot,
//                                    then the host's exception handler runs (without one: 500);
//   request finished  (logger)       "{method} {path} [{status}]", after the answer was sent.
// capture_context adds framework_context.micro_web: the thread's stored `request` and the
// framework_version. httplib has no application object, blueprints, per-request globals or
// sessions, so `app`, `config`, `blueprints`, `extensions`, `g` and `session` never appear;
// nor do `endpoint`, `blueprint` (routes have no names).
// Query parameters are redacted by the same key rule as forms, in `args`, in the URLs and in
// the breadcrumbs' query_string.
// Thread safety: the handlers run on the server's worker threads; the slot is per thread.
#pragma once

#include <httplib.h>

#include <string>

#include "quillmetry/integrations.h"

namespace quillmetry::integrations {

struct MicroWebHostHandlers {
  httplib::Server::HandlerWithResponse pre_routing;
  httplib::Server::ExceptionHandler exception;
  httplib::Logger logger;
};

class MicroWebIntegration final : public Integration {
 public:
  // capture_request (true), capture_session (true), capture_response (false; read by nothing).
  explicit MicroWebIntegration(bool capture_request = true, bool capture_session = true,
                               bool capture_response = false);

  // Records the framework version.
  void setup_once() override;
  Value capture_context(Value exception_data) override;

  // Installs the integration's handlers on `server`, chaining to the host's.
  void attach(httplib::Server& server, MicroWebHostHandlers host = {});

  // The context of a failed request, as stored in the slot (also for tests).
  Value request_context(const httplib::Request& request) const;

  const std::string& framework_version() const { return framework_version_; }

 private:
  bool capture_request_;
  std::string framework_version_ = "unknown";
};

// Fills the registry's "micro_web" row (the host links this adapter).
void provide_micro_web();

}  // namespace quillmetry::integrations
