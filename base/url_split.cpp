/*
 * Splits a stored URL text into scheme, network location, path, query and fragment by plain
 * searches on a cleaned copy, with no check beyond bracket balance, and decodes query pairs.
 * split() cleans the input, then peels off the scheme, the "//" part, the fragment and the query
 * in that order, and what is left is the path. parse_query() and query_value() work on the query
 * string that split() yields.
 */
#include "base/url_split.h"

#include "base/text.h"

namespace base::url {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<UrlParts> split(std::string_view url) {
  std::size_t begin = 0;
  while (begin < url.size() && static_cast<unsigned char>(url[begin]) <= ' ') ++begin;
  // Only leading bytes up to the space are dropped, so trailing blanks stay in the text. Tabs, CR
  // and LF are removed anywhere, so "ex\tample" joins to "example".
  std::string text;
  text.reserve(url.size() - begin);
  for (std::size_t i = begin; i < url.size(); ++i) {
    if (url[i] != '\t' && url[i] != '\r' && url[i] != '\n') text.push_back(url[i]);
  }

  UrlParts parts;
  std::string_view rest = text;
  const std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0])) {
    bool scheme = true;
    for (std::size_t i = 0; i < colon && scheme; ++i) scheme = is_scheme_char(rest[i]);
    if (scheme) {
      for (std::size_t i = 0; i < colon; ++i) {
        const char c = rest[i];
        parts.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      }
      rest.remove_prefix(colon + 1);
    }
  }
  // This is checked even when there was no scheme, so "//host/p" still yields the netloc "host".
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    const std::string_view netloc = rest.substr(0, end);
    // Only whether each bracket occurs is compared, not how many there are or in what order.
    const bool open = netloc.find('[') != std::string_view::npos;
    const bool close = netloc.find(']') != std::string_view::npos;
    if (open != close) return std::nullopt;
    parts.netloc = std::string(netloc);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The fragment is cut first, so a "?" after "#" stays in the fragment: "#f?x" gives the fragment
  // "f?x" and no query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  parts.path = std::string(rest);
  return parts;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const std::size_t equals = item.find('=');
    // A pair needs "=" and at least one value byte. The key may be empty, so "=x" gives the key
    // "", while "a=" and "b" are dropped.
    if (equals != std::string_view::npos && equals + 1 < item.size()) {
      std::string key = text::form_unescape(item.substr(0, equals));
      bool seen = false;
      // Duplicates are judged on decoded keys. Each new pair is compared with every pair already
      // kept.
      for (const auto& pair : pairs) seen = seen || pair.first == key;
      if (!seen) pairs.emplace_back(std::move(key), text::form_unescape(item.substr(equals + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  // Because parse_query drops blank values first, "v=&v=real" answers "real".
  for (auto& [name, value] : parse_query(query)) {
    if (name == key) return std::move(value);
  }
  return std::nullopt;
}

}  // namespace base::url
