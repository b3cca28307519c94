/*
 * Tests the tray menu. The pure builders are covered first: the sync status label, the rule row
 * label and the whole item list built from a MenuSnapshot and MenuFiles. Then a fixture with a
 * temporary home covers the readers that fill those inputs from the data files and the shared
 * state. Each item is flattened by lines into one string, so a whole menu is checked in one
 * comparison against an expected head joined to a tail. The fixture tests write and remove data
 * files between builds, so each step depends on what the previous one left or cleared.
 */
#include "shell/src/menu.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/tray_fixture.h"

namespace corvane_lib {
namespace {

// Flattens items into comparable strings: a separator becomes "---"; any other item becomes
// "id|label|" followed by "e" when enabled and "-" when disabled.
std::vector<std::string> lines(const std::vector<fw::MenuItem>& items) {
  std::vector<std::string> out;
  for (const fw::MenuItem& item : items) {
    out.push_back(item.separator ? "---"
                                 : item.id + "|" + item.label + (item.enabled ? "|e" : "|-"));
  }
  return out;
}

// Builds a RuleStatus with only the three fields the row label reads; the remaining fields keep
// their defaults.
RuleStatus rule(std::string name, double remaining, bool exceeded = false) {
  RuleStatus r;
  r.name = std::move(name);
  r.remaining_minutes = remaining;
  r.exceeded = exceeded;
  return r;
}

// The cases mark each bucket edge. Below 60 seconds the label reads "just now". Minutes are
// floored up to 3599 (119 gives 1 min). Hours are floored up to 86399 (7199 gives 1 hour). From
// 86400 on, up to the largest uint64, the label is the offline text.
TEST(SyncStatusLabel, EveryEdge) {
  const std::pair<std::optional<std::uint64_t>, const char*> cases[] = {
      {std::nullopt, "Sync: waiting..."},
      {0, "Synced just now"},
      {59, "Synced just now"},
      {60, "Synced 1 min ago"},
      {119, "Synced 1 min ago"},
      {120, "Synced 2 min ago"},
      {3599, "Synced 59 min ago"},
      {3600, "Synced 1 hour ago"},
      {7199, "Synced 1 hour ago"},
      {7200, "Synced 2 hours ago"},
      {86399, "Synced 23 hours ago"},
      {86400, "Offline \u2014 saving locally"},
      {std::numeric_limits<std::uint64_t>::max(), "Offline \u2014 saving locally"},
  };
  for (const auto& [age, label] : cases) {
    EXPECT_EQ(sync_status_label(age), label) << (age ? std::to_string(*age) : "absent");
  }
}

// Names shorter than 28 bytes are padded with spaces to 28 bytes. A name of 28 bytes or more gets
// two spaces. Minutes are floored: 12.7 gives 12m, and 125.5 gives 2h 5m. Negative or NaN time
// shows 0m. An exceeded rule shows "exceeded" whatever its time.
TEST(RuleRowLabel, PaddedByUtf8BytesThenTheTimeLeft) {
  const std::string name28(28, 'n');
  // Padding counts bytes, so this name gets 23 spaces rather than 24.
  const std::string cafe = "Caf\xC3\xA9";  // 5 bytes, 4 characters
  struct Case {
    RuleStatus rule;
    std::string label;
  };
  // The 1e12 case saturates: 71582788 h 15 m is 71582788 * 60 + 15 = 4294967295 minutes. The
  // control-character case drops \n, \x1b, \t and the two-byte U+0085, leaving 10 bytes, so 18
  // spaces follow.
  const Case cases[] = {
      {rule("Twitter", 12.7), "Twitter" + std::string(21, ' ') + "12m left"},
      {rule(name28, 5.0), name28 + "  5m left"},
      {rule(name28 + "xyz", 5.0), name28 + "xyz  5m left"},
      {rule(cafe, 1.0), cafe + std::string(23, ' ') + "1m left"},
      {rule(std::string(27, 'a'), 0.5), std::string(27, 'a') + " 0m left"},
      {rule("", 1.0), std::string(28, ' ') + "1m left"},
      {rule("a", 59.99), "a" + std::string(27, ' ') + "59m left"},
      {rule("a", 60.0), "a" + std::string(27, ' ') + "1h 0m left"},
      {rule("a", 125.5), "a" + std::string(27, ' ') + "2h 5m left"},
      {rule("a", -3.0), "a" + std::string(27, ' ') + "0m left"},
      {rule("a", std::numeric_limits<double>::quiet_NaN()), "a" + std::string(27, ' ') + "0m left"},
      {rule("a", 1e12), "a" + std::string(27, ' ') + "71582788h 15m left"},
      {rule("a", 12.0, true), "a" + std::string(27, ' ') + "exceeded"},
      {rule("a", -1.0, true), "a" + std::string(27, ' ') + "exceeded"},
      // Control characters are dropped, then the name is padded by what is left.
      {rule("You\nTube\x1b[2J\t\u0085", 1.0), "YouTube[2J" + std::string(18, ' ') + "1m left"},
  };
  for (const Case& c : cases) EXPECT_EQ(rule_row_label(c.rule), c.label) << c.rule.name;
}

// The menu's last seven rows while monitoring is on; only the toggle's label changes when it is
// off.
const std::vector<std::string> kFixedTail = {"toggle_monitoring|Pause Monitoring|e",
                                             "---",
                                             "dashboard|Autopsy|e",
                                             "settings|Settings|e",
                                             "devices|Devices|e",
                                             "---",
                                             "quit|Quit corvane|e"};

// Appends tail to head; passing a different tail lets a test swap in the monitoring-off rows.
std::vector<std::string> with_tail(std::vector<std::string> head,
                                   const std::vector<std::string>& tail = kFixedTail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(TrayMenuItems, WholeMenus) {
  // The header row is always disabled and carries the build's version.
  const std::string header = "header|corvane v2.9.7|-";
  // Monitoring on, nothing optional.
  EXPECT_EQ(lines(tray_menu_items(MenuSnapshot{}, MenuFiles{})),
            with_tail({header, "sync_status|Sync: waiting...|-", "---"}));

  // Every group at once: the revoked pair wins over sign-in, rules in list order.
  MenuSnapshot all;
  // Setting every optional input shows the group order: accessibility, extension, update, account,
  // rules. Each group is followed by a separator.
  all.is_monitoring = false;
  all.last_sync_age_secs = 61;
  all.accessibility_granted = false;
  all.pending_update = "3.1.0";
  all.rules = {rule("A", 1.0), rule("B", 2.0, true), rule("C", 90.0)};
  // The revoked field is true and the configured field is false, yet the account group is the
  // revoked pair and not the plain sign-in row.
  MenuFiles files{ExtensionState::kStale, true, false};
  // 27 spaces follow each one-byte rule name to reach 28 bytes. Rule C's 90 minutes renders as 1h
  // 30m.
  const std::string pad(27, ' ');
  EXPECT_EQ(lines(tray_menu_items(all, files)),
            with_tail({header, "sync_status|Synced 1 min ago|-", "---",
                       "grant_accessibility|\u26A0  Grant Accessibility to track activity|e", "---",
                       "fix_browser_extension|\u26A0  Browser extension stopped: reload it|e",
                       "---", "install_update|\u2B06  Update to v3.1.0 (install & restart)|e",
                       "---", "revoked_msg|Device disconnected|-", "sign_in|Reconnect...|e", "---",
                       "rules_header|Rules|-", "rule_0|A" + pad + "1m left|-",
                       "rule_1|B" + pad + "exceeded|-", "rule_2|C" + pad + "1h 30m left|-", "---"},
                      {"toggle_monitoring|Start Monitoring|e", "---", "dashboard|Autopsy|e",
                       "settings|Settings|e", "devices|Devices|e", "---", "quit|Quit corvane|e"}));

  // An update version from outside shows without its control characters.
  MenuSnapshot odd_update;
  odd_update.pending_update = "9.9\n\x1b[31m";
  // Row 3 is the update row because a default snapshot adds nothing between the sync separator and
  // it.
  EXPECT_EQ(lines(tray_menu_items(odd_update, MenuFiles{})).at(3),
            "install_update|\u2B06  Update to v9.9[31m (install & restart)|e");

  // Not configured, no extension, Accessibility granted.
  MenuSnapshot granted;
  granted.accessibility_granted = true;
  // A kAbsent extension and an unconfigured device each add their own group.
  EXPECT_EQ(lines(tray_menu_items(granted, MenuFiles{ExtensionState::kAbsent, false, false})),
            with_tail({header, "sync_status|Sync: waiting...|-", "---",
                       "fix_browser_extension|\u26A0  No browser extension: sites aren't tracked|e",
                       "---", "sign_in|Sign in to connect...|e", "---"}));
}

class MenuFromFiles : public testing::TrayFixture {};

TEST_F(MenuFromFiles, ExtensionStateFromCaptureHealth) {
  // Only a top-level object whose browser_extension is exactly "stale" or "absent" maps to a
  // state. Case variants, non-strings, arrays, trailing text, a leading UTF-8 BOM, truncated JSON
  // and a missing file all give kNone.
  const std::pair<std::optional<std::string>, ExtensionState> cases[] = {
      {std::nullopt, ExtensionState::kNone},
      {R"({"browser_extension": "stale"})", ExtensionState::kStale},
      {R"({"browser_extension": "absent", "other": 1})", ExtensionState::kAbsent},
      {R"({"browser_extension": "ok"})", ExtensionState::kNone},
      {R"({"browser_extension": "Stale"})", ExtensionState::kNone},
      {R"({"browser_extension": 5})", ExtensionState::kNone},
      {R"(["stale"])", ExtensionState::kNone},
      {R"({"browser_extension": "stale"} x)", ExtensionState::kNone},
      {"\xEF\xBB\xBF{\"browser_extension\": \"stale\"}", ExtensionState::kNone},
      {"{", ExtensionState::kNone},
  };
  for (const auto& [content, expected] : cases) {
    // The file is removed first, so a case without content is not read from the previous case.
    std::filesystem::remove(home_.data_file("capture_health.json"));
    if (content) home_.write_data_file("capture_health.json", *content);
    EXPECT_EQ(read_extension_state(), expected) << (content ? *content : "(none)");
  }
}

TEST_F(MenuFromFiles, BuildReadsTheSnapshotAndTheThreeFiles) {
  {
    // The scope ends the lock before build_tray_menu reads the state.
    auto s = state_->lock();
    s->rules = {rule("Twitter", 12.7)};
    // 30 seconds is under a minute, so the label reads "just now".
    s->last_sync_age_secs = 30;
  }
  // The revoked file's contents are not shown; only its presence yields the revoked pair.
  home_.write_data_file("revoked", "Device revoked by user. Re-connect via Sign In.\n");
  home_.write_data_file("capture_health.json", R"({"browser_extension": "absent"})");
  const fw::Menu menu = build_tray_menu(handle());
  EXPECT_EQ(lines(menu.items),
            with_tail({"header|corvane v2.9.7|-", "sync_status|Synced just now|-", "---",
                       "fix_browser_extension|\u26A0  No browser extension: sites aren't tracked|e",
                       "---", "revoked_msg|Device disconnected|-", "sign_in|Reconnect...|e", "---",
                       "rules_header|Rules|-",
                       "rule_0|Twitter" + std::string(21, ' ') + "12m left|-", "---"}));
  // With config.json present and the other two files removed, the menu is header, sync, separator
  // and the 7-row tail, 10 items in all.
  home_.write_data_file("config.json", R"({"api_key": "k"})");
  std::filesystem::remove(home_.data_file("revoked"));
  std::filesystem::remove(home_.data_file("capture_health.json"));
  state_->lock()->rules.clear();
  EXPECT_EQ(build_tray_menu(handle()).items.size(), 10u);
  // After the fixture's "fail menu" control, the build fails with fw::Error instead of returning a
  // menu.
  EXPECT_EQ(control("fail menu"), "ok");
  EXPECT_THROW(build_tray_menu(handle()), fw::Error);
}

}  // namespace
}  // namespace corvane_lib
