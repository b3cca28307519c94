/*
 * Helpers that web integrations use to redact request data before recording it. Sensitive keys are
 * found by a case-insensitive substring test against kSensitive. redact_field, redact_form,
 * redact_mapping and redact_query all build on that test. decode turns percent-encoded query text
 * into UTF-8, both for parse_query and for checking keys.
 */
#include "quillmetry/integrations/web_rules.h"

#include <array>
#include <cctype>

#include "base/text.h"
#include "base/utf8.h"

namespace quillmetry::web {
namespace {

// These are substring fragments, so "apikey" and "monkey" both match "key".
constexpr std::array<std::string_view, 7> kSensitive = {"password", "passwd", "secret", "token",
                                                        "key",      "api",    "credit"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" becomes a space and a valid %XY becomes its byte. A malformed escape such as "%G1" or a
// trailing "%2" is kept as written. The bytes are repaired to UTF-8 because decoded escapes need
// not form valid text.
std::string decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return base::utf8::repair(out);
}

}  // namespace

bool is_sensitive_key(std::string_view key) {
  const std::string lower = base::text::lower(key);
  for (std::string_view f : kSensitive) {
    if (lower.find(f) != std::string::npos) return true;
  }
  return false;
}

Value redact_field(std::string_view key, Value value) {
  return is_sensitive_key(key) ? Value(std::string(kRedacted)) : std::move(value);
}

Value redact_form(const std::vector<std::pair<std::string, std::string>>& fields) {
  Value out{Map{}};
  for (const auto& [k, v] : fields) out.set(k, redact_field(k, Value(v)));
  return out;
}

Value redact_mapping(const Value& mapping) {
  // A non-map is returned unchanged, and entries with non-string keys are dropped from the copy.
  // Only the top level is checked.
  if (!mapping.is<Map>()) return mapping;
  Value out{Map{}};
  for (const auto& [k, v] : mapping.as<Map>().entries) {
    if (k.is<std::string>()) {
      out.set(k.as<std::string>(), redact_field(k.as<std::string>(), v));
    }
  }
  return out;
}

Value redact_cookies(std::string_view header, const std::vector<std::string_view>& kept) {
  Value out{Map{}};
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view pair = base::text::strip(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    const auto eq = pair.find('=');
    // Pieces that are empty or lack "=" are skipped, so "a; b=1" yields only b.
    if (pair.empty() || eq == std::string_view::npos) continue;
    const std::string name(base::text::strip(pair.substr(0, eq)));
    const std::string value(base::text::strip(pair.substr(eq + 1)));
    bool keep = false;
    // Names are kept only by exact, case-sensitive match. Every other cookie shows "***", not
    // kRedacted.
    for (std::string_view k : kept) keep = keep || k == name;
    if (!keep) {
      out.set(name, "***");
    } else if (base::utf8::length(value) > 10) {
      out.set(name, base::utf8::cut(value, 10) + "...");
    } else {
      out.set(name, value);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs from "a=1&&b=2" are skipped, and a pair without "=" gets an empty value.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    out.emplace_back(decode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
  }
  return out;
}

std::string redact_query(std::string_view query) {
  std::string out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (!out.empty()) out += '&';
    const auto eq = pair.find('=');
    // Only the key is decoded, and only for the test, so an encoded name like "pass%77ord" is
    // still caught. The output keeps the original encoding.
    if (eq != std::string_view::npos && is_sensitive_key(decode(pair.substr(0, eq)))) {
      out += std::string(pair.substr(0, eq)) + "=" + std::string(kRedacted);
    } else {
      // Non-sensitive pairs, and pairs without "=", are copied unchanged.
      out += pair;
    }
  }
  return out;
}

// Covers only the listed statuses; any other, such as 418, gives the empty string.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace quillmetry::web
