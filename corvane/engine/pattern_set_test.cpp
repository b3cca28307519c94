#include "corvane/engine/pattern_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using corvane::PatternSet;

std::vector<std::uint32_t> owners(const PatternSet& set, const std::string& text) {
  std::vector<std::uint32_t> out;
  set.owners_in(text, out);
  return out;
}

// Patterns that share prefixes, that sit inside one another and that only a failure link finds
// (a match that starts inside a longer partial one), against the plain substring search.
TEST(PatternSet, FindsEveryOwnerWithAPatternInTheTextOnce) {
  const std::vector<std::vector<std::string>> patterns = {
      {"youtube.com/watch", "tube"},  // 0
      {"abcd", "bcx"},                // 1: "abcx" holds bcx only after abc fails
      {"a", "aa", "aaa"},             // 2
      {"news"},                       // 3
      {},                             // 4: no patterns
      {"x", "\xc3\xa9t\xc3\xa9"},     // 5: bytes of UTF-8 too
  };
  const PatternSet set(patterns);
  const std::vector<std::string> texts = {
      "",         "https://www.youtube.com/watch?v=1",
      "abcx",     "aaaa",
      "newsnews", "abc",
      "xx",       "\xc3\xa9t\xc3\xa9",
      "youtub",   "zzz",
      "bcabcdx",
  };
  for (const std::string& text : texts) {
    std::vector<std::uint32_t> expected;
    for (std::uint32_t k = 0; k < patterns.size(); ++k) {
      for (const std::string& p : patterns[k]) {
        if (!text.empty() && text.find(p) != std::string::npos) {
          expected.push_back(k);
          break;
        }
      }
    }
    EXPECT_EQ(owners(set, text), expected) << text;
  }
  // Appends, keeping what the list held.
  std::vector<std::uint32_t> out = {9};
  set.owners_in("news", out);
  EXPECT_THAT(out, ::testing::ElementsAre(9, 3));
}

TEST(PatternSet, AnEmptyPatternOccursInEveryTextButTheEmptyOne) {
  const PatternSet set({{"zz"}, {""}, {"", "q"}});
  EXPECT_THAT(owners(set, "a"), ::testing::ElementsAre(1, 2));
  EXPECT_THAT(owners(set, "zzq"), ::testing::ElementsAre(0, 1, 2));
  EXPECT_TRUE(owners(set, "").empty());
  EXPECT_TRUE(owners(PatternSet(), "abc").empty());
}

// Many owners sharing patterns, patterns repeated within an owner, and wide fans of children
// (a shared prefix then every digit and letter), against the plain substring search: texts
// made of the same pieces hold many matches at many positions, each owner given once.
TEST(PatternSet, ManyOwnersAndWideFansMatchAsThePlainSearch) {
  std::mt19937 random(42);
  const std::string alphabet = "ab0123456789xyz.-/ ";
  const auto piece = [&](std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += alphabet[random() % alphabet.size()];
    return out;
  };
  std::vector<std::vector<std::string>> patterns(60);
  for (std::size_t k = 0; k < patterns.size(); ++k) {
    for (int j = 0; j < 8; ++j) {
      const std::size_t kind = random() % 4;
      patterns[k].push_back(kind == 0   ? "site" + piece(1 + random() % 3)
                            : kind == 1 ? piece(1 + random() % 2)
                            : kind == 2 ? "e"
                                        : piece(3 + random() % 5));
    }
    if (k % 7 == 0) patterns[k].push_back(patterns[k].front());  // a repeat within the owner
  }
  const PatternSet set(patterns);
  for (int t = 0; t < 300; ++t) {
    std::string text;
    while (text.size() < 200) text += random() % 3 == 0 ? "site" : piece(1 + random() % 6);
    if (t % 10 == 0) text = piece(1 + random() % 4);  // short ones too
    std::vector<std::uint32_t> expected;
    for (std::uint32_t k = 0; k < patterns.size(); ++k) {
      for (const std::string& p : patterns[k]) {
        if (text.find(p) != std::string::npos) {
          expected.push_back(k);
          break;
        }
      }
    }
    ASSERT_EQ(owners(set, text), expected) << text;
  }
}

// A pattern that a thousand owners hold, occurring at every position, gives each owner once.
TEST(PatternSet, AMatchAtEveryPositionGivesEachOwnerOnce) {
  const PatternSet set(std::vector<std::vector<std::string>>(1000, {"e", "ee"}));
  const std::vector<std::uint32_t> got = owners(set, std::string(2000, 'e'));
  ASSERT_EQ(got.size(), 1000u);
  for (std::uint32_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], k);
  EXPECT_TRUE(owners(set, std::string(2000, 'x')).empty());
}

}  // namespace
