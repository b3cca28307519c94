#include "corvane/engine/usage_session.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using base::json::Value;
using corvane::domain_from_url;
using corvane::snapshot_fingerprint;

TEST(DomainFromUrl, NetworkLocationAsWritten) {
  struct Case {
    const char* url;
    const char* domain;
  };
  const Case cases[] = {
      {"", ""},
      {"https://www.YouTube.com/watch?v=1", "www.YouTube.com"},
      {"http://user:pw@host.example:8080/a", "user:pw@host.example:8080"},
      {"https://example.com?q=1", "example.com"},
      {"https://example.com#top", "example.com"},
      {"https://example.com", "example.com"},
      {"example.com/path", ""},
      {"mailto:someone@example.com", ""},
      {"//cdn.example/x", "cdn.example"},
      {"  https://lead.example/", "lead.example"},
      {"https://ta\tb.example/", "tab.example"},
      {"http://[::1]:8001/x", "[::1]:8001"},
      {"http://[::1/x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(domain_from_url(c.url), c.domain) << "url " << c.url;
  }
}

TEST(SnapshotFingerprint, ComparesOnlyTheContextValues) {
  EXPECT_EQ(snapshot_fingerprint(Value::object()), "");

  Value a = Value::parse(R"({"window_title": "main.cpp", "captured_at": "10:00",
      "artifact": {"id": "workspace:app", "type": "workspace"},
      "media": {"provider": "", "is_playing": false}})");
  Value later = a;
  later["captured_at"] = "10:15";
  later["extra"] = "not compared";
  EXPECT_EQ(snapshot_fingerprint(a), snapshot_fingerprint(later));

  Value retitled = a;
  retitled["window_title"] = "other.cpp";
  EXPECT_NE(snapshot_fingerprint(a), snapshot_fingerprint(retitled));

  // Absent truth values read as false and an absent window count as 0.
  Value explicit_defaults = a;
  explicit_defaults["window_topology"] = {{"front_app_window_count", 0},
                                          {"is_fullscreen_like", false}};
  explicit_defaults["meeting"] = {{"is_meeting", nullptr}};
  EXPECT_EQ(snapshot_fingerprint(a), snapshot_fingerprint(explicit_defaults));

  // A separator inside a title must not make two contexts alike.
  Value x = Value::parse(R"({"window_title": "a", "media": {"provider": "b|c"}})");
  Value y = Value::parse(R"({"window_title": "a|b", "media": {"provider": "c"}})");
  EXPECT_NE(snapshot_fingerprint(x), snapshot_fingerprint(y));
}

TEST(IoregIdle, FirstLineWithDigitsAfterTheKey) {
  struct Case {
    const char* output;
    double seconds;
  };
  const Case cases[] = {
      {"", 0.0},
      {"  | |   \"HIDIdleTime\" = 130000000000\n", 130.0},
      {"\"HIDIdleTime\" = none\n\"HIDIdleTime\" = 2500000000\n", 2.5},
      {"x 7 \"HIDIdleTime\" = 1000000000 9\n", 1.0},
      {"\"Other\" = 5\n", 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(corvane::parse_ioreg_idle_seconds(c.output), c.seconds)
        << "output " << c.output;
  }
}

TEST(PassiveSession, PlayersAndVideoSites) {
  struct Case {
    const char* bundle_id;
    const char* url;
    bool passive;
  };
  const Case cases[] = {
      {"com.spotify.client", "", true},
      {"com.google.Chrome", "https://www.youtube.com/watch?v=1", true},
      {"com.google.Chrome", "https://youtube.com/", true},
      {"com.google.Chrome", "https://m.youtube.com/", false},
      {"com.google.Chrome", "https://www.www.youtube.com/", false},
      {"com.google.Chrome", "https://example.com/", false},
      {"com.apple.dt.Xcode", "", false},
  };
  for (const auto& c : cases) {
    corvane::UsageSession session;
    session.bundle_id = c.bundle_id;
    session.url = c.url;
    EXPECT_EQ(corvane::is_passive_session(session), c.passive) << c.bundle_id << " " << c.url;
  }
}

}  // namespace
