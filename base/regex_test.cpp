/*
 * Exercises the Regex wrapper end to end: first-match search with options, numbered and named
 * groups, start-anchored match, non-overlapping findall, literal and callback substitution, and
 * the statuses for ill-formed UTF-8 and for a hit match limit. Most tests are tables of cases run
 * through one loop, so a failure message names the pattern and subject. Offsets in spans are byte
 * offsets into the UTF-8 subject, while an empty match and "." advance by whole code points. The
 * last tests check that a RegexMatch stays usable after its Regex is gone and that one compiled
 * pattern and its copy can be searched from several threads at once.
 */
#include "base/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace base {
namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Flattens a findall result to (begin, end) byte pairs so a whole list of matches compares against
// a table with one EXPECT_EQ.
Spans spans_of(const RegexMatches& all) {
  Spans out;
  for (const auto& m : all.matches) out.emplace_back(m.span().begin, m.span().end);
  return out;
}

// Each case compiles its pattern with its own options and searches once; a failed search must
// convert to false, report no_match and yield text equal to the empty string.
TEST(Regex, SearchFindsFirstMatchAndGroups) {
  struct Case {
    const char* pattern;
    RegexOptions options;
    std::string subject;
    bool found;
    std::string whole;
  };
  // The paired cases isolate one option each: without multiline, ^ and $ hold only at the
  // subject's ends; without dotall, "." refuses a newline; extended drops the spaces and the #
  // comment, leaving "ab".
  const Case cases[] = {
      {"b+", {}, "abbbc", true, "bbb"},
      {"x", {}, "abc", false, ""},
      {"\\w+",
       {},
       "  Gr\xc3\xbc\xc3\x9f"
       "e!",
       true,
       "Gr\xc3\xbc\xc3\x9f"
       "e"},  // letters beyond ASCII
      {"\\bcaf\xc3\xa9\\b", {}, "un caf\xc3\xa9!", true, "caf\xc3\xa9"},
      {"\\bcaf\\b", {}, "caf\xc3\xa9", false, ""},                   // é is a word character
      {"\\d+", {}, "n=\xd9\xa3\xd9\xa4", true, "\xd9\xa3\xd9\xa4"},  // Arabic-Indic digits
      {"\\s",
       {},
       "a\xc2\xa0"
       "b",
       true,
       "\xc2\xa0"},  // no-break space
      {"a.c",
       {},
       "a\xe2\x80\x94"
       "c",
       true,
       "a\xe2\x80\x94"
       "c"},  // one code point for "."
      {"hello", {.case_insensitive = true}, "Say HeLLo", true, "HeLLo"},
      {"\xc3\xa9t\xc3\xa9",
       {.case_insensitive = true},
       "\xc3\x89T\xc3\x89",
       true,
       "\xc3\x89T\xc3\x89"},
      {"^two$", {}, "one\ntwo\nthree", false, ""},
      {"^two$", {.multiline = true}, "one\ntwo\nthree", true, "two"},
      {"a.b", {}, "a\nb", false, ""},
      {"a.b", {.dotall = true}, "a\nb", true, "a\nb"},
      {"a b # comment", {.extended = true}, "xaby", true, "ab"},
  };
  for (const auto& c : cases) {
    const Regex re(c.pattern, c.options);
    const RegexMatch m = re.search(c.subject);
    EXPECT_EQ(static_cast<bool>(m), c.found) << c.pattern << " in " << c.subject;
    EXPECT_EQ(m.status(), c.found ? RegexStatus::matched : RegexStatus::no_match) << c.pattern;
    EXPECT_EQ(std::string(m.text()), c.whole) << c.pattern << " in " << c.subject;
  }
}

TEST(Regex, GroupsByIndexAndName) {
  // Four capture groups: user is 1, host is 2, the optional ":port" wrapper is 3 and its digits
  // are 4; "port" is not a group name.
  const Regex re(R"((?<user>[a-z]+)@(?<host>[a-z.]+)(:(\d+))?)");
  EXPECT_EQ(re.capture_count(), 4u);
  EXPECT_EQ(re.group_index("host"), 2u);
  EXPECT_EQ(re.group_index("port"), std::nullopt);

  const std::string subject = "mail ann@example.org now";
  const RegexMatch m = re.search(subject);
  ASSERT_TRUE(m);
  // group_count counts group 0, the whole match, so it is capture_count plus one.
  EXPECT_EQ(m.group_count(), 5u);
  EXPECT_EQ(m.span().begin, 5u);
  EXPECT_EQ(m.span().end, 20u);
  EXPECT_EQ(m.group("user"), "ann");
  EXPECT_EQ(m.group(2), "example.org");
  EXPECT_EQ(m.group(4), std::nullopt);  // the optional port took no part
  EXPECT_FALSE(m.span(4).matched());
  // An index past the last group reads as unmatched instead of throwing, unlike an unknown name
  // below.
  EXPECT_FALSE(m.span(9).matched());
  EXPECT_THROW((void)m.group("port"), std::invalid_argument);
}

