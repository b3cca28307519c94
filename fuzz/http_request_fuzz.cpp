// libFuzzer target for everything the browser receiver does with a peer's bytes before the
// store: the request head reader, the admission rules and the report body parser. Besides the
// sanitizers' findings it checks the reader's own promises and aborts when one is broken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvane/receiver/browser_event.h"
#include "corvane/receiver/http_request.h"

namespace {

constexpr int kPort = 19876;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = corvane::http;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const http::HeadResult parsed = http::parse_request_head(bytes);
  if (parsed.state != http::HeadState::kComplete) {
    check(parsed.state != http::HeadState::kMalformed || !parsed.error.empty());
    return 0;
  }
  // The head ends inside the input, reads the same without what follows it, and keeps its bounds.
  check(parsed.head_bytes > 0 && parsed.head_bytes <= size);
  check(parsed.head_bytes <= http::kMaxHeadBytes);
  check(parsed.head.headers.size() <= http::kMaxHeaders);
  const http::HeadResult again = http::parse_request_head(bytes.substr(0, parsed.head_bytes));
  check(again.state == http::HeadState::kComplete && again.head_bytes == parsed.head_bytes);

  for (const http::Header& h : parsed.head.headers) {
    (void)http::parse_content_length(h.value);
    (void)http::is_extension_origin(h.value);
    (void)http::is_loopback_host(h.value, kPort);
  }

  const http::Admission admission = http::admit_request(parsed.head, kPort);
  if (admission.route == http::Route::kBadRequest || admission.route == http::Route::kForbidden) {
    check(!admission.reason.empty());
  }
  if (admission.route != http::Route::kEvent) return 0;
  check(admission.body_bytes <= http::kMaxBodyBytes);
  check(parsed.head.method == "POST" && parsed.head.target == "/event");

  const std::string_view body = bytes.substr(parsed.head_bytes);
  if (body.size() < admission.body_bytes) return 0;  // the receiver would wait or answer 400
  std::string error;
  const auto event = corvane::parse_browser_event(body.substr(0, admission.body_bytes), &error);
  check(event.has_value() || !error.empty());
  if (event) check(event->metadata.is_object() && !event->app_name().empty());
  return 0;
}
