#include "corvane/engine/pattern_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
