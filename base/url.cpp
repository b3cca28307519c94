/*
 * Parses URL text into a Url record in one forward pass, using the URL standard's percent-encode
 * sets. The input is trimmed and cleaned first, then the scheme is read. After that comes one of
 * three forms: an authority (userinfo, host, port) followed by a hierarchical path, a hierarchical
 * path alone, or an opaque path. The query and fragment follow, each encoded with its own set.
 * Input the parser rejects gives nullopt. href rebuilds the text from the parts; log_form leaves
 * out userinfo, query and fragment.
 */
#include "base/url.h"

#include <array>
#include <vector>

#include "base/utf8.h"

namespace base::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

enum class Set { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// Whether the byte `c` (a UTF-8 unit) is percent-encoded in `set`. Each set holds the ones
// before it, as the standard builds them.
bool in_set(unsigned char c, Set set) {
  // Every byte outside printable ASCII is encoded in every set. This includes each byte of a
  // multibyte UTF-8 character.
  if (c < 0x20 || c > 0x7E) return true;
  if (set == Set::kC0) return false;
  if (set == Set::kFragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == Set::kQuery) return query;
  if (set == Set::kSpecialQuery) return query || c == '\'';
  const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == Set::kPath) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '|';
}

void encode_into(std::string& out, std::string_view text, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out.push_back('%');
      // The high nibble comes first and the hex is uppercase: a space, 0x20, becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
}

