#include "corvane/receiver/http_request.h"

#include <array>
#include <string>

namespace corvane::http {
namespace {

constexpr char kEventPath[] = "/event";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

bool is_token_char(char c) {
  if (is_digit(c) || is_alpha(c)) return true;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return kExtra.find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Visible ASCII and any byte of a multi-byte sequence; no blanks or controls.
bool is_target(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  return true;
}

bool is_field_value(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool parse_request_line(std::string_view line, RequestHead& head) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!is_token(method) || !is_target(target)) return false;
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || !is_digit(version[7])) {
    return false;
  }
  head.method = method;
  head.target = target;
  head.version = version;
  return true;
}

bool parse_header_line(std::string_view line, RequestHead& head) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  // A blank before the colon or at the start of the line (an obsolete folded continuation) makes
  // the name a non-token, so both are refused here.
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim_blanks(line.substr(colon + 1));
  if (!is_token(name) || !is_field_value(value)) return false;
  head.headers.push_back(Header{std::string(name), std::string(value)});
  return true;
}

HeadResult malformed(std::string error) {
  HeadResult result;
  result.state = HeadState::kMalformed;
  result.error = std::move(error);
  return result;
}

}  // namespace

std::size_t RequestHead::count(std::string_view name) const {
  std::size_t n = 0;
  for (const Header& h : headers) {
    if (iequals(h.name, name)) ++n;
  }
  return n;
}

const std::string* RequestHead::find(std::string_view name) const {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

HeadResult parse_request_head(std::string_view data) {
  HeadResult result;
  std::size_t pos = 0;
  bool request_line = true;
  for (;;) {
    const std::size_t end = data.find('\n', pos);
    if (end == std::string_view::npos) {
      // The line still arriving may be at its bound plus the CR of its CRLF, not more.
      if (data.size() - pos > kMaxLineBytes + 1) {
        return malformed(request_line ? "request line too long" : "header line too long");
      }
      return HeadResult{};
    }
    std::string_view line = data.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineBytes) {
      return malformed(request_line ? "request line too long" : "header line too long");
    }
    pos = end + 1;
    if (request_line) {
      if (!parse_request_line(line, result.head)) return malformed("malformed request line");
      request_line = false;
      continue;
    }
    if (line.empty()) {
      result.state = HeadState::kComplete;
      result.head_bytes = pos;
      return result;
    }
    if (result.head.headers.size() == kMaxHeaders) return malformed("too many header lines");
    if (!parse_header_line(line, result.head)) return malformed("malformed header line");
  }
}

std::optional<std::size_t> parse_content_length(std::string_view value, std::size_t max) {
  if (value.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : value) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    // n * 10 + digit > max, without overflow; a digit above a small max would wrap max - digit.
    if (digit > max || n > (max - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

bool is_extension_origin(std::string_view origin) {
  static constexpr std::array<std::string_view, 3> kSchemes = {
      "chrome-extension://", "moz-extension://", "safari-web-extension://"};
  for (std::string_view scheme : kSchemes) {
    if (!istarts_with(origin, scheme)) continue;
    const std::string_view host = origin.substr(scheme.size());
    if (host.empty()) return false;
    for (char c : host) {
      if (!is_digit(c) && !is_alpha(c) && c != '-' && c != '.' && c != '_') return false;
    }
    return true;
  }
  return false;
}

bool is_loopback_host(std::string_view host, int port) {
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = host.substr(0, colon);
  if (host.substr(colon + 1) != std::to_string(port)) return false;
  return name == "127.0.0.1" || iequals(name, "localhost");
}

Admission admit_request(const RequestHead& head, int port) {
  const auto bad = [](std::string reason) {
    return Admission{Route::kBadRequest, 0, std::move(reason)};
  };
  // Two differing copies of these would let the checks below read one and a peer mean the other.
  for (const char* name : {"Host", "Origin", "Content-Length"}) {
    if (head.count(name) > 1) return bad(std::string("more than one ") + name + " header");
  }
  if (const std::string* host = head.find("Host"); host && !is_loopback_host(*host, port)) {
    return Admission{Route::kForbidden, 0, "Host is not the receiver's loopback address"};
  }
  if (const std::string* origin = head.find("Origin"); origin && !is_extension_origin(*origin)) {
    return Admission{Route::kForbidden, 0, "Origin is not a browser extension"};
  }
  if (head.method == "OPTIONS") return Admission{Route::kPreflight, 0, {}};
  if (head.method != "POST") return Admission{Route::kNotImplemented, 0, {}};
  if (head.target != kEventPath) return Admission{Route::kNotFound, 0, {}};

  const std::string* length = head.find("Content-Length");
  if (length == nullptr) return bad("missing Content-Length");
  if (length->empty() || length->find_first_not_of("0123456789") != std::string::npos) {
    return bad("invalid Content-Length");
  }
  const std::optional<std::size_t> n = parse_content_length(*length);
  if (!n) return bad("body larger than " + std::to_string(kMaxBodyBytes) + " bytes");
  return Admission{Route::kEvent, *n, {}};
}

}  // namespace corvane::http
