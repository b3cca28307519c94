/*
 * Sends HTTP requests through libcurl's easy interface and sorts the outcomes. CurlClient::send
 * makes a new curl handle for each request and points the body, header and progress callbacks at a
 * Transfer record on its own stack. Once curl_easy_perform returns, it turns that record into a
 * Response, an Interrupted, an HttpError or the sink's own rethrown exception. A process-wide
 * observer slot, replaced by set_exchange_observer, hears of every exchange whose final header
 * block arrived. redact_url strips user-info from a URL, and is_permitted_origin uses split_url
 * and is_loopback_v4 to allow https to any host but plain http only to loopback.
 */
#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "base/stop.h"

namespace base::http {
namespace {

// Compares byte by byte with ASCII case folding; strings of different lengths are unequal before
// any byte is compared. find_header and send use it for header names.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Leading trim drops only spaces and tabs, while trailing trim also drops CR and LF, because
// header lines from curl end in CRLF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// curl_global_init is not thread-safe, so call_once makes the first client constructed, on
// whatever thread, run it exactly once.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per-request state the three callbacks share through their user pointer. It lives on send's stack
// while curl_easy_perform runs.
struct Transfer {
  Response response;
  std::size_t max_body = 0;
  std::size_t received = 0;
  bool too_large = false;
  const StopToken* stop = nullptr;
  CURL* handle = nullptr;
  const BodyChunkSink* sink = nullptr;
  std::exception_ptr sink_error;  // what the sink threw; rethrown once curl returned
  bool headers_done = false;      // the final (non-1xx) answer's header block ended
  int status = 0;                 // of the latest status line
  std::string reason;             // of the latest status line
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Written as a subtraction so that received + n cannot overflow, and received never passes
  // max_body, so the subtraction cannot wrap. With max 100, received 90 and a chunk of 20, 20 > 10
  // refuses the chunk.
  if (n > t->max_body - t->received) {
    t->too_large = true;
    return 0;  // makes curl fail the transfer with CURLE_WRITE_ERROR
  }
  t->received += n;
  // Without a non-empty sink, the body accumulates in the response; with one, every chunk goes to
  // the sink and response.body stays empty.
  if (t->sink == nullptr || !*t->sink) {
    t->response.body.append(data, n);
    return n;
  }
  // An exception must not cross curl's C frames: keep it and fail the transfer.
  try {
    // The status is filled before each sink call, because send sets the final status only after
    // curl returns.
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    t->response.status = static_cast<int>(status);
    (*t->sink)(t->response, std::string_view(data, n));
  } catch (...) {
    t->sink_error = std::current_exception();
    return 0;
  }
  return n;
}

// curl calls this once per header line, status lines and each block's blank terminator included;
// with an interim 1xx answer, several blocks arrive in turn.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim (1xx) answer's headers are not the final answer's.
    t->response.headers.clear();
    t->headers_done = false;
    // "HTTP/1.1 404 Not Found": the reason is what follows the code.
    std::string_view rest = trim(line);
    const auto first = rest.find(' ');
    rest = first == std::string_view::npos ? std::string_view() : rest.substr(first + 1);
    const auto second = rest.find(' ');
    t->reason = second == std::string_view::npos ? "" : std::string(trim(rest.substr(second + 1)));
    t->status = std::atoi(std::string(rest.substr(0, second)).c_str());
    return n;
  }
  if (trim(line).empty()) {
    // Only a block under a status of 200 or more counts as final, so "HTTP/1.1 100 Continue"
    // followed by its blank line leaves headers_done false.
    if (t->status >= 200) t->headers_done = true;
    return n;
  }
  const auto colon = line.find(':');
  // Lines without a colon are dropped.
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return makes curl abort with CURLE_ABORTED_BY_CALLBACK, which send turns into
  // Interrupted. curl calls this only because send sets NOPROGRESS to 0.
  return (t->stop != nullptr && t->stop->stop_requested()) ? 1 : 0;
}

bool has_line_break(std::string_view s) {
  return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
}

ErrorKind kind_of(CURLcode code) {
  // Codes not listed here fall through to kOther.
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::kConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::kTls;
    default:
      return ErrorKind::kOther;
  }
}

