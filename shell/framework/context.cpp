/*
 * Parses and prints semantic versions, orders them by precedence, and checks a page's command
 * against the access policy. parse removes build metadata after the first "+", then the
 * pre-release after the first "-", and splits the rest into three numbers; text rebuilds that
 * shape. operator<=> compares the three numbers and then the pre-release identifiers through
 * compare_pre. allows is independent of versions.
 */
#include "shell/framework/context.h"

#include <charconv>
#include <tuple>

namespace fw {
namespace {

// "0" passes but "07" does not; from_chars must consume every character, so "1a", "-1" and values
// beyond unsigned fail.
std::optional<unsigned> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Accepts only letters, digits, "-" and "."; the text may not start or end with ".".
bool identifiers_ok(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return text.front() != '.' && text.back() != '.';
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // Build is split off first because it may itself hold "-": "1.0.0-rc.1+b-2" gives build "b-2"
  // and pre "rc.1".
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!identifiers_ok(v.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!identifiers_ok(v.pre)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = number(text.substr(0, first));
  auto minor = number(text.substr(first + 1, second - first - 1));
  auto patch = number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

namespace {

bool numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Semantic-version precedence of the pre-release parts: none ranks above any; identifiers
// compare numerically when both are numbers, numbers rank below names, and a longer list wins
// a tie. Build metadata has no say.
int compare_pre(std::string_view a, std::string_view b) {
  // A release outranks a pre-release: compare_pre("", "rc") is 1.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  while (true) {
    const auto da = a.find('.');
    const auto db = b.find('.');
    const std::string_view ia = a.substr(0, da);
    const std::string_view ib = b.substr(0, db);
    if (ia != ib) {
      const bool na = numeric(ia);
      const bool nb = numeric(ib);
      if (na && nb) {
        // Comparing length before characters orders digit strings without converting them: "10"
        // against "9" gives 1.
        if (ia.size() != ib.size()) return ia.size() < ib.size() ? -1 : 1;
        return ia < ib ? -1 : 1;
      }
      if (na != nb) return na ? -1 : 1;
      return ia < ib ? -1 : 1;
    }
    // Equal so far and one list ended: the shorter ranks lower, so "rc" against "rc.1" gives -1.
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return 0;
      return da == std::string_view::npos ? -1 : 1;
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

}  // namespace

// The three numbers compare lexicographically in order; build is never consulted.
std::weak_ordering SemVer::operator<=>(const SemVer& other) const {
  const auto core =
      std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
  if (core != 0) return core;
  const int pre_order = compare_pre(pre, other.pre);
  return pre_order < 0
             ? std::weak_ordering::less
             : (pre_order > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
}

bool AccessPolicy::allows(std::string_view window, std::string_view origin,
                          std::string_view command) const {
  // The origin must equal kAssetOrigin exactly.
  if (local_pages_only && origin != kAssetOrigin) return false;
  bool window_matches = false;
  // An empty windows list matches no window, so nothing is allowed; the command must also be in
  // allowed.
  for (const std::string& pattern : windows) {
    if (pattern == "*" || pattern == window) window_matches = true;
  }
  return window_matches && allowed.find(command) != allowed.end();
}

}  // namespace fw
