// async_web_client.h
//
// The asynchronous instrumentation's wrapper of cpprestsdk's http_client. A C++ program has no
// process-wide client session to patch, so the host adds the wrapper to each client it wants
// followed (add_client_stage); that choice is also what keeps the trace headers away from the
// origins the host did not pick. Once provide_async_http_client was called and
// AsyncInstrumentation::patch_async_http_client ran, each request through such a client:
//   carries the trace headers of the context current when it was sent (inject_to_headers);
//   pushes to the client's base queue "http_request" {method, url, status, duration_ms, context}
//   when a response arrives, or "http_request_error" {method, url, error, duration_ms, context}
//   when it fails, and the failure then reaches the caller unchanged.
// Before that the stage passes requests through untouched. `url` is the request's URL as
// breadcrumbs record it (no user-info; sensitive query values "***REDACTED***").
// Thread safety: any thread; the switch is process-wide.
#pragma once

#include <cpprest/http_client.h>

namespace quillmetry::integrations {

// Lets AsyncInstrumentation::patch_async_http_client turn the wrapper on.
void provide_async_http_client();
// Adds the wrapper to `client`'s pipeline.
void add_client_stage(::web::http::client::http_client& client);
// Whether patch_async_http_client turned the wrapper on.
bool async_http_client_patched();

}  // namespace quillmetry::integrations
