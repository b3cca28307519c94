/*
 * Tests the tray's pure helpers with tables of states and file contents, then the timer and setup
 * against a headless backend whose tray state is read back as JSON. TrayTimerTest calls
 * TrayTimer::tick by hand with chosen counters, using one ManualClock as both clock and sleeper,
 * so no real second passes. The setup tests build a whole application. One parks the spawned timer
 * thread through the seams and restores them afterwards; the other injects a menu failure through
 * a file in the backend directory.
 */
#include "shell/src/tray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>

#include "shell/src/build_settings.h"
#include "tests/support/headless_backend.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/tray_fixture.h"

namespace corvane_lib {
namespace {

using testing::TrayFixture;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Only the countdown fields are set and the rest keep AppState defaults, so the title depends on
// the name and minutes alone.
AppState with_rule(std::string name, double minutes) {
  AppState s;
  s.rule_timer_active = true;
  s.active_rule_name = std::move(name);
  s.active_rule_remaining_minutes = minutes;
  return s;
}

// In the "huge" row, 1e300 minutes clamps to the uint64 maximum 18446744073709551615, which
// divided by 60 gives 307445734561825860 hours.
TEST(TrayTitle, FirstRowThatApplies) {
  struct Case {
    const char* what;
    AppState state;
    std::string title;
  };
  std::vector<Case> cases = {
      {"nothing", AppState{}, ""},
      {"12.7", with_rule("YouTube", 12.7), "YouTube 12m"},
      {"59.9", with_rule("YouTube", 59.9), "YouTube 59m"},
      {"60", with_rule("YouTube", 60.0), "YouTube 1h"},
      {"119.9", with_rule("YouTube", 119.9), "YouTube 1h"},
      {"120", with_rule("YouTube", 120.0), "YouTube 2h"},
      {"negative", with_rule("YouTube", -3.0), "YouTube 0m"},
      {"NaN", with_rule("YouTube", kNaN), "YouTube 0m"},
      {"huge", with_rule("X", 1e300), "X 307445734561825860h"},
      {"empty name", with_rule("", 12.0), ""},
  };
  AppState inactive = with_rule("YouTube", 12.0);
  inactive.rule_timer_active = false;
  cases.push_back({"timer inactive", inactive, ""});
  AppState update = with_rule("YouTube", 12.0);
  update.pending_update = "3.0.0";
  cases.push_back({"update and rule", update, "\u2B06 \u00B7 YouTube 12m"});
  AppState update_alone;
  update_alone.pending_update = "3.0.0";
  cases.push_back({"update alone", update_alone, "\u2B06"});
  // Copying the update state shows the warning winning over both the arrow and the rule part.
  AppState denied = update;
  denied.accessibility_granted = false;
  cases.push_back({"denied wins", denied, "\u26A0"});
  AppState denied_paused = denied;
  denied_paused.is_monitoring = false;
  cases.push_back({"denied while paused", denied_paused, "\u26A0"});
  AppState granted = with_rule("YouTube", 12.0);
  granted.accessibility_granted = true;
  cases.push_back({"granted", granted, "YouTube 12m"});
  for (const Case& c : cases) EXPECT_EQ(tray_title(c.state), c.title) << c.what;
}

TEST(TrayTitle, PausedMarkerShowsForTwoPassesThenBlankForTwo) {
  std::string shown;
  // Tick 1 shows bars, ticks 2 and 3 show blanks, and ticks 4 and 5 show bars again.
  for (std::uint64_t tick = 1; tick <= 9; ++tick) shown += paused_marker(tick) == "||" ? 'M' : '_';
  EXPECT_EQ(shown, "M__MM__MM");
  EXPECT_EQ(paused_marker(2), "  ");
}

TEST(SaturatingWhole, NeverAnUndefinedCast) {
  EXPECT_EQ(saturating_whole<std::uint32_t>(kNaN), 0u);
  EXPECT_EQ(saturating_whole<std::uint32_t>(-0.5), 0u);
  EXPECT_EQ(saturating_whole<std::uint32_t>(59.99), 59u);
  // 4294967295.0 equals the maximum exactly, so it takes the clamp branch.
  EXPECT_EQ(saturating_whole<std::uint32_t>(4294967295.0), 4294967295u);
  EXPECT_EQ(saturating_whole<std::uint32_t>(1e12), 4294967295u);
  EXPECT_EQ(saturating_whole<std::uint32_t>(std::numeric_limits<double>::infinity()), 4294967295u);
  EXPECT_EQ(saturating_whole<std::uint64_t>(1e30), std::numeric_limits<std::uint64_t>::max());
  // 9007199254740993 cannot be held in a double; the literal rounds to 2^53, so the cast gives
  // 9007199254740992 without clamping.
  EXPECT_EQ(saturating_whole<std::uint64_t>(9007199254740993.0), 9007199254740992u);
}

TEST(LastSyncAge, DecimalSecondsOnlyAndNeverNegative) {
  corvane_test::TempHome home;
  corvane_test::ManualClock clock(1'700'000'000'500'000);  // 1700000000.5
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    std::optional<std::uint64_t> age;
  };
  // "1699999990.75" leaves 9.75 seconds, truncated to 9. "-5" is a valid time 1700000005.5 seconds
  // ago. "1e-400" underflows to zero.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"1699999990.0", 10},
      {"1699999990.75", 9},
      {" 1699999000\n", 1000},
      {"+1699999999", 1},
      {"1699999999.", 1},
      {"1.6999999995e9", 1},
      {"1700000005", 0},  // 5 seconds in the future
      {"-5", 1'700'000'005},
      {"1e-400", 1'700'000'000},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"0x1p4", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"1e400", std::nullopt},
      {"17000 00000", std::nullopt},
      {"1700000000\xFF", std::nullopt},
  };
  for (const Case& c : cases) {
    // Removing the file first makes a row without content really have no file, rather than the
    // previous row's file.
    std::filesystem::remove(home.data_file("last_sync"));
    if (c.content) home.write_data_file("last_sync", *c.content);
    EXPECT_EQ(last_sync_age(clock), c.age) << (c.content ? *c.content : "(none)");
  }
  home.write_data_file("last_sync", "1000");
  // -1 microsecond lies before the epoch, which last_sync_age refuses even with a valid file.
  clock.set(-1);
  EXPECT_EQ(last_sync_age(clock), std::nullopt) << "a clock before the epoch";
}

TEST(ConfigReaders, HasConfigAndServerUrl) {
  corvane_test::TempHome home;
  const std::string origin(build_settings::kWebServiceOrigin);
  struct Case {
    std::optional<std::string> content;
    bool configured;
    std::string base;
  };
  // Both readers are checked on the same file. A blank api_key still counts, and an all-slash
  // server_url trims to empty rather than the origin. A byte-order mark, trailing text or invalid
  // UTF-8 makes the file count as absent.
  const Case cases[] = {
      {std::nullopt, false, origin},
      {R"({"api_key":"k","server_url":"https://a.example/"})", true, "https://a.example"},
      {R"({"api_key":" ","server_url":"https://a.example//"})", true, "https://a.example"},
      {R"({"api_key":"","server_url":""})", false, ""},
      {R"({"server_url":"///"})", false, ""},
      {R"({"api_key":5,"server_url":5})", false, origin},
      {R"(["api_key"])", false, origin},
      {"{\"api_key\":\"k\"} trailing", false, origin},
      {"\xEF\xBB\xBF{\"api_key\":\"k\",\"server_url\":\"https://b.example\"}", false, origin},
      {"{\"api_key\":\"k\xFF\"}", false, origin},
      {"not json", false, origin},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(home.data_file("config.json"));
    if (c.content) home.write_data_file("config.json", *c.content);
    const std::string label = c.content ? *c.content : "(none)";
    EXPECT_EQ(has_config(), c.configured) << label;
    EXPECT_EQ(get_server_url(), c.base) << label;
  }
}

class TrayTimerTest : public TrayFixture {
 protected:
  TrayTimerTest() { home_.write_data_file("config.json", R"({"api_key":"k"})"); }
  // The clock reads 1700000100 seconds, 100 seconds after the last_sync value these tests write.
  corvane_test::ManualClock clock_{1'700'000'100'000'000};
};

TEST_F(TrayTimerTest, TitleEveryPassPausedMarkerWithTheFullRulePart) {
  create_item();
  EXPECT_TRUE(title().is_null()) << "the item starts with its icon only";
  // tick is called directly, so run's sleep is never used.
  TrayTimer timer(handle(), state_, clock_, clock_);
  timer.tick(1);
  EXPECT_EQ(title(), "");
  {
    auto s = state_->lock();
    *s = with_rule("YouTube", 12.4);
    s->pending_update = "3.0.0";
    s->is_monitoring = false;
  }
  std::vector<std::string> titles;
  for (std::uint64_t tick = 2; tick <= 5; ++tick) {
    timer.tick(tick);
    titles.push_back(title().get<std::string>());
  }
  // Ticks 2 and 3 have bit 1 set and show two blanks, while 4 and 5 show bars. The pending update
  // is not shown while paused.
  EXPECT_EQ(titles, (std::vector<std::string>{"   \u00B7 YouTube 12m", "   \u00B7 YouTube 12m",
                                              "|| \u00B7 YouTube 12m", "|| \u00B7 YouTube 12m"}));
  state_->lock()->accessibility_granted = false;
  timer.tick(6);
  EXPECT_EQ(title(), "\u26A0");
  {
    auto s = state_->lock();
    s->accessibility_granted = true;
    s->rule_timer_active = false;
  }
  timer.tick(7);
  // With no countdown the rule part is empty, leaving only tick 7's two-blank marker.
  EXPECT_EQ(title(), "  ");
}

TEST_F(TrayTimerTest, LastSyncEveryTenthPassMenuEveryThirtieth) {
  create_item();
  TrayTimer timer(handle(), state_, clock_, clock_);
  home_.write_data_file("last_sync", "1700000000");  // 100 s before the clock
  // Ticks 1 to 9 never read the file, so the age stays unset.
  for (std::uint64_t tick = 1; tick <= 9; ++tick) timer.tick(tick);
  EXPECT_EQ(state_->lock()->last_sync_age_secs, std::nullopt);
  timer.tick(10);
  EXPECT_EQ(state_->lock()->last_sync_age_secs, 100u);
  EXPECT_EQ(menu_lines()[1], "sync_status|Sync: waiting...|-") << "no rebuild before pass 30";
  home_.write_data_file("last_sync", "soon");
  // Unparseable content read at tick 20 clears the stored age.
  timer.tick(20);
  EXPECT_EQ(state_->lock()->last_sync_age_secs, std::nullopt);
  home_.write_data_file("last_sync", "1700000000");
  timer.tick(30);
  // The rebuild at tick 30 shows the 100-second age as one minute.
  EXPECT_EQ(menu_lines()[1], "sync_status|Synced 1 min ago|-");
}

TEST_F(TrayTimerTest, UpdateTrayKeepsTheOldMenuWhenTheBuildFails) {
  create_item();
  state_->lock()->pending_update = "3.0.0";
  // The control makes the next menu build fail and, as the second call shows, only that one. The
  // title is still set despite the failure.
  EXPECT_EQ(control("fail menu"), "ok");
  update_tray(handle());
  EXPECT_EQ(title(), "\u2B06") << "the title is still set";
  EXPECT_EQ(menu_lines()[3], "toggle_monitoring|Pause Monitoring|e");
  update_tray(handle());
  EXPECT_EQ(menu_lines()[3], "install_update|\u2B06  Update to v3.0.0 (install & restart)|e");
}

// A sleeper that never returns: the timer thread of a test application stays parked.
class ParkedSleeper final : public base::Sleeper {
 public:
  // The predicate is never true, so the thread blocks for good; a spurious wakeup just re-enters
  // the wait.
  void sleep_for(double) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [] { return false; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST(SetupTray, TheItemWithItsIconTooltipAndMenuButNoTitle) {
  // Never destroyed: the parked thread outlives the test.
  static ParkedSleeper& parked = *new ParkedSleeper;
  // The seams are set before the build, so the thread that setup_tray spawns takes the parked
  // sleeper and never ticks, while keeping the real clock.
  const TrayTimerSeams previous = set_tray_timer_seams({nullptr, &parked});
  corvane_test::TempHome home;
  corvane_test::LogCapture log(base::log::Level::kInfo);
  fw::Builder b;
  b.backend(corvane_test::headless_backend(home.path() / "ui"))
      .terminator(std::make_shared<testing::NoExit>())
      .args({"corvane"});
  b.manage<std::shared_ptr<CompanionBridgeTrait>>(std::make_shared<testing::RecordingBridge>());
  b.manage<SharedAppState>(std::make_shared<fw::PoisonMutex<AppState>>());
  b.setup(setup_tray);
  auto app = b.build(generate_context(embedded_assets()));
  EXPECT_EQ(app->run([](const fw::AppHandle& h, fw::RunEvent& e) {
    // Exiting at Ready lets setup run once before the written tray state is checked.
    if (std::holds_alternative<fw::run_event::Ready>(e)) h.exit(0);
  }),
            0);
  set_tray_timer_seams(previous);

  std::ifstream in(home.path() / "ui" / "tray.json");
  const auto tray = base::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(tray);
  EXPECT_EQ((*tray)["id"], "main");
  EXPECT_EQ((*tray)["visible"], true);
  EXPECT_EQ((*tray)["tooltip"], "corvane");
  // No text in the title: setup sets none, and the first Accessibility answer's refresh (trusted
  // on this machine) writes the empty title of a tray with nothing to count down.
  EXPECT_TRUE((*tray)["title"].is_null() || (*tray)["title"] == "") << (*tray)["title"];
  EXPECT_EQ((*tray)["icon"], (base::json::Value{{"w", 36}, {"h", 36}, {"template", true}}));
  EXPECT_EQ((*tray)["menu"].size(), 12u);
  EXPECT_EQ(log.count("System tray initialized"), 1);

  const fw::Icon icon = tray_icon();
  // 36 x 36 pixels x 4 bytes = 5184.
  ASSERT_EQ(icon.rgba.size(), 5184u);
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    EXPECT_EQ(icon.rgba[i] | icon.rgba[i + 1] | icon.rgba[i + 2], 0) << "black pixels only";
    EXPECT_TRUE(icon.rgba[i + 3] == 0 || icon.rgba[i + 3] == 255);
  }
}

TEST(SetupTray, AMenuBuildFailureFailsTheSetup) {
  corvane_test::TempHome home;
  std::filesystem::create_directories(home.path() / "ui");
  // A "menu" line in the backend's fail file makes the menu build throw.
  std::ofstream(home.path() / "ui" / "fail") << "menu\n";
  fw::Builder b;
  b.backend(corvane_test::headless_backend(home.path() / "ui"))
      .terminator(std::make_shared<testing::NoExit>())
      .args({"corvane"});
  b.manage<SharedAppState>(std::make_shared<fw::PoisonMutex<AppState>>());
  auto app = b.build(generate_context(embedded_assets()));
  // setup_tray is called directly on the built app, so its error string can be compared.
  EXPECT_EQ(setup_tray(*app), std::optional<std::string>("menu failed"));
  EXPECT_FALSE(app->handle().status_item_by_id(kTrayId));
}

}  // namespace
}  // namespace corvane_lib
