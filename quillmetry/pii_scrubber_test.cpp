#include "quillmetry/pii_scrubber.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmetry {
namespace {

using Json = base::json::Value;

Value scrubbed_text(PIIScrubber& scrubber, const std::string& text) {
  Value event = Value::object({{"message", text}});
  scrubber.scrub_event(event);
  return *event.find("message");
}

TEST(PIIScrubber, TextsPassThePatternsInOrder) {
  struct Case {
    const char* name;
    Json settings;
    std::string text;
    std::string output;
    std::uint64_t values_scrubbed;
    Json patterns_matched;
  };
  const std::string path40 = "in /opt/verylongdirectorynamewithoutanydots now";  // a 40-run
  const Case cases[] = {
      {"plain", Json::object(), "nothing to see", "nothing to see", 0, Json::object()},
      {"ssn", Json::object(), "id 123-45-6789 here", "id [REDACTED] here", 1, {{"ssn", 1}}},
      {"card",
       Json::object(),
       "card 4111 1111 1111 1234.",
       "card ****-****-****-1234.",
       1,
       {{"credit_card", 1}}},
      {"card with dashes",
       Json::object(),
       "4111-1111-1111-9876",
       "****-****-****-9876",
       1,
       {{"credit_card", 1}}},
      {"email",
       Json::object(),
       "mail johnsmit@example.com now",
       "mail jo******@example.com now",
       1,
       {{"email", 1}}},
      {"short local part", Json::object(), "ab@x.io", "**@x.io", 1, {{"email", 1}}},
      // Each address is masked from its own text: the first mask does not spill into the second.
      {"two addresses",
       Json::object(),
       "ab@x.io and zab@x.io",
       "**@x.io and za*@x.io",
       1,
       {{"email", 2}}},
      {"emails off",
       {{"scrub_emails", false}},
       "a.b@example.com",
       "a.b@example.com",
       0,
       Json::object()},
      {"phone", Json::object(), "call (555) 123-4567", "call ([REDACTED]", 1, {{"phone_us", 1}}},
      {"ipv4 kept by default", Json::object(), "host 10.0.0.1 up", "host 10.0.0.1 up", 0,
       Json::object()},
      {"ipv4 on",
       {{"scrub_ips", true}},
       "host 10.0.0.1 and 999.1.1.1",
       "host [REDACTED] and 999.1.1.1",
       1,
       {{"ipv4", 2}}},
      {"ipv6 on",
       {{"scrub_ips", true}},
       "at 2001:0db8:0000:0000:0000:ff00:0042:8329",
       "at [REDACTED]",
       1,
       {{"ipv6", 1}}},
      {"jwt",
       Json::object(),
       "Bearer eyJhbGciOi.eyJzdWIiOi.abc-_9",
       "Bearer [REDACTED]",
       1,
       {{"jwt", 1}}},
      {"aws key",
       Json::object(),
       "key AKIAABCDEFGHIJKLMNOP!",
       "key [REDACTED]!",
       1,
       {{"aws_key", 1}}},
      {"github token",
       Json::object(),
       "t=ghp_" + std::string(36, 'a'),
       "t=[REDACTED]",
       1,
       {{"github_token", 1}}},
      {"stripe key",
       Json::object(),
       "sk_live_" + std::string(24, 'Z'),
       "[REDACTED]",
       1,
       {{"stripe_key", 1}}},
      // Any run of 40 such characters, such as a long path without dots, dashes or underscores.
      {"aws secret", Json::object(), path40, "in [REDACTED] now", 1, {{"aws_secret", 1}}},
      {"uuid off", Json::object(), "123e4567-e89b-12d3-a456-426614174000",
       "123e4567-e89b-12d3-a456-426614174000", 0, Json::object()},
      {"uuid on",
       {{"scrub_uuids", true}},
       "id 123E4567-E89B-12D3-A456-426614174000",
       "id [REDACTED]",
       1,
       {{"uuid", 1}}},
      {"replacement", {{"replacement", "<x>"}}, "ssn 123456789", "ssn <x>", 1, {{"ssn", 1}}},
      {"custom pattern",
       {{"custom_patterns", {{"ticket", "TCK-\\d+"}}}},
       "see TCK-42",
       "see [REDACTED]",
       1,
       {{"ticket", 1}}},
      {"custom replaces built-in",
       {{"custom_patterns", {{"ssn", "never-\\d"}}}},
       "123-45-6789 never-1",
       "123-45-6789 [REDACTED]",
       1,
       {{"ssn", 1}}},
      {"disabled", {{"enabled", false}}, "123-45-6789", "123-45-6789", 0, Json::object()},
  };
  for (const auto& c : cases) {
    PIIScrubber scrubber(c.settings);
    EXPECT_EQ(scrubbed_text(scrubber, c.text), Value(c.output)) << c.name;
    const Json stats = scrubber.get_stats();
    EXPECT_EQ(stats["values_scrubbed"], c.values_scrubbed) << c.name;
    EXPECT_EQ(stats["patterns_matched"], c.patterns_matched) << c.name;
  }
}

TEST(PIIScrubber, SensitiveKeysAreRedactedByKind) {
  PIIScrubber scrubber(
      Json{{"custom_keys", {"Employee_Ref"}}, {"excluded_keys", {"session_note"}}});
  Value event = Value::object({
      {"password", "hunter"},
      {"retry_count", 3},
      {"shipping", Value::object({{"street", "Main"}})},
      {"api_token", 42},
      {"auth_ratio", 0.5},
      {"cookies", Value::list({1, 2})},
      {"secret_flag", true},
      {"token_none", nullptr},
      {"pin_empty", ""},
      {"employee_ref_id", "E-1"},
      {"session_note", "kept 123-45-6789"},
      {"nested", Value::object({{"user_password", "\xc3\xa9t\xc3\xa9"}})},
  });
  scrubber.scrub_event(event);
  EXPECT_EQ(event, Value::object({
                       {"password", "[REDACTED_len=6]"},
                       {"retry_count", 3},
                       {"shipping", "[REDACTED_DICT]"},
                       {"api_token", "[REDACTED_INT]"},
                       {"auth_ratio", "[REDACTED_FLOAT]"},
                       {"cookies", "[REDACTED_LIST]"},
                       {"secret_flag", true},
                       {"token_none", nullptr},
                       {"pin_empty", ""},
                       {"employee_ref_id", "[REDACTED_len=3]"},
                       {"session_note", "kept 123-45-6789"},
                       {"nested", Value::object({{"user_password", "[REDACTED_len=3]"}})},
                   }));
  EXPECT_EQ(scrubber.get_stats()["keys_scrubbed"], 10);
  scrubber.reset_stats();
  EXPECT_EQ(scrubber.get_stats()["keys_scrubbed"], 0);
}

TEST(PIIScrubber, ATextThatHitsTheMatchLimitBecomesTheReplacement) {
  PIIScrubber scrubber(Json{{"custom_patterns", {{"slow", "(\\.+)+$"}}}});
  EXPECT_EQ(scrubbed_text(scrubber, std::string(5000, '.') + "!"), Value("[REDACTED]"));
  EXPECT_EQ(scrubber.get_stats()["values_scrubbed"], 1);
}

TEST(PIIScrubber, AnInvalidCustomPatternIsNamed) {
  try {
    PIIScrubber scrubber(Json{{"custom_patterns", {{"broken", "a(b"}}}});
    FAIL() << "built";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("'broken'"), std::string::npos) << e.what();
  }
}

TEST(PIIScrubber, AdversarialTextsStayBounded) {
  // Long runs that almost match each pattern: the scrubber must finish and leave valid text.
  PIIScrubber scrubber(Json{{"scrub_ips", true}, {"scrub_uuids", true}});
  const std::string texts[] = {std::string(8192, '1'), std::string(8192, '@'),
                               std::string(4096, 'a') + std::string(4096, '.'), [] {
                                 std::string s;
                                 while (s.size() < 8192) s += "1.";
                                 return s;
                               }()};
  for (const auto& text : texts) {
    const Value out = scrubbed_text(scrubber, text);
    ASSERT_TRUE(out.is<std::string>());
  }
}

}  // namespace
}  // namespace quillmetry
