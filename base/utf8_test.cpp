/*
 * Tests repair(), is_valid() and length() on well-formed, truncated, overlong, surrogate and
 * out-of-range input, tests cut() on code-point boundaries, and checks append() against known
 * encodings with a round trip through next().
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace base::utf8 {
namespace {

const std::string kFffd = "\xef\xbf\xbd";

TEST(Utf8Repair, MaximalSubpartsBecomeOneReplacementEach) {
  struct Case {
    std::string text;
    std::string repaired;
    std::size_t length;
  };
  // Each case gives the input, its repaired form and its code-point count.
  const Case cases[] = {
      {"", "", 0},
      {"plain", "plain", 5},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", 8},
      {"\xef\xbf\xbd", kFffd, 1},  // a real U+FFFD
      {"\xe2\x82"
       "A",
       kFffd + "A", 2},  // truncated 3-byte
      {"\xf0\x9f\x98"
       "A",
       kFffd + "A", 2},                                        // truncated 4-byte
      {"\xf0\x9f\x98", kFffd, 1},                              // truncated at the end
      {"\x80\xbf", kFffd + kFffd, 2},                          // lone continuations
      {"\xc0\xaf", kFffd + kFffd, 2},                          // overlong "/"
      {"\xe0\x80\xaf", kFffd + kFffd + kFffd, 3},              // overlong, 3 bytes
      {"\xed\xa0\x80", kFffd + kFffd + kFffd, 3},              // surrogate U+D800
      {"\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd, 4},  // above U+10FFFF
      {"\xf5\xff", kFffd + kFffd, 2},
      // The worked example of the Unicode standard (maximal subparts).
      {"a\xf1\x80\x80\xe1\x80\xc2"
       "b\x80"
       "c\x80\xbf"
       "d",
       "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d", 10},
  };
  // In the Unicode worked example, F1 80 80 stops at E1, E1 80 stops at C2, and C2 stops at "b",
  // giving three U+FFFD before "b". Then 80 and 80 BF are lone continuations, for 10 code points
  // in all.
  for (const auto& c : cases) {
    EXPECT_EQ(repair(c.text), c.repaired) << "text " << c.text;
    // A text counts as valid exactly when repair leaves it unchanged. The repaired text must have
    // the same length, since each subpart and its U+FFFD count one each.
    EXPECT_EQ(is_valid(c.text), c.text == c.repaired) << "text " << c.text;
    EXPECT_EQ(length(c.text), c.length) << "text " << c.text;
    EXPECT_EQ(length(c.repaired), c.length) << "text " << c.text;
  }
}

TEST(Utf8Cut, KeepsWholeCodePoints) {
  const std::string text =
      "a\xc3\xa9\xf0\x9f\x98\x80"
      "b";
  struct Case {
    std::size_t max;
    std::string cut;
  };
  const Case cases[] = {
      {0, ""}, {1, "a"}, {2, "a\xc3\xa9"}, {3, "a\xc3\xa9\xf0\x9f\x98\x80"}, {4, text}, {100, text},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut(text, c.max), c.cut) << "max " << c.max;
  }
  // E2 82 is a single maximal subpart, so a cut at one code point keeps both bytes and stops
  // before "A".
  EXPECT_EQ(cut("\xe2\x82"
                "AB",
                1),
            "\xe2\x82");  // an ill-formed subpart counts as one
  EXPECT_EQ(cut("\xe2\x82"
                "AB",
                2),
            "\xe2\x82"
            "A");
}

TEST(Utf8Append, EncodesAndReplacesWhatIsNotAScalarValue) {
  struct Case {
    char32_t cp;
    std::string bytes;
  };
  const Case cases[] = {
      {U'A', "A"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, kFffd},
      {0xDFFF, kFffd},
      {0x110000, kFffd},
  };
  for (const auto& c : cases) {
    // The leading "x" makes the encoding start at offset 1, so next() reads from pos 1 and must
    // end at the end of the string.
    std::string out = "x";
    append(out, c.cp);
    EXPECT_EQ(out, "x" + c.bytes) << "code point " << static_cast<unsigned>(c.cp);
    // Replaced values skip the round trip, since next() would give U+FFFD rather than the code
    // point passed in.
    if (c.bytes != kFffd) {
      std::size_t pos = 1;
      EXPECT_EQ(next(out, pos), c.cp);
      EXPECT_EQ(pos, out.size());
    }
  }
}

}  // namespace
}  // namespace base::utf8
