/*
 * Table-driven checks of the text helpers: each case feeds literal bytes, some not UTF-8, and
 * compares the exact output, pinning down white space, case mapping, form encoding and the
 * direction of rounding ties.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

TEST(TextStrip, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Covers each white-space class, a near miss (U+200B, outside the set) and ill-formed bytes at
  // either end, which never count as space.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\x1cz\x1f", "z"},
      {"\xc2\xa0x\xc2\x85", "x"},          // U+00A0, U+0085
      {"\xe3\x80\x80z\xe2\x80\xaf", "z"},  // U+3000, U+202F
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // U+200B is not white space
      {" \xff ", "\xff"},                  // bad bytes stay
      {"\xe3\x80 x", "\xe3\x80 x"},        // a cut sequence is not a space
      {"x \xe3\x80", "x \xe3\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::text::strip(c.in), c.out) << "input '" << c.in << "'";
  }
}

TEST(AppleScriptStringLiteral, EscapesBackslashAndQuoteOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The last cases show a value holding quotes and script text staying one literal, and a newline
  // and non-ASCII bytes passing unescaped.
  const Case cases[] = {
      {"", R"("")"},
      {"Safari", R"("Safari")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"("a\\b")"},
      {R"(x\" & (do shell script "id") & ")", R"("x\\\" & (do shell script \"id\") & \"")"},
      {"caf\xc3\xa9\nline", "\"caf\xc3\xa9\nline\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::text::applescript_string_literal(c.in), c.out) << "input " << c.in;
  }
}

}  // namespace

TEST(RoundOneDecimal, NearestToTheExactBinaryValueTiesToEven) {
  struct Case {
    double in;
    double out;
  };
  // Exact binary ties go to the even digit (0.25, 0.75, 2.25, -0.25); 0.05 and 25.55 are stored
  // just above their ties and round up, 0.15 and 29.95 just below and round down, and 1805.25 / 60
  // = 30.0875 gives 30.1.
  const Case cases[] = {
      {12.5, 12.5},         {0.25, 0.2}, {0.75, 0.8},   {2.25, 2.2},    {2.675, 2.7},
      {0.05, 0.1},          {0.15, 0.1}, {25.55, 25.6}, {14.999, 15.0}, {-0.25, -0.2},
      {1805.25 / 60, 30.1}, {0.0, 0.0},  {29.95, 29.9},
  };
  for (const Case& c : cases) EXPECT_EQ(base::text::round_one_decimal(c.in), c.out) << c.in;
  EXPECT_TRUE(std::isnan(base::text::round_one_decimal(std::nan(""))));
}

TEST(RoundToInteger, TiesGoToTheEvenNeighbour) {
  EXPECT_EQ(base::text::round_to_integer(2.5), 2);
  EXPECT_EQ(base::text::round_to_integer(3.5), 4);
  EXPECT_EQ(base::text::round_to_integer(-2.5), -2);
  EXPECT_EQ(base::text::round_to_integer(1529.9999), 1530);
  EXPECT_EQ(base::text::round_to_integer(270.4), 270);
}

TEST(TextSplit, WordsBetweenUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"my custom", {"my", "custom"}},
      {"  lead  and   trail ", {"lead", "and", "trail"}},
      {"a\u00a0b\u3000c", {"a", "b", "c"}},    // U+00A0, U+3000
      {"x\xe2\x80\x8by", {"x\xe2\x80\x8by"}},  // U+200B joins
      {"\xff z", {"\xff", "z"}},               // bad bytes are a word
  };
  for (const auto& c : cases) {
    const auto got = base::text::split(c.in);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.words)
        << "input '" << c.in << "'";
  }
}

TEST(TextLower, FullUnicodeMappingOfTheRootLocale) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Sigma maps to final U+03C2 at a word's end but to U+03C3 at its start, U+0130 grows from two
  // bytes to three, and a supplementary-plane letter also takes the ICU path.
  const Case cases[] = {
      {"", ""},
      {"YouTube Limit", "youtube limit"},
      {"HTTPS://WWW.Example.COM/Path?Q=1", "https://www.example.com/path?q=1"},
      {"\u00c9COLE", "\u00e9cole"},                              // É
      {"\xd0\x9c\xd0\x9e\xd0\xa1", "\xd0\xbc\xd0\xbe\xd1\x81"},  // МОС
      {"\xc4\xb0", "i\xcc\x87"},                                 // İ -> i + combining dot
      {"\xce\x9f\xce\xa3", "\xce\xbf\xcf\x82"},                  // ΟΣ -> ος (final sigma)
      {"\xce\xa3\xce\x9f", "\xcf\x83\xce\xbf"},                  // ΣΟ -> σο
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},                  // U+10400 -> U+10428
      {"A\xffZ", "a\xef\xbf\xbdz"},                              // repaired
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::text::lower(c.in), c.out) << "input '" << c.in << "'";
  }
}

namespace {

TEST(TextUpper, FullUnicodeMappingAndRepair) {
  struct Case {
    const char* in;
    const char* out;
  };
  // U+00DF lengthens one code point to the two letters SS, and the byte 0xFF shows the repair to
  // U+FFFD applies when upper-casing too.
  const Case cases[] = {
      {"", ""},
      {"abc-12x", "ABC-12X"},
      {"caf\xc3\xa9", "CAF\xc3\x89"},
      {"stra\xc3\x9f"
       "e",
       "STRASSE"},
      {"\xce\xb1\xce\xb2", "\xce\x91\xce\x92"},
      {"a\xff", "A\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::text::upper(c.in), c.out) << c.in;
}

TEST(FormUrlencoded, KeepsTheUnreservedSetAndEncodesEveryOtherByte) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Bytes outside the kept set, including tilde and apostrophe, are encoded, and each byte of a
  // multi-byte character is encoded alone, as é gives %C3%A9.
  const std::vector<Case> cases = {
      {"", ""},
      {"Az09*-._", "Az09*-._"},
      {"a b", "a+b"},
      {"~!'()", "%7E%21%27%28%29"},
      {"&=+%/?#", "%26%3D%2B%25%2F%3F%23"},
      {"Jos\xC3\xA9's Mac", "Jos%C3%A9%27s+Mac"},
      {"\x7F\n", "%7F%0A"},
      {"bad\xFFx", "bad%EF%BF%BDx"},  // repaired to U+FFFD first
  };
  for (const Case& c : cases) EXPECT_EQ(base::text::form_urlencode(c.in), c.out) << c.in;
}

TEST(FormUrlencoded, PairsInOrderWithEmptyValuesKept) {
  EXPECT_EQ(base::text::form_urlencoded({}), "");
  EXPECT_EQ(base::text::form_urlencoded({{"hw", ""}, {"name", "my host"}}), "hw=&name=my+host");
  // An empty name and value still give "=", and pair syntax inside a value is escaped, as &
  // becomes %26.
  EXPECT_EQ(base::text::form_urlencoded({{"a b", "1&2"}, {"", ""}}), "a+b=1%262&=");
}

TEST(FormUnescape, PlusEscapesAndRepair) {
  struct Case {
    const char* in;
    const char* out;
  };
  // "100%" and "%zz%4" keep their percent signs since no two hex digits follow; %ff decodes to a
  // lone byte that the repair replaces, and %2B gives a literal plus, not a space.
  const Case cases[] = {
      {"a+b", "a b"},   {"%41%62", "Ab"},   {"%e2%80%94", "\xe2\x80\x94"},
      {"100%", "100%"}, {"%zz%4", "%zz%4"}, {"%ff", "\xef\xbf\xbd"},
      {"%2B", "+"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::text::form_unescape(c.in), c.out) << c.in;
}

TEST(DropControlChars, ControlsGoEverythingElseStaysInPlace) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The escape sequences lose only their ESC and BEL bytes, so their printable tails stay; U+0085
  // and U+009B encoded as UTF-8 are C1 controls and go, while the byte 0x85 alone is not one.
  const Case cases[] = {
      {"You\nTube\r\t", "YouTube"},
      {"\x1b[2Jv1.2\x1b]0;x\x07", "[2Jv1.2]0;x"},
      {std::string("a\0b\x7f", 4), "ab"},
      {"\u0085next\u009b", "next"},
      {"\u00c9cole \u00a0\u65e5 \U0001F600 \u200b", "\u00c9cole \u00a0\u65e5 \U0001F600 \u200b"},
      {"lone \x85 byte", "lone \x85 byte"},  // not UTF-8: not a C1 character, kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::text::drop_control_chars(c.in), c.out) << c.in;
}

}  // namespace
