// url.h
//
// The one URL parser of the project: the part of the WHATWG URL standard that links and origins
// need, without a base URL. What it does as the standard does: leading and trailing C0 controls
// and spaces are stripped and tabs and newlines removed; the scheme is lower-cased; schemes
// other than the special ones (http, https, ws, wss, ftp, file) get an opaque host (forbidden
// host code points refuse the URL; case kept) or, without "//", a path or an opaque path; dot
// segments are resolved; port numbers are checked and the special default ports dropped; path,
// query, fragment and user-info are percent-encoded with their sets. What it leaves out: hosts
// of special schemes are ASCII only (no IDNA: a non-ASCII or percent-encoded one refuses the
// URL), IPv4 hosts are kept as written, IPv6 hosts only checked for their characters, and the
// "file" scheme knows no drive letters. Text that is not UTF-8 is repaired to U+FFFD first.
// Thread safety: pure functions. Failure: parse() answers nullopt, never throws (apart from
// std::bad_alloc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::url {

struct Url {
  std::string scheme;  // lower-case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // nullopt: no authority; "" is an empty host
  std::optional<std::uint16_t> port;
  bool opaque_path = false;             // "corvane:auth": the path is one opaque text, not segments
  std::string path;                     // serialised: "/a/b", "" or the opaque text
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  // The serialised URL.
  std::string href() const;
  // What may be logged: scheme, host, port and path; never user-info, query or fragment (the
  // application's own links carry the device's key in the query).
  std::string log_form() const;
};

bool is_special_scheme(std::string_view scheme);

std::optional<Url> parse(std::string_view input);

// The log form of `text` when it parses as a URL; otherwise `text` cut before its first "?" or
// "#", so that even a malformed link never shows its query.
std::string log_form(std::string_view text);

}  // namespace base::url
