// http_request.h
//
// The browser receiver's request reader and admission rules: the HTTP/1.0 request head as it
// arrives on the loopback port, and the decision what to answer before any body byte is read.
// Kept free of sockets, the store and logging (standard library only), so a fuzz target builds it
// on its own.
//
// Bounds: every line of the head at most kMaxLineBytes (without its line end), at most
// kMaxHeaders header lines, a body at most kMaxBodyBytes. A head beyond them is malformed, so a
// peer can make the reader buffer no more than about kMaxHeadBytes.
// Admission, in this order: a head that cannot be read is a bad request (400); a Host header
// that does not name this receiver's loopback address and port is refused (403, against DNS
// rebinding); an Origin header that is not a browser extension's is refused (403, so web pages
// cannot write activity); then OPTIONS is the preflight, POST to exactly "/event" an event (with a
// valid Content-Length, else 400), POST elsewhere 404, and any other method 501.
// Thread safety: pure functions. Failure: nothing throws except std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::http {

inline constexpr std::size_t kMaxLineBytes = 8 * 1024;
inline constexpr std::size_t kMaxHeaders = 64;
// The request line and every header at their longest, each with CRLF, and the blank line.
inline constexpr std::size_t kMaxHeadBytes = (kMaxHeaders + 1) * (kMaxLineBytes + 2) + 2;
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

struct Header {
  std::string name;   // as sent
  std::string value;  // without the white space around it
};

struct RequestHead {
  std::string method;   // case-sensitive, as sent ("POST")
  std::string target;   // the request target as sent, query included ("/event?x=1")
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  std::vector<Header> headers;

  // Header names compare ASCII case-insensitively.
  std::size_t count(std::string_view name) const;
  // The first header of that name, or null.
  const std::string* find(std::string_view name) const;
};

enum class HeadState {
  kIncomplete,  // no blank line yet and no bound broken: read more
  kComplete,
  kMalformed,
};

struct HeadResult {
  HeadState state = HeadState::kIncomplete;
  std::size_t head_bytes = 0;  // kComplete: bytes up to and including the blank line
  RequestHead head;            // kComplete: the parsed head
  std::string error;           // kMalformed: why, in words for the log
};

// Reads the request head at the start of `data`, the bytes received so far. Lines end with CRLF
// or a bare LF; the head ends at the first empty line. A request line is "METHOD SP TARGET SP
// HTTP/1.x"; header lines are "name: value" with a token name; folded lines, control characters
// and a bare CR are malformed. Bytes after the head (the body) are not looked at.
HeadResult parse_request_head(std::string_view data);

// A Content-Length value: decimal digits only (no sign, no blanks inside), and no larger than
// `max`; nullopt otherwise.
std::optional<std::size_t> parse_content_length(std::string_view value,
                                                std::size_t max = kMaxBodyBytes);

// "chrome-extension://", "moz-extension://" or "safari-web-extension://" followed by a host.
bool is_extension_origin(std::string_view origin);

// "127.0.0.1:<port>" or "localhost:<port>" (the name in any case).
bool is_loopback_host(std::string_view host, int port);

enum class Route {
  kEvent,           // POST "/event": read body_bytes and store the report
  kPreflight,       // OPTIONS, any path
  kNotFound,        // POST to another path
  kNotImplemented,  // any other method
  kBadRequest,
  kForbidden,
};

struct Admission {
  Route route = Route::kBadRequest;
  std::size_t body_bytes = 0;  // kEvent: the body is exactly this many bytes after the head
  std::string reason;          // kBadRequest, kForbidden: why, in words for the log
};

// Decides the answer to a complete head received on `port` (the port the receiver listens on).
Admission admit_request(const RequestHead& head, int port);

}  // namespace corvane::http
