#include "base/text.h"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.h"

namespace base::text {
namespace {

bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

// The white-space code point that starts at `pos` and ends exactly at `end`, if any.
bool space_between(std::string_view text, std::size_t pos, std::size_t end) {
  if (pos >= end) return false;
  std::size_t next = pos;
  const char32_t cp = utf8::next(text, next);
  // A repaired ill-formed subpart also decodes as U+FFFD, which is no space, so bad bytes stay.
  return next == end && is_space(cp);
}

}  // namespace

bool is_space(char32_t c) {
  if (c == U' ' || (c >= U'\t' && c <= U'\r') || (c >= 0x1C && c <= 0x1F)) return true;
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view strip(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_space(utf8::next(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The last code point starts at the nearest lead byte at most four bytes back.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(text[start])) --start;
    if (!space_between(text, start, end)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string applescript_string_literal(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

double round_one_decimal(double value) {
  if (!std::isfinite(value)) return value;
  // printf rounds the exact binary value in the current rounding mode (to nearest, ties to
  // even); reading the text back gives the nearest double to that decimal.
  char text[400];
  std::snprintf(text, sizeof text, "%.1f", value);
  return std::strtod(text, nullptr);
}

std::int64_t round_to_integer(double value) {
  return static_cast<std::int64_t>(std::nearbyint(value));  // default mode: ties to even
}

}  // namespace base::text