long to_millis(double seconds) {
  if (!(seconds > 0)) return 0;  // curl: 0 means no limit (NaN too)
  // A time-out past a day is no time-out worth the name, and past long's range the conversion
  // would be undefined.
  constexpr double kMaxSeconds = 86400.0;
  // 2.5 s gives 2500 ms. 0.0001 s truncates to 0 and is raised to 1, so a tiny positive limit is
  // not read as no limit. 1e9 s is capped at 86400000 ms.
  return std::max(1L, static_cast<long>(std::min(seconds, kMaxSeconds) * 1000.0));
}

// Never destroyed: a sender thread may still make a request while the program's static objects
// are torn down at exit (a client stopped from an atexit handler sends its last batch then).
struct ExchangeObserverSlot {
  std::mutex mu;
  std::shared_ptr<const ExchangeObserver> observer;  // guarded by mu
};
ExchangeObserverSlot& exchange_slot() {
  // Allocated once and never deleted, so no exit-time destructor runs for it.
  static ExchangeObserverSlot* const slot = new ExchangeObserverSlot();
  return *slot;
}

void notify_exchange(std::string_view method, std::string_view url, int status,
                     std::string_view reason) {
  // The observer is copied under the lock and called outside it. An observer that calls
  // set_exchange_observer cannot deadlock, and a replacement made meanwhile does not free the one
  // being called.
  std::shared_ptr<const ExchangeObserver> observer;
  {
    std::lock_guard<std::mutex> lock(exchange_slot().mu);
    observer = exchange_slot().observer;
  }
  if (!observer || !*observer) return;
  try {
    (*observer)(Exchange{method, url, status, reason});
  } catch (...) {
    // The observer's fault must not change what the caller gets.
  }
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The host part of an absolute URL's authority (user-info and port removed), lower-cased, with
// the brackets of an IPv6 literal kept. Empty when there is none.
struct UrlParts {
  std::string scheme;
  std::string host;
};

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return parts;
  parts.scheme = lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Parsers disagree on these inside an authority; an origin holding one is not trusted.
  for (char c : authority) {
    // The scheme is already set here, but the host stays empty, so is_permitted_origin refuses the
    // URL.
    if (c == '\\' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return parts;
  }
  // The last '@' is taken, so user-info that itself contains '@' is removed whole.
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return parts;
    parts.host = lower(authority.substr(0, close + 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') parts.host.clear();
  } else {
    parts.host = lower(authority.substr(0, authority.find(':')));
  }
  return parts;
}

bool is_loopback_v4(std::string_view host) {
  int octets = 0;
  std::size_t pos = 0;
  int first = -1;
  while (pos <= host.size()) {
    const auto dot = host.find('.', pos);
    const std::string_view part =
        host.substr(pos, dot == std::string_view::npos ? host.npos : dot - pos);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (octets == 0) first = value;
    ++octets;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return octets == 4 && first == 127;
}

}  // namespace

// Returns the first match, ignoring case; later duplicates are never seen.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

CurlClient::CurlClient(CurlOptions options) : options_(std::move(options)) { global_init_once(); }

Response CurlClient::send(const Request& request) {
  // A request already stopped is refused before any handle or connection is made.
  if (request.stop != nullptr && request.stop->stop_requested()) {
    throw Interrupted{request.stop->stop_signal()};
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw HttpError(ErrorKind::kOther, "curl: cannot create a handle");
  CURL* h = easy.get();

  Transfer transfer;
  // A per-request limit of 0 falls back to the client-wide one.
  transfer.max_body =
      request.max_body_bytes != 0 ? request.max_body_bytes : options_.max_response_bytes;
  transfer.stop = request.stop;
  transfer.handle = h;
  transfer.sink = &request.on_body_chunk;
  // curl writes its detailed error text here during perform, so the buffer must live until then.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so a 3xx reaches the caller as an ordinary response.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  // This keeps curl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_millis(request.connect_timeout_seconds));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_millis(request.timeout_seconds));
  // An empty string makes curl advertise every encoding it supports and decode the body, so
  // on_body and the size limit see decoded bytes.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  const std::string method = [&] {
    std::string m = request.method;
    for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return m;
  }();
  // The method has been upper-cased above, so "post" and "POST" are treated alike here and in the
  // branches below.
  if (method.empty() || has_line_break(method) || method.find(' ') != std::string::npos) {
    throw HttpError(ErrorKind::kOther, "invalid HTTP method");
  }
  const bool sends_body =
      !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // POST is what curl sends when POSTFIELDS is set; any other method is named through
    // CUSTOMREQUEST.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (sends_body && method != "GET" && method != "HEAD") {
    // curl does not copy this buffer; request.body outlives perform because request is held by
    // reference for the whole call. The explicit size lets a body containing NUL bytes, such as
    // gzip data, go out whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  curl_slist* raw_list = nullptr;
  std::unique_ptr<curl_slist, ListDeleter> list;
  // curl_slist_append returns the head, which after the first line is the same pointer every time.
  auto add_line = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(raw_list, line.c_str());
    if (next == nullptr) throw HttpError(ErrorKind::kOther, "curl: out of memory");
    raw_list = next;
    // A non-empty list keeps its head, so `list` already owns it: let go before owning again.
    static_cast<void>(list.release());
    list.reset(raw_list);
  };
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    // A line break would let a value start a header (or a body) of its own.
    if (name.empty() || has_line_break(name) || has_line_break(value) ||
        name.find(':') != std::string::npos) {
      throw HttpError(ErrorKind::kOther, "invalid HTTP header: " + name);
    }
    if (iequals(name, "Content-Type")) has_content_type = true;
    // "Name;" is curl's form for sending a header with an empty value; "Name:" would instead
    // remove that header.
    add_line(value.empty() ? name + ";" : name + ": " + value);
  }
  // This removes the "Expect: 100-continue" curl adds for larger bodies, so no interim answer is
  // awaited.
  add_line("Expect:");
  // curl would otherwise label a body it was not told about as a form.
  if (sends_body && !has_content_type) add_line("Content-Type:");
  // The list stays owned by `list` until send returns, which covers curl_easy_perform.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, raw_list);

  const CURLcode rc = curl_easy_perform(h);
  // Notification comes first, so the observer hears of an exchange even when a later check below
  // throws.
  if (transfer.headers_done) notify_exchange(method, request.url, transfer.status, transfer.reason);
  // A sink failure also surfaces as CURLE_WRITE_ERROR; rethrowing it first keeps it from being
  // reported as too large or as a curl error.
  if (transfer.sink_error) std::rethrow_exception(transfer.sink_error);
  if (rc == CURLE_ABORTED_BY_CALLBACK && request.stop != nullptr) {
    throw Interrupted{request.stop->stop_signal()};
  }
  // too_large tells the size refusal apart from other write errors.
  if (rc == CURLE_WRITE_ERROR && transfer.too_large) {
    throw HttpError(ErrorKind::kTooLarge, "HTTP response body too large");
  }
  if (rc != CURLE_OK) {
    std::string message = curl_easy_strerror(rc);
    // The error buffer adds curl's detail to its generic code text.
    if (errbuf[0] != '\0') message += std::string(": ") + errbuf;
    throw HttpError(kind_of(rc), message);
  }
  long status = 0;
  // The final answer's status, read once the transfer has succeeded.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

ExchangeObserver set_exchange_observer(ExchangeObserver observer) {
  // An empty function is stored as null, so notify_exchange skips it without calling.
  auto shared = observer ? std::make_shared<const ExchangeObserver>(std::move(observer)) : nullptr;
  std::lock_guard<std::mutex> lock(exchange_slot().mu);
  std::shared_ptr<const ExchangeObserver> previous =
      std::exchange(exchange_slot().observer, std::move(shared));
  // Returns the observer that was replaced, or an empty function if there was none.
  return previous ? *previous : ExchangeObserver();
}

std::string redact_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const std::size_t start = sep + 3;
  const auto end = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += authority.substr(at + 1);
  if (end != std::string_view::npos) out += url.substr(end);
  return out;
}

bool is_permitted_origin(std::string_view url) {
  const UrlParts parts = split_url(url);
  if (parts.host.empty()) return false;
  if (parts.scheme == "https") return true;
  if (parts.scheme != "http") return false;
  return parts.host == "localhost" || parts.host == "[::1]" || is_loopback_v4(parts.host);
}

}  // namespace base::http
