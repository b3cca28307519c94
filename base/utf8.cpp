/*
 * Validates, repairs, counts, cuts and encodes UTF-8 around one classifier, sequence_length(). It
 * gives either the length of a well-formed sequence or the length of the maximal ill-formed
 * subpart to replace. is_valid(), repair() and length() skip ASCII runs in bulk and handle only
 * non-ASCII bytes one sequence at a time. next() decodes one code point, and length() and cut()
 * step with next(), so every function counts an ill-formed subpart as one unit. append() is the
 * encoder, and repair() uses it to write U+FFFD.
 */
#include "base/utf8.h"

#include <cstdint>

namespace base::utf8 {

namespace {

// The length of the well-formed sequence starting at `pos`, or 0 when it is ill-formed; then
// `subpart` receives the length of the maximal ill-formed subpart (at least 1).
std::size_t sequence_length(std::string_view text, std::size_t pos, std::size_t& subpart) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  std::size_t need = 0;
  // The allowed range of the second byte narrows for E0, ED, F0 and F4; that is where
  // overlongs, surrogates and values above U+10FFFF are ruled out.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (lead < 0x80) return 1;
  // Lone continuations 80..BF, the overlong leads C0 and C1, and F5..FF fall to the else branch as
  // one-byte subparts.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    subpart = 1;
    return 0;
  }
  std::size_t i = 1;
  // The loop stops at the end of the text or at the first out-of-range byte, and i then counts the
  // lead plus the continuations checked so far. For E2 82 41 it stops at i = 2, so E2 82 becomes
  // one U+FFFD and 41 is read next. For ED A0 80, A0 is above hi = 9F at i = 1, so each of the
  // three bytes is its own subpart.
  for (; i <= need; ++i) {
    if (pos + i >= text.size()) break;
    const std::uint8_t b = byte(pos + i);
    const std::uint8_t min = i == 1 ? lo : 0x80;
    const std::uint8_t max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) break;
  }
  if (i > need) return need + 1;
  subpart = i;
  return 0;
}

// Skips bytes 0x00..0x7F in bulk: most text we see is ASCII.
std::size_t ascii_run_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && static_cast<std::uint8_t>(text[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

bool is_valid(std::string_view text) {
  std::size_t pos = 0;
  while ((pos = ascii_run_end(text, pos)) < text.size()) {
    std::size_t subpart = 0;
    const std::size_t n = sequence_length(text, pos, subpart);
    // is_valid() answers false at the first ill-formed sequence and ignores the subpart length.
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string repair(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t run_end = ascii_run_end(text, pos);
    out.append(text.substr(pos, run_end - pos));
    pos = run_end;
    if (pos >= text.size()) break;
    std::size_t subpart = 0;
    const std::size_t n = sequence_length(text, pos, subpart);
    if (n == 0) {
      // Advancing by the whole subpart rather than one byte is what makes a truncated sequence a
      // single U+FFFD.
      append(out, kReplacement);
      pos += subpart;
    } else {
      out.append(text.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

char32_t next(std::string_view text, std::size_t& pos) {
  std::size_t subpart = 0;
  const std::size_t n = sequence_length(text, pos, subpart);
  if (n == 0) {
    pos += subpart;
    return kReplacement;
  }
  const auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<std::uint8_t>(text[pos + i]));
  };
  char32_t cp = 0;
  // The lead's marker bits and each continuation's top two bits are masked off, and the rest are
  // shifted together. For C3 A9: ((0xC3 & 0x1F) << 6) | (0xA9 & 0x3F) = 0xC0 | 0x29 = 0xE9.
  switch (n) {
    case 1:
      cp = byte(0);
      break;
    case 2:
      cp = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
      break;
    case 3:
      cp = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
      break;
    default:
      cp = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
           (byte(3) & 0x3F);
      break;
  }
  pos += n;
  return cp;
}

std::size_t length(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t run_end = ascii_run_end(text, pos);
    count += run_end - pos;
    pos = run_end;
    if (pos >= text.size()) break;
    // Each next() call moves past one well-formed sequence or one ill-formed subpart, so each
    // counts one.
    next(text, pos);
    ++count;
  }
  return count;
}

std::string cut(std::string_view text, std::size_t max_code_points) {
  std::size_t pos = 0;
  // Bytes are copied unchanged up to pos, so ill-formed subparts stay raw rather than being
  // replaced, and a well-formed sequence is never split. A maximum of 0 gives "".
  for (std::size_t i = 0; i < max_code_points && pos < text.size(); ++i) next(text, pos);
  return std::string(text.substr(0, pos));
}

void append(std::string& out, char32_t cp) {
  // Replacing first keeps the output well-formed. A surrogate would encode as ED A0..BF, which
  // sequence_length rejects, and a value above U+10FFFF would need a lead byte above F4.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For 0xE9: 0xC0 | (0xE9 >> 6) = C3, and 0x80 | 0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace base::utf8
