#include "corvane/receiver/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::http {
namespace {

using namespace std::string_literals;

TEST(RequestHead, IsIncompleteUntilTheBlankLineThenStopsThere) {
  const std::string request =
      "POST /event HTTP/1.1\r\nHost: 127.0.0.1:19876\r\ncontent-length:  2 \r\n\r\n{}";
  const std::size_t head_end = request.find("\r\n\r\n") + 4;
  for (std::size_t cut = 0; cut < head_end; ++cut) {
    EXPECT_EQ(parse_request_head(request.substr(0, cut)).state, HeadState::kIncomplete) << cut;
  }
  const HeadResult full = parse_request_head(request);
  ASSERT_EQ(full.state, HeadState::kComplete);
  EXPECT_EQ(full.head_bytes, head_end);
  EXPECT_EQ(full.head.method, "POST");
  EXPECT_EQ(full.head.target, "/event");
  EXPECT_EQ(full.head.version, "HTTP/1.1");
  ASSERT_NE(full.head.find("Content-Length"), nullptr);
  EXPECT_EQ(*full.head.find("Content-Length"), "2");
}

TEST(RequestHead, AcceptsBareLineFeeds) {
  const HeadResult r = parse_request_head("OPTIONS * HTTP/1.0\nX-A: 1\n\nrest");
  ASSERT_EQ(r.state, HeadState::kComplete);
  EXPECT_EQ(r.head_bytes, std::string("OPTIONS * HTTP/1.0\nX-A: 1\n\n").size());
}

TEST(RequestHead, RefusesMalformedHeads) {
  const std::string long_value(kMaxLineBytes, 'a');
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"empty request line", "\r\n\r\n"},
      {"no version", "GET /\r\n\r\n"},
      {"double blank", "GET  / HTTP/1.0\r\n\r\n"},
      {"version 2", "GET / HTTP/2.0\r\n\r\n"},
      {"lower-case version", "GET / http/1.0\r\n\r\n"},
      {"extra field", "GET / HTTP/1.0 x\r\n\r\n"},
      {"control in target", std::string("GET /\x01 HTTP/1.0\r\n\r\n")},
      {"header without colon", "GET / HTTP/1.0\r\nHost\r\n\r\n"},
      {"blank before colon", "GET / HTTP/1.0\r\nHost : a\r\n\r\n"},
      {"folded line", "GET / HTTP/1.0\r\nX-A: 1\r\n  more\r\n\r\n"},
      {"empty name", "GET / HTTP/1.0\r\n: 1\r\n\r\n"},
      {"bare CR in value", "GET / HTTP/1.0\r\nX-A: 1\r2\r\n\r\n"},
      {"NUL in value",
       "GET / HTTP/1.0\r\nX-A: 1\0"
       "2\r\n\r\n"s},
      {"header line over the bound", "GET / HTTP/1.0\r\nX: " + long_value + "\r\n\r\n"},
      // Refused as soon as the bound is passed, without waiting for the line's end.
      {"unfinished line over the bound", "GET / HTTP/1.0\r\nX: " + long_value},
      {"unfinished request line over the bound", std::string(kMaxLineBytes + 2, 'G')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_request_head(c.data).state, HeadState::kMalformed) << c.name;
  }
}

TEST(RequestHead, BoundsAreInclusive) {
  const std::string value(kMaxLineBytes - 3, 'a');  // "X: " + value is exactly the bound
  EXPECT_EQ(parse_request_head("GET / HTTP/1.0\r\nX: " + value + "\r\n\r\n").state,
            HeadState::kComplete);

  std::string headers;
  for (std::size_t i = 0; i < kMaxHeaders; ++i) headers += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(parse_request_head("GET / HTTP/1.0\r\n" + headers + "\r\n").state,
            HeadState::kComplete);
  EXPECT_EQ(parse_request_head("GET / HTTP/1.0\r\n" + headers + "X-last: v\r\n\r\n").state,
            HeadState::kMalformed);
}

TEST(ContentLength, DigitsOnlyWithinTheBound) {
  struct Case {
    const char* text;
    std::optional<std::size_t> value;
  };
  const Case cases[] = {
      {"0", 0},        {"42", 42},   {"007", 7},  {"1048576", kMaxBodyBytes},
      {"1048577", {}}, {"-1", {}},   {"+1", {}},  {"", {}},
      {"1 2", {}},     {"0x10", {}}, {"1e3", {}}, {"99999999999999999999999", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_content_length(c.text), c.value) << c.text;
}

TEST(ContentLength, ASmallBoundIsHonoured) {
  struct Case {
    const char* text;
    std::size_t max;
    std::optional<std::size_t> value;
  };
  const Case cases[] = {
      {"0", 0, 0},    {"1", 0, {}},   {"00", 0, 0},   {"5", 5, 5},     {"7", 5, {}},
      {"9", 5, {}},   {"05", 5, 5},   {"06", 5, {}},  {"10", 9, {}},   {"12", 12, 12},
      {"13", 12, {}}, {"19", 12, {}}, {"99", 12, {}}, {"120", 12, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_content_length(c.text, c.max), c.value) << c.text << " max " << c.max;
  }
}

TEST(Peers, ExtensionOriginsAndLoopbackHosts) {
  for (const char* ok : {"chrome-extension://abcdefghijklmnopabcdefghijklmnop",
                         "moz-extension://0b4a7e1c-2c3d-4e5f-8a9b-0c1d2e3f4a5b",
                         "safari-web-extension://ABCD-1234", "Chrome-Extension://abc"}) {
    EXPECT_TRUE(is_extension_origin(ok)) << ok;
  }
  for (const char* bad :
       {"https://example.com", "null", "chrome-extension://", "chrome-extension://abc/path",
        "http://chrome-extension.example", "chrome-extension://a b", ""}) {
    EXPECT_FALSE(is_extension_origin(bad)) << bad;
  }
  for (const char* ok : {"127.0.0.1:19876", "localhost:19876", "LocalHost:19876"}) {
    EXPECT_TRUE(is_loopback_host(ok, 19876)) << ok;
  }
  for (const char* bad : {"127.0.0.1", "localhost", "127.0.0.1:80", "evil.example:19876",
                          "127.0.0.1.evil.example:19876", "localhost:019876", "[::1]:19876"}) {
    EXPECT_FALSE(is_loopback_host(bad, 19876)) << bad;
  }
}

TEST(Admission, DuplicatedGuardHeadersAreBadRequests) {
  for (const char* name : {"Host", "Origin", "Content-Length"}) {
    RequestHead head{"POST", "/event", "HTTP/1.0", {{name, "1"}, {name, "1"}}};
    EXPECT_EQ(admit_request(head, 19876).route, Route::kBadRequest) << name;
  }
}

}  // namespace
}  // namespace corvane::http
