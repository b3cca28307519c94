// http.h
//
// The HTTP client seam. Every request the programs make goes through a base::http::Client, so
// tests can swap in fakes and the telemetry client can observe traffic in one place.
//
// CurlClient, the real client (libcurl): TLS peer and host verification always on, redirects
// never followed (a 3xx is handed back as it is), no "Expect: 100-continue", only http and https,
// a connect and a total time-out per request, and an abort when the request's StopToken is set.
// A request body goes out exactly as given: a caller that sends gzip compresses it first
// (base/gzip.h) and sets "Content-Encoding: gzip" itself.
// Thread safety: one CurlClient may be used from several threads; each send() runs on its own
// handle. Failure: transport failures throw HttpError with a kind; any HTTP status is a Response,
// never an error; a stop throws base::Interrupted.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {
class StopToken;
}

namespace base::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (compared without case), or nullopt.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct Response;

// Receives a response body piece by piece as it arrives. `head` holds the final status and the
// headers already; what the sink throws aborts the transfer and reaches send()'s caller as is.
using BodyChunkSink = std::function<void(const Response& head, std::string_view chunk)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  double connect_timeout_seconds = 10.0;
  double timeout_seconds = 30.0;  // the whole exchange
  // When set, the transfer is aborted soon after a stop is requested (base::Interrupted).
  const StopToken* stop = nullptr;
  // When set, the body goes to this sink instead of Response::body (which stays empty), so a
  // large download never sits in memory whole.
  BodyChunkSink on_body_chunk;
  // A cap on this request's body in bytes (0: the client's limit); passing it is kTooLarge.
  std::size_t max_body_bytes = 0;
};

struct Response {
  int status = 0;
  Headers headers;  // as received, in order; names keep their case
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

enum class ErrorKind {
  kTimeout,   // the connect or total time-out passed
  kConnect,   // no connection: refused, unreachable, name not resolved
  kTls,       // handshake or certificate verification failed
  kTooLarge,  // the response body passed the client's limit
  kOther,     // anything else (malformed answer, bad URL, ...)
};

class HttpError : public std::runtime_error {
 public:
  HttpError(ErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Response send(const Request& request) = 0;
};

struct CurlOptions {
  std::string ca_file;  // a CA bundle to trust instead of the system's (tests); empty: system
  std::size_t max_response_bytes = 64u << 20;
};

class CurlClient final : public Client {
 public:
  explicit CurlClient(CurlOptions options = {});
  Response send(const Request& request) override;

 private:
  CurlOptions options_;
};

// What the exchange observer sees of one attempt whose final response headers arrived (a body
// that fails afterwards does not take it back); a transport failure before them shows nothing.
struct Exchange {
  std::string_view method;  // upper case, as sent
  std::string_view url;     // as the caller gave it
  int status = 0;
  std::string_view reason;  // the status line's reason phrase ("Not Found"); empty when none
};

// Observes every exchange a CurlClient makes (the telemetry client's HTTP integration), on the
// sending thread after the transfer; an observer's exception is swallowed. Returns the previous
// observer; an empty function removes it.
using ExchangeObserver = std::function<void(const Exchange&)>;
ExchangeObserver set_exchange_observer(ExchangeObserver observer);

// The URL with any user-info removed, for log lines.
std::string redact_url(std::string_view url);

// True when `url` is https://, or http:// to a loopback host (127.0.0.0/8, "localhost", [::1]).
// Where a key or activity may be sent, only such origins are accepted.
bool is_permitted_origin(std::string_view url);

}  // namespace base::http
