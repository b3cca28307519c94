// url_split.h
//
// The one URL split of the companions, with the semantics the stored texts have always had:
// leading C0 controls and blanks dropped, tabs and line breaks removed anywhere, an optional
// scheme (a letter, then letters, digits, "+", "-" or "."; lower-cased), then, after "//", the
// network location up to the first "/", "?" or "#", the path up to the first "?" or "#" (a ";"
// stays in the path), the query up to the first "#", and the fragment. The network location is
// kept exactly as written (case, user part, port). A network location with an unbalanced "[" or
// "]" cannot be split. Also the pairs of a query, each name and value decoded by
// base::text::form_unescape, keeping a key's first value and dropping pairs without "=" or with a
// blank value.
// Pure functions; never throw (apart from std::bad_alloc).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::url {

struct UrlParts {
  std::string scheme;  // lower-cased; empty when there is none
  std::string netloc;  // empty when the URL has no "//" part
  std::string path;
  std::string query;
  std::string fragment;
};

// None when the network location has an unbalanced "[" or "]".
std::optional<UrlParts> split(std::string_view url);

// The query's pairs, split on "&" only, decoded; each key once with its first value, in the
// order keys first appear. Pairs without "=" or with a blank value are dropped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// The first value of `key` in `query` (as parse_query gives it), or none.
std::optional<std::string> query_value(std::string_view query, std::string_view key);

}  // namespace base::url
