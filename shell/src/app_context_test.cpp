/*
 * Checks the context generate_context builds from the embedded assets, each test building its own:
 * configuration and package fields, the two plug-in settings blocks with the release endpoint, the
 * four assets and the single-colour default icon, and the access policy, both as per-family
 * command counts and as allow-or-refuse decisions for window, origin and command triples.
 */
#include "shell/src/app_context.h"

#include <gtest/gtest.h>

#include <map>

#include "shell/src/build_settings.h"
#include "shell/src/embedded_assets.h"

namespace corvane_lib {
namespace {

TEST(ApplicationContext, ConfigurationAndPackage) {
  const ApplicationContext c = generate_context(embedded_assets());
  EXPECT_EQ(c.config.product_name, "corvane");
  EXPECT_EQ(c.config.version, "2.9.7");
  EXPECT_EQ(c.config.identifier, "com.corvane.desktop");
  EXPECT_EQ(c.config.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
  EXPECT_TRUE(c.config.windows.empty());
  EXPECT_EQ(c.config.content_security_policy, "default-src 'self'");
  EXPECT_TRUE(c.config.with_global_bridge);
  EXPECT_EQ(c.package.version.text(), "2.9.7");
  EXPECT_EQ(c.package.authors, "corvane");
  // rfind with start position 0 can match only at the beginning, so this is a starts-with check on
  // the description.
  EXPECT_EQ(c.package.description.rfind("corvane - ", 0), 0u);
  EXPECT_EQ(c.permission_manifests.size(), 14u);
  EXPECT_EQ(c.page_scripts.size(), 5u);
  EXPECT_NE(c.page_scripts[0].find("window.__CORVANE__.core"), std::string::npos);
}

TEST(ApplicationContext, PluginSettingsWithTheReleaseEndpoint) {
  const ApplicationContext c = generate_context(embedded_assets());
  const auto& plugins = c.config.plugins;
  // ASSERT ends the test here when the count is wrong, before the lookups below index into the
  // object.
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(base::json::write(plugins["deep-link"], base::json::Layout::kCompact),
            R"({"desktop":{"schemes":["corvane"]}})");
  EXPECT_EQ(plugins.begin().key(), "deep-link");
  const auto& updater = plugins["updater"];
  EXPECT_EQ(updater["active"], true);
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  // Pins the endpoint's form: the web service origin followed by the release check path with its
  // three placeholders, unfilled.
  EXPECT_EQ(
      updater["endpoints"][0],
      std::string(build_settings::kWebServiceOrigin) +
          "/api/v1/release/check?current_version={{current_version}}&target={{target}}-{{arch}}");
  EXPECT_EQ(updater["pubkey"], std::string(build_settings::kUpdatePubkey));
  // Passes only in builds configured for the linux target.
  EXPECT_EQ(build_settings::kTarget, "linux");
  EXPECT_FALSE(build_settings::kArch.empty());
}

TEST(ApplicationContext, AssetsAndDefaultWindowIcon) {
  const ApplicationContext c = generate_context(embedded_assets());
  ASSERT_EQ(c.assets.size(), 4u);
  const std::string index(c.assets.at("/index.html").bytes);
  EXPECT_NE(index.find("<body>corvane</body>"), std::string::npos);
  EXPECT_NE(c.assets.at("/onboarding.html").bytes.find("<html"), std::string::npos);
  EXPECT_EQ(c.assets.at("/index.html").mime, "text/html");
  EXPECT_EQ(c.assets.at("/onboarding.css").mime, "text/css");
  EXPECT_EQ(c.assets.at("/onboarding.js").mime, "text/javascript");

  const fw::Icon& icon = c.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 by 32 pixels at four bytes each gives 4096 bytes.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Steps one pixel at a time; every pixel must carry the same four byte values, so the icon is
  // one flat colour.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    ASSERT_EQ(icon.rgba[i], 0x4D) << i;
    ASSERT_EQ(icon.rgba[i + 1], 0xB3) << i;
    ASSERT_EQ(icon.rgba[i + 2], 0xA2) << i;
    ASSERT_EQ(icon.rgba[i + 3], 0xFF) << i;
  }
}

TEST(AccessPolicy, OneHundredSixCommandsByFamily) {
  std::map<std::string, int> per_family;
  // The text before the first bar names the family: "deep-link|get_current" counts under
  // "deep-link".
  for (const std::string& c : allowed_page_commands()) ++per_family[c.substr(0, c.find('|'))];
  const std::map<std::string, int> expected = {
      {"app", 7},     {"event", 4},         {"image", 5},     {"menu", 22},
      {"path", 8},    {"resources", 1},     {"tray", 11},     {"webview", 4},
      {"window", 26}, {"notification", 16}, {"deep-link", 1}, {"process", 1}};
  EXPECT_EQ(per_family, expected);
  const ApplicationContext c = generate_context(embedded_assets());
  // 106 is the sum of the expected counts above, so the policy holds as many entries as the list
  // it was filled from.
  EXPECT_EQ(c.policy.allowed.size(), 106u);
}

TEST(AccessPolicy, LocalPagesInAnyWindowOnly) {
  const fw::AccessPolicy policy = generate_context(embedded_assets()).policy;
  const std::string local(fw::kAssetOrigin);
  struct Case {
    const char* window;
    std::string origin;
    const char* command;
    bool allowed;
  };
  // Covers the three ways a call is refused: a command missing from a listed family
  // (window|set_title), a family with no page commands at all (updater), and an origin other than
  // the framework's asset origin, even for a listed command. The window label varies freely
  // because the policy admits every window.
  const Case cases[] = {
      {"onboarding", local, "app|version", true},
      {"any-label", local, "window|title", true},
      {"onboarding", local, "deep-link|get_current", true},
      {"onboarding", local, "process|open", true},
      {"onboarding", local, "window|set_title", false},
      {"onboarding", local, "window|close", false},
      {"onboarding", local, "webview|create", false},
      {"onboarding", local, "process|spawn", false},
      {"onboarding", local, "process|kill", false},
      {"onboarding", local, "updater|check", false},
      {"onboarding", local, "deep-link|register", false},
      {"onboarding", "https://corvane.app", "app|version", false},
      {"onboarding", "corvane-app://localhost.evil", "app|version", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy.allows(c.window, c.origin, c.command), c.allowed)
        << c.window << " " << c.origin << " " << c.command;
  }
}

}  // namespace
}  // namespace corvane_lib
