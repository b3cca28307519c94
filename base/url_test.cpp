/*
 * Checks parse() by comparing href() with expected serialisations, then the split fields and the
 * redaction done by log_form(). Also checks the form decoding of base::text, which keeps a name
 * without "=" and lets a repeated name's last value win.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/text.h"

namespace {

using base::url::parse;

TEST(UrlParse, SerialisesAsTheStandardDoes) {
  struct Case {
    const char* in;
    const char* href;  // nullptr: refused
  };
  const Case cases[] = {
      // Scheme lower-cased; the opaque host keeps its case.
      {"CorVane://Auth?Api_Key=A", "corvane://Auth?Api_Key=A"},
      {"corvane:auth?api_key=k", "corvane:auth?api_key=k"},
      {"corvane:///auth", "corvane:///auth"},
      {"corvane://x//auth", "corvane://x//auth"},
      {"corvane:/auth/", "corvane:/auth/"},
      {"corvane://auth", "corvane://auth"},
      {"  \x01"
       "corvane://a\tu\nth?q#f  ",
       "corvane://auth?q#f"},
      // Dot segments, also percent-encoded ones.
      {"corvane://h/a/./b/../c", "corvane://h/a/c"},
      {"corvane://h/a/%2E%2e/b/.", "corvane://h/b/"},
      {"corvane:/..//x", "corvane:/.//x"},
      // Percent-encoding sets of the path, query and fragment.
      {"corvane://h/a b\"{}?x y'\"#f g`", "corvane://h/a%20b%22%7B%7D?x%20y'%22#f%20g%60"},
      {"https://h/?'", "https://h/?%27"},
      {"corvane:caf\xc3\xa9 x", "corvane:caf%C3%A9 x"},
      {"corvane:\xff", "corvane:%EF%BF%BD"},
      // Authority: user-info, ports, hosts.
      {"corvane://u:p@h:42/p", "corvane://u:p@h:42/p"},
      {"corvane://a@b@h", "corvane://a%40b@h"},
      {"corvane://h:", "corvane://h"},
      {"corvane://h:65535", "corvane://h:65535"},
      {"corvane://h:65536", nullptr},
      {"corvane://h:8x", nullptr},
      {"corvane://:1", nullptr},
      {"corvane://ho st/", nullptr},
      {"corvane://h<x", nullptr},
      {"corvane://h^x", nullptr},
      {"corvane://h|x", nullptr},
      {"corvane://h%41", "corvane://h%41"},
      {"corvane://[::1]:5/", "corvane://[::1]:5/"},
      {"corvane://[::g]/", nullptr},
      // Special schemes: slashes and backslashes, lower-cased hosts, default ports.
      {"HTTPS://Example.COM:443/a\\b", "https://example.com/a/b"},
      {"http:\\\\h:8080", "http://h:8080/"},
      {"http://h:80?x", "http://h/?x"},
      {"https:///", nullptr},
      {"https://h%2Fx/", nullptr},
      {"https://ex\xc3\xa4mple/", nullptr},
      {"file:///etc/x", "file:///etc/x"},
      {"file://localhost/x", "file:///x"},
      {"file://lOcalhost/h/.c:s", "file:///h/.c:s"},
      // Not URLs.
      {"", nullptr},
      {"auth", nullptr},
      {"1corvane:x", nullptr},
      {"://x", nullptr},
      {"/relative", nullptr},
  };
  for (const Case& c : cases) {
    const auto url = parse(c.in);
    if (c.href == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.in << " -> " << url->href();
    } else {
      ASSERT_TRUE(url.has_value()) << c.in;
      EXPECT_EQ(url->href(), c.href) << c.in;
    }
  }
}

TEST(UrlParse, SplitsTheParts) {
  // The host keeps its case ("Host") because corvane is not a special scheme, and the port is
  // stored as the number 7.
  const auto url = parse("corvane://u:p@Host:7/a/b?x=1&y#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "corvane");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host, "Host");
  EXPECT_EQ(url->port, 7);
  EXPECT_FALSE(url->opaque_path);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1&y");
  EXPECT_EQ(url->fragment, "frag");

  // A trailing "?" gives an empty query, which is not the same as no query. With no "#", the
  // fragment is nullopt.
  const auto opaque = parse("corvane:auth?");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->host.has_value());
  EXPECT_TRUE(opaque->opaque_path);
  EXPECT_EQ(opaque->path, "auth");
  EXPECT_EQ(opaque->query, "");
  EXPECT_FALSE(opaque->fragment.has_value());

  // "///" yields an empty host rather than no host, and the third slash begins the path.
  const auto empty_host = parse("corvane:///auth");
  ASSERT_TRUE(empty_host);
  EXPECT_EQ(empty_host->host, "");
  EXPECT_EQ(empty_host->path, "/auth");
}

TEST(UrlLogForm, KeepsSchemeHostAndPathOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"corvane://auth?api_key=secret&device_id=d", "corvane://auth"},
      {"CORVANE://user:pw@auth:9/x?api_key=s#frag", "corvane://auth:9/x"},
      {"corvane:auth?api_key=s", "corvane:auth"},
      {"corvane:///auth#api_key=s", "corvane:///auth"},
      // Not a URL: still cut before the query and the fragment.
      {"corvane://a b/?api_key=s", "corvane://a b/"},
      {"--flag", "--flag"},
      {"x#api_key", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::url::log_form(c.in), c.out) << c.in;
}

TEST(FormDecode, DecodesPairsAsBrowsersDo) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* in;
    Pairs out;
  };
  // "a" without "=" is kept with an empty value, where parse_query drops such pairs. Bad escapes
  // stay literal, and decoded bytes that are not UTF-8 are repaired.
  const Case cases[] = {
      {"", {}},
      {"&&", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a", {{"a", ""}}},
      {"=v", {{"", "v"}}},
      {"a==b", {{"a", "=b"}}},
      {"k=a+b%20c", {{"k", "a b c"}}},
      {"k=%2B%26%3D", {{"k", "+&="}}},
      {"k=caf%C3%A9", {{"k", "caf\xc3\xa9"}}},
      // A "%" without two hex digits stays as it is.
      {"k=100%&j=%zz%4", {{"k", "100%"}, {"j", "%zz%4"}}},
      // Bytes that are no UTF-8 become U+FFFD.
      {"k=%FF%C3", {{"k", "\xef\xbf\xbd\xef\xbf\xbd"}}},
      {"%61%70i=x", {{"api", "x"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(base::text::form_decode(c.in), c.out) << c.in;
}

TEST(FormDecode, LastValueOfARepeatedNameWins) {
  // The bare "a" at the end supplies the last value, an empty one, so form_value gives "" rather
  // than "3".
  const auto pairs = base::text::form_decode("a=1&b=2&a=3&a");
  EXPECT_EQ(base::text::form_value(pairs, "a"), "");
  EXPECT_EQ(base::text::form_value(pairs, "b"), "2");
  EXPECT_EQ(base::text::form_value(pairs, "c"), std::nullopt);
  EXPECT_EQ(base::text::form_value(base::text::form_decode("a=1&a=2"), "a"), "2");
}

}  // namespace
