#include "corvane/constants.h"

#include <gtest/gtest.h>

namespace {

namespace k = corvane::constants;

// Domains are compared with hosts taken from URLs: a scheme, "www.", a port, a path or a capital
// letter in the table would never match.
template <typename Table>
void expect_bare_hosts(const Table& table, const char* name) {
  for (const auto& entry : table) {
    std::string_view host;
    if constexpr (requires { entry.first; }) {
      host = entry.first;
    } else {
      host = entry;
    }
    SCOPED_TRACE(std::string(name) + ": " + std::string(host));
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(host.find_first_of(":/ ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string_view::npos);
    EXPECT_NE(host.substr(0, 4), "www.");
  }
}

TEST(Constants, SiteListsAreBareLowerCaseHosts) {
  expect_bare_hosts(k::PASSIVE_DOMAINS, "PASSIVE_DOMAINS");
  expect_bare_hosts(k::COMMUNICATION_DOMAINS, "COMMUNICATION_DOMAINS");
  expect_bare_hosts(k::MEETING_DOMAINS, "MEETING_DOMAINS");
  expect_bare_hosts(k::MEDIA_DOMAINS, "MEDIA_DOMAINS");
  for (auto domain : k::PASSIVE_DOMAINS) {
    EXPECT_TRUE(k::MEDIA_DOMAINS.contains(domain)) << domain;
  }
  EXPECT_EQ(k::DEFAULT_REDIRECT_URL.substr(0, 8), "https://");
}

TEST(Constants, ScriptableBrowsersAreTheChromeLikeOnesThenSafari) {
  std::size_t i = 0;
  for (const auto& entry : k::CHROME_LIKE_BROWSERS) {
    EXPECT_EQ(k::SCRIPTABLE_BROWSERS.items[i++], entry);
  }
  EXPECT_EQ(k::SCRIPTABLE_BROWSERS.items[4].first, "com.apple.Safari");
  EXPECT_EQ(k::SCRIPTABLE_BROWSERS.get("com.apple.Safari"), "Safari");
  EXPECT_EQ(k::MEETING_APPS.get("Zoom"), "zoom");
  EXPECT_EQ(k::MEETING_APPS.get("zoom"), std::nullopt);
  EXPECT_TRUE(k::PASSIVE_APPS.contains("com.spotify.client"));
  EXPECT_FALSE(k::COMMUNICATION_APPS.contains("slack"));
}

}  // namespace
