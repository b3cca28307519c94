/*
 * Implements the text helpers over a UTF-8 decoder. strip, split and drop_control_chars walk the
 * text code point by code point and return views or copies of the original bytes, so ill-formed
 * bytes pass through as they are. lower and upper repair the text, then take it through UTF-16 for
 * ICU's case mapping and back. The form encoder and decoder work byte by byte, with a UTF-8 repair
 * before encoding and after decoding, and both rounding helpers depend on the default rounding
 * mode, nearest with ties to even.
 */
#include "base/text.h"

#include <unicode/ustring.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.h"

namespace base::text {
namespace {

// A byte of the form 10xxxxxx, which only continues a multi-byte sequence and never starts one.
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
  // The ASCII and C0 members come first; every other member lies at or above U+0085, so smaller
  // values return early.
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
    // When the back-scan lands in a cut or bad sequence, the decoded code point either ends before
    // `end` or is U+FFFD, so stripping stops and those bytes stay.
    if (!space_between(text, start, end)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  // npos means no word is open; `here` keeps where the current code point began, because
  // utf8::next has already moved pos past it.
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const bool space = is_space(utf8::next(text, pos));
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, here - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = here;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

namespace {

using CaseMapper = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Maps `text` with one of ICU's full case mappings in the root locale; ASCII text takes the
// short way. The result is valid UTF-8 whatever `text` holds.
std::string map_case(std::string_view text, CaseMapper mapper, bool to_lower) {
  bool ascii = true;
  // A single byte at 0x80 or above sends the whole text through ICU; pure ASCII is mapped letter
  // by letter on a plain copy.
  for (char c : text) ascii = ascii && static_cast<std::uint8_t>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (to_lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (!to_lower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }

  // Every ICU step below works on this repaired copy, and each failure returns the copy unmapped,
  // so the result stays valid UTF-8 even when ICU fails.
  const std::string valid = utf8::repair(text);
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // Preflight: with no buffer ICU stores the needed UTF-16 length in `units` and reports
  // U_BUFFER_OVERFLOW_ERROR, which is expected here and not a failure.
  u_strFromUTF8(nullptr, 0, &units, valid.data(), static_cast<int32_t>(valid.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return valid;
  // The buffer holds exactly `units` with no room for a terminator; ICU then sets only a
  // not-terminated warning, which U_FAILURE does not count.
  std::u16string source(static_cast<std::size_t>(units), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(source.data(), units, nullptr, valid.data(), static_cast<int32_t>(valid.size()),
                &status);
  if (U_FAILURE(status)) return valid;

  // Case mapping may lengthen the text (U+0130 lower-cases to two code points, U+00DF
  // upper-cases to "SS"): ask for the size first.
  status = U_ZERO_ERROR;
  const int32_t mapped_units = mapper(nullptr, 0, source.data(), units, "", &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return valid;
  std::u16string mapped(static_cast<std::size_t>(mapped_units), u'\0');
  status = U_ZERO_ERROR;
  mapper(mapped.data(), mapped_units, source.data(), units, "", &status);
  if (U_FAILURE(status)) return valid;

  status = U_ZERO_ERROR;
  int32_t bytes = 0;
  u_strToUTF8(nullptr, 0, &bytes, mapped.data(), mapped_units, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return valid;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), bytes, nullptr, mapped.data(), mapped_units, &status);
  if (U_FAILURE(status)) return valid;
  return out;
}

}  // namespace

std::string lower(std::string_view text) { return map_case(text, u_strToLower, true); }

std::string upper(std::string_view text) { return map_case(text, u_strToUpper, false); }

std::string applescript_string_literal(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (char c : value) {
    // Example: the bytes a, quote, b become quote, a, backslash, quote, b, quote, so the value
    // cannot close the literal early.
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
  // The buffer fits any finite double in %.1f, whose integer part has at most 309 digits. Example:
  // 0.15 is stored as 0.1499999…, so it prints 0.1; 0.25 is an exact tie and prints 0.2.
  std::snprintf(text, sizeof text, "%.1f", value);
  return std::strtod(text, nullptr);
}

std::int64_t round_to_integer(double value) {
  return static_cast<std::int64_t>(std::nearbyint(value));  // default mode: ties to even
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // An empty repair marks valid input, which is then encoded straight from `text` without a copy.
  const std::string repaired = utf8::is_valid(text) ? std::string() : utf8::repair(text);
  const std::string_view bytes = repaired.empty() ? text : std::string_view(repaired);
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '*' || c == '-' || c == '.' || c == '_';
    if (kept) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // Example: byte 0xC3 gives 0xC3 >> 4 = 12, hex C, and 0xC3 & 0x0F = 3, so the output is %C3.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_urlencode(name);
    out.push_back('=');
    out += form_urlencode(value);
  }
  return out;
}

}  // namespace base::text

namespace base::text {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string form_unescape(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // Reached only when both following characters exist and are hex; "%41" gives 4 * 16 + 1 =
      // 65, an A, and i then skips the two digits.
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Decoded escapes can form bytes that are not UTF-8, such as %ff, which the repair turns into
  // U+FFFD.
  return utf8::repair(bytes);
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // The <= lets the piece after the last & be read; start = end + 1 then passes the size and ends
  // the loop. Example: "a=1&&b" gives "a=1", an empty piece that is skipped, and "b" with an empty
  // value.
  while (start <= input.size()) {
    std::size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view piece = input.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs.emplace_back(form_unescape(name), form_unescape(value));
    }
    start = end + 1;
  }
  return pairs;
}

std::optional<std::string> form_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [key, value] : pairs) {
    // No early return: later matches overwrite earlier ones, so the last occurrence wins.
    if (key == name) found = value;
  }
  return found;
}

std::string drop_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t code_point = utf8::next(text, pos);
    if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) continue;
    // The original bytes are copied rather than re-encoded from the decoded value, so kept text
    // and ill-formed bytes stay byte for byte.
    out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace base::text