// match tries only at the start offset and may stop short of the subject's end; search scans
// forward.
TEST(Regex, MatchIsAnchoredAtStart) {
  const Regex re("b+");
  EXPECT_FALSE(re.match("abb"));
  EXPECT_EQ(re.match("abb", 1).text(), "bb");
  EXPECT_EQ(re.match("bba").text(), "bb");  // need not reach the end
  EXPECT_EQ(re.search("abb").span().begin, 1u);
}

// Matching resumes where the previous match ended, and after an empty match it steps one code
// point so the loop cannot stall.
TEST(Regex, FindAllNonOverlappingIncludingEmptyMatches) {
  struct Case {
    const char* pattern;
    std::string subject;
    Spans spans;
  };
  const Case cases[] = {
      {"aa", "aaaaa", {{0, 2}, {2, 4}}},
      {"x*", "abxd", {{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 4}}},
      {"x*", "", {{0, 0}}},
      // An empty match moves on by one code point, not one byte.
      {"",
       "\xc3\xa9"
       "a",
       {{0, 0}, {2, 2}, {3, 3}}},
      // Two characters in the class: the dash and the em dash (three bytes).
      {"[\xe2\x80\x94-]",
       "a-b\xe2\x80\x94"
       "c",
       {{1, 2}, {3, 6}}},
      {"\\d{3}", "12", {}},
  };
  for (const auto& c : cases) {
    const RegexMatches all = Regex(c.pattern).findall(c.subject);
    EXPECT_EQ(spans_of(all), c.spans) << c.pattern << " in " << c.subject;
    // An empty subject still yields one empty match, so the status is matched exactly when at
    // least one span is expected.
    EXPECT_EQ(all.status, c.spans.empty() ? RegexStatus::no_match : RegexStatus::matched)
        << c.pattern;
  }
}

TEST(Regex, SubReplacesEveryMatch) {
  struct Case {
    const char* pattern;
    std::string subject;
    std::string replacement;
    std::string text;
    std::size_t count;
  };
  // "$1\1" is not expanded. "x*" in "abc" matches empty at 0, 1, 2 and 3, giving four dashes. The
  // tab and the multibyte character before it form one \s+ run, so the count is 1.
  const Case cases[] = {
      {"\\d+", "a1b22c333", "#", "a#b#c#", 3},
      {"\\d+", "none", "#", "none", 0},
      {"(\\w+)", "ab cd", "$1\\1", "$1\\1 $1\\1", 2},  // taken literally
      {"x*", "abc", "-", "-a-b-c-", 4},
      {"\\s+", "a\xe3\x80\x80\tb", " ", "a b", 1},
  };
  for (const auto& c : cases) {
    const RegexSubstitution out = Regex(c.pattern).sub(c.subject, c.replacement);
    EXPECT_EQ(out.text, c.text) << c.pattern << " in " << c.subject;
    EXPECT_EQ(out.count, c.count) << c.pattern << " in " << c.subject;
  }
}

// The callback gets each match and returns its replacement; text between matches, here ", ", is
// kept. "a=1" becomes "a:2" and "bb=22" becomes "bb:44".
TEST(Regex, SubWithCallbackSeesEachMatch) {
  const Regex re(R"((?<name>[a-z]+)=(\d+))");
  const RegexSubstitution out = re.sub("a=1, bb=22", [](const RegexMatch& m) {
    return std::string(*m.group("name")) + ":" +
           std::to_string(std::stoi(std::string(*m.group(2))) * 2);
  });
  EXPECT_EQ(out.status, RegexStatus::matched);
  EXPECT_EQ(out.text, "a:2, bb:44");
  EXPECT_EQ(out.count, 2u);
}

