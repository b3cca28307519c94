/*
 * Checks split() against a table of texts and their expected parts, and its refusal of a network
 * location with only one kind of bracket. Also checks parse_query() and query_value() on
 * duplicates, blanks, ";" and the decoding of "%" and "+".
 */
#include "base/url_split.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using base::url::UrlParts;

TEST(UrlSplit, PartsAsTheStoredTextsSplitThem) {
  struct Case {
    const char* url;
    UrlParts parts;
  };
  // Each expected UrlParts is written in field order: scheme, netloc, path, query, fragment. The
  // "1http" case shows that a leading digit voids the scheme, and "mailto:" shows that a scheme
  // without "//" leaves the rest as the path.
  const Case cases[] = {
      {"https://github.com/a/b?x=1#top", {"https", "github.com", "/a/b", "x=1", "top"}},
      {"HTTPS://User:Pw@Host.Example:8080", {"https", "User:Pw@Host.Example:8080", "", "", ""}},
      {"https://example.com/a;b?q", {"https", "example.com", "/a;b", "q", ""}},
      {"https://example.com#f?x", {"https", "example.com", "", "", "f?x"}},
      {"https://example.com?x=1/2", {"https", "example.com", "", "x=1/2", ""}},
      {"  \x01https://ex\tam\nple.com/p", {"https", "example.com", "/p", "", ""}},
      {"github.com/x", {"", "", "github.com/x", "", ""}},
      {"//host/p", {"", "host", "/p", "", ""}},
      {"mailto:someone@example.com", {"mailto", "", "someone@example.com", "", ""}},
      {"1http://x/", {"", "", "1http://x/", "", ""}},
      {"http://[::1]:8080/p", {"http", "[::1]:8080", "/p", "", ""}},
      {"", {"", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    const auto parts = base::url::split(c.url);
    ASSERT_TRUE(parts.has_value()) << c.url;
    EXPECT_EQ(parts->scheme, c.parts.scheme) << c.url;
    EXPECT_EQ(parts->netloc, c.parts.netloc) << c.url;
    EXPECT_EQ(parts->path, c.parts.path) << c.url;
    EXPECT_EQ(parts->query, c.parts.query) << c.url;
    EXPECT_EQ(parts->fragment, c.parts.fragment) << c.url;
  }
}

TEST(UrlSplit, UnbalancedBracketsCannotBeSplit) {
  for (const char* url : {"http://[::1/p", "http://::1]/p", "https://a]b"}) {
    EXPECT_FALSE(base::url::split(url).has_value()) << url;
  }
  // Brackets after the network location are only path text.
  EXPECT_TRUE(base::url::split("https://host/[x").has_value());
}

TEST(ParseQuery, FirstValueBlanksDropped) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(base::url::parse_query("v=abc&t=10&v=zzz"), (Pairs{{"v", "abc"}, {"t", "10"}}));
  // ";" does not separate pairs, so "c=1;d=2" stays one value. "a=" and "b" vanish, while "=x"
  // keeps an empty key.
  EXPECT_EQ(base::url::parse_query("a=&b&=x&&c=1;d=2"), (Pairs{{"", "x"}, {"c", "1;d=2"}}));
  // Both the key and the value are decoded, and "+" and "%20" each give a space.
  EXPECT_EQ(base::url::parse_query("m%65eting+Id=4%202"), (Pairs{{"meeting Id", "4 2"}}));
  EXPECT_EQ(base::url::parse_query(""), Pairs{});
  // A blank first value does not hide a later real one.
  EXPECT_EQ(base::url::query_value("v=&v=real", "v"), "real");
  EXPECT_EQ(base::url::query_value("x=1", "v"), std::nullopt);
}

}  // namespace
