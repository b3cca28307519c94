// web_rules.h
//
// The redaction and extraction rules the web-framework integrations share: sensitive keys,
// kept cookies and headers, query parameters. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmetry/value.h"

namespace quillmetry::web {

inline constexpr std::string_view kRedacted = "***REDACTED***";

// The micro and asynchronous integrations' sensitive key fragments (case-insensitive substring).
bool is_sensitive_key(std::string_view key);

// The value of a form or body field: "***REDACTED***" for a sensitive key, else the value.
Value redact_field(std::string_view key, Value value);
// A mapping with every sensitive key's value redacted (one level, as a form).
Value redact_form(const std::vector<std::pair<std::string, std::string>>& fields);
Value redact_mapping(const Value& mapping);

// Cookies kept by name (first 10 characters and "..." when longer than 10, else whole); every
// other cookie "***". `kept` lists the names.
Value redact_cookies(std::string_view cookie_header, const std::vector<std::string_view>& kept);

// "a=1&b=2" -> its decoded pairs, in order.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
// The query text with every sensitive parameter's value replaced by "***REDACTED***".
std::string redact_query(std::string_view query);

// The status text of an HTTP status ("Not Found"; "" for a status it does not know).
std::string_view reason_phrase(int status);

}  // namespace quillmetry::web