bool forbidden_host(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain(char c) {
  const auto u = static_cast<unsigned char>(c);
  // A domain also rejects the control bytes, "%" and DEL, on top of every host-forbidden
  // character.
  return forbidden_host(c) || u < 0x20 || c == '%' || u == 0x7F;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  // The longest dot form, "%2e%2e", has six bytes, so other lengths are rejected before the
  // lowercased copy is made.
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (char c : s) l.push_back(lower(c));
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::optional<std::string> parse_host(std::string_view text, bool special) {
  if (!text.empty() && text.front() == '[') {
    // Inside the brackets only the characters are checked, allowing hex digits, ":" and "."; they
    // are lowercased and the address is kept as text.
    if (text.size() < 3 || text.back() != ']') return std::nullopt;
    std::string out = "[";
    for (char c : text.substr(1, text.size() - 2)) {
      if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
      out.push_back(lower(c));
    }
    out.push_back(']');
    return out;
  }
  // A non-special host rejects forbidden characters and encodes only the C0 set. An empty text
  // gives an empty host.
  if (!special) {
    for (char c : text) {
      if (forbidden_host(c)) return std::nullopt;
    }
    std::string out;
    encode_into(out, text, Set::kC0);
    return out;
  }
  // A special host must not be empty. It rejects non-ASCII bytes rather than converting them, and
  // is lowercased.
  if (text.empty()) return std::nullopt;
  std::string out;
  for (char c : text) {
    if (forbidden_domain(c) || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    out.push_back(lower(c));
  }
  return out;
}

// The path after the authority (or after the scheme when there is none), up to "?" or "#",
// into its segments with the dot segments resolved.
std::string parse_path(std::string_view text, bool special) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // A path that does not begin with a slash still starts a segment of its own.
  if (!text.empty() && (text[0] == '/' || (special && text[0] == '\\'))) start = 1;
  while (true) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '/' && !(special && text[end] == '\\')) ++end;
    const std::string_view seg = text.substr(start, end - start);
    const bool last = end >= text.size();
    if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty final segment, so "/a/.." becomes "/" and keeps
      // the trailing slash.
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      encode_into(encoded, seg, Set::kPath);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const std::string& s : segments) {
    out.push_back('/');
    out += s;
  }
  return out;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool Url::special() const { return is_special_scheme(scheme); }

std::optional<Url> parse(std::string_view raw) {
  // Trim C0 controls and spaces at both ends, drop tabs and newlines anywhere.
  std::size_t b = 0;
  std::size_t e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string input;
  // After the trim, tabs, CR and LF are removed anywhere in the text, even inside a host or a
  // query.
  for (char c : utf8::repair(raw.substr(b, e - b))) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  const std::string_view in(input);

  Url url;
  std::size_t pos = 0;
  // The scheme must begin with a letter, continues with letters, digits, "+", "-" or ".", and is
  // lowercased. parse takes no base URL, so input without a scheme is rejected.
  if (in.empty() || !is_alpha(in[0])) return std::nullopt;
  while (pos < in.size() && (is_alpha(in[pos]) || is_digit(in[pos]) || in[pos] == '+' ||
                             in[pos] == '-' || in[pos] == '.')) {
    url.scheme.push_back(lower(in[pos]));
    ++pos;
  }
  if (pos >= in.size() || in[pos] != ':') return std::nullopt;
  ++pos;
  const bool special = url.special();
  auto slash = [&](std::size_t i) {
    return i < in.size() && (in[i] == '/' || (special && in[i] == '\\'));
  };

  // Where the path ends: the first "?" or "#".
  std::size_t rest_end = in.find_first_of("?#", pos);
  if (rest_end == std::string_view::npos) rest_end = in.size();

  // Special schemes other than file always have an authority: "http:h", "http:/h" and "http:\\\\h"
  // all skip every slash and read "h" as the host. The file scheme and non-special schemes need
  // two leading slashes.
  const bool authority = special ? (url.scheme != "file" || (slash(pos) && slash(pos + 1)))
                                 : (slash(pos) && slash(pos + 1));
  if (authority) {
    if (special && url.scheme != "file") {
      while (slash(pos)) ++pos;
    } else {
      pos += 2;
    }
    std::size_t auth_end = pos;
    while (auth_end < in.size() && !slash(auth_end) && in[auth_end] != '?' && in[auth_end] != '#') {
      ++auth_end;
    }
    std::string_view auth = in.substr(pos, auth_end - pos);
    // The last "@" splits userinfo from host, so an earlier "@" stays in the userinfo and is
    // encoded. Example: "a@b@host" gives username "a%40b" and host "host".
    const std::size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view info = auth.substr(0, at);
      const std::size_t colon = info.find(':');
      encode_into(url.username, info.substr(0, colon), Set::kUserinfo);
      if (colon != std::string_view::npos) {
        encode_into(url.password, info.substr(colon + 1), Set::kUserinfo);
      }
      auth = auth.substr(at + 1);
    }
    // The port's colon is the last one outside brackets.
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    // Example: for "[::1]:8080" the colons inside the brackets are passed over and the port's
    // colon is found at index 5.
    for (std::size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[') in_brackets = true;
      if (auth[i] == ']') in_brackets = false;
      if (auth[i] == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    const std::string_view host_text = auth.substr(0, colon);
    if (url.scheme == "file" && (host_text.empty() || host_text == "localhost")) {
      if (colon != std::string_view::npos) return std::nullopt;
      url.host = "";
    } else {
      if (host_text.empty() && (special || colon != std::string_view::npos ||
                                !url.username.empty() || !url.password.empty())) {
        return std::nullopt;
      }
      auto host = parse_host(host_text, special);
      if (!host) return std::nullopt;
      // A file URL's host that is "localhost" once lowercased ("LOCALHOST") is none.
      if (url.scheme == "file" && *host == "localhost") {
        if (colon != std::string_view::npos) return std::nullopt;
        host->clear();
      }
      url.host = std::move(*host);
    }
    if (colon != std::string_view::npos) {
      const std::string_view port_text = auth.substr(colon + 1);
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return std::nullopt;
        // The check after each digit stops before the value can grow past 65535 * 10 + 9, so
        // "65536" is rejected and the uint32 never overflows.
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return std::nullopt;
      }
      if (!port_text.empty() && default_port(url.scheme) != port) {
        url.port = static_cast<std::uint16_t>(port);
      }
    }
    pos = auth_end;
    const std::string_view path = in.substr(pos, rest_end - pos);
    // A special URL's path always begins with "/", even when the input path is empty. A
    // non-special URL with an authority and no path keeps an empty path.
    url.path = (special || !path.empty()) ? parse_path(path, special) : "";
  } else if (special || slash(pos)) {
    url.path = parse_path(in.substr(pos, rest_end - pos), special);
  } else {
    // An opaque path is encoded with the C0 set only, so "mailto:a b" keeps the space as it is.
    url.opaque_path = true;
    encode_into(url.path, in.substr(pos, rest_end - pos), Set::kC0);
  }

  pos = rest_end;
  if (pos < in.size() && in[pos] == '?') {
    std::size_t end = in.find('#', pos);
    if (end == std::string_view::npos) end = in.size();
    url.query.emplace();
    encode_into(*url.query, in.substr(pos + 1, end - pos - 1),
                special ? Set::kSpecialQuery : Set::kQuery);
    pos = end;
  }
  if (pos < in.size() && in[pos] == '#') {
    url.fragment.emplace();
    encode_into(*url.fragment, in.substr(pos + 1), Set::kFragment);
  }
  return url;
}

namespace {

std::string scheme_host_path(const Url& url, bool with_userinfo) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (with_userinfo && (!url.username.empty() || !url.password.empty())) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  } else if (!url.opaque_path && url.path.size() > 1 && url.path[0] == '/' && url.path[1] == '/') {
    // Without this, the path's empty first segment would read as an authority.
    out += "/.";
  }
  out += url.path;
  return out;
}

}  // namespace

std::string Url::href() const {
  std::string out = scheme_host_path(*this, true);
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::log_form() const { return scheme_host_path(*this, false); }

std::string log_form(std::string_view text) {
  if (auto url = parse(text)) return url->log_form();
  // Text that does not parse is cut at the first "?" or "#", so this fallback also drops any query
  // and fragment.
  return std::string(text.substr(0, text.find_first_of("?#")));
}

}  // namespace base::url