// Each of the four entry points reports bad_input for every malformed subject, and sub returns the
// subject unchanged with a count of 0.
TEST(Regex, IllFormedUtf8IsAnErrorNotACrash) {
  const Regex re("\\w+");
  const std::string bad[] = {"ab\xff", "\xc3", "x\xed\xa0\x80y", "\xe2\x82"};
  for (const auto& subject : bad) {
    EXPECT_EQ(re.search(subject).status(), RegexStatus::bad_input) << subject;
    EXPECT_EQ(re.match(subject).status(), RegexStatus::bad_input) << subject;
    EXPECT_EQ(re.findall(subject).status, RegexStatus::bad_input) << subject;
    const RegexSubstitution out = re.sub(subject, "#");
    EXPECT_EQ(out.status, RegexStatus::bad_input) << subject;
    EXPECT_EQ(out.text, subject);
    EXPECT_EQ(out.count, 0u);
  }
  // A start inside a code point or past the end is refused the same way.
  EXPECT_EQ(re.search("\xc3\xa9", 1).status(), RegexStatus::bad_input);
  EXPECT_EQ(re.search("ab", 3).status(), RegexStatus::bad_input);
}

// The nested quantifier over 40 "a" before a "!" backtracks far beyond 10,000 steps, so each entry
// point stops with limit.
TEST(Regex, CatastrophicBacktrackingHitsTheLimit) {
  const Regex re("(a+)+$", {.match_limit = 10'000});
  const std::string subject = std::string(40, 'a') + "!";
  EXPECT_EQ(re.search(subject).status(), RegexStatus::limit);
  EXPECT_EQ(re.findall(subject).status, RegexStatus::limit);
  const RegexSubstitution out = re.sub(subject, "#");
  EXPECT_EQ(out.status, RegexStatus::limit);
  EXPECT_EQ(out.text, subject);  // never half-replaced
  // The default limit still lets ordinary subjects through.
  EXPECT_EQ(Regex("(a+)+$").search("aaab").status(), RegexStatus::no_match);
}

// The two "c" matches found before the run of "a" survive, while the status still reports limit
// rather than matched.
TEST(Regex, FindAllKeepsMatchesBeforeALimit) {
  const Regex re("(a+)+b|c", {.match_limit = 10'000});
  const RegexMatches all = re.findall("c c " + std::string(40, 'a') + "!");
  EXPECT_EQ(all.status, RegexStatus::limit);
  EXPECT_EQ(all.matches.size(), 2u);
}

// RegexError keeps the pattern, and what() quotes it next to the reason; a malformed UTF-8 pattern
// and a reversed class range also fail to compile.
TEST(Regex, CompileErrorNamesPatternAndReason) {
  try {
    Regex re("ab(c");
    FAIL() << "compiled";
  } catch (const RegexError& e) {
    EXPECT_EQ(e.pattern(), "ab(c");
    const std::string what = e.what();
    EXPECT_NE(what.find("regex \"ab(c\""), std::string::npos) << what;
    EXPECT_NE(what.find("missing closing parenthesis"), std::string::npos) << what;
  }
  EXPECT_THROW(Regex("a\xff"), RegexError);  // the pattern is UTF-8 too
  EXPECT_THROW(Regex("[z-a]"), RegexError);
}

// The Regex is destroyed before the group is looked up by name, so that lookup must not need the
// Regex object; the subject stays in scope.
TEST(Regex, MatchOutlivesTheRegexObject) {
  const std::string subject = "key=value";
  RegexMatch m;
  {
    const Regex re("(?<k>\\w+)=");
    m = re.search(subject);
  }
  EXPECT_EQ(m.group("k"), "key");
}

// Even threads search through re and odd ones through its copy. For t = 1 and i = 7 the subject is
// "call 101-1007", and group 1 must be "101"; each miss bumps the atomic, which is read only after
// every thread has joined.
TEST(Regex, OneCompiledPatternSharedByThreads) {
  const Regex re(R"((\d{3})-(\d{4}))");
  const Regex copy = re;  // copies share the compiled code
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const Regex& mine = t % 2 == 0 ? re : copy;
      for (int i = 0; i < 500; ++i) {
        const std::string subject =
            "call " + std::to_string(100 + t) + "-" + std::to_string(1000 + i);
        const RegexMatch m = mine.search(subject);
        if (!m || *m.group(1) != std::to_string(100 + t)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace base
