#include "corvane/probes/url_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/line_writer.h"
#include "tests/support/fake_native_bridge.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_process_runner.h"

namespace {

using corvane::FrontmostApp;
using corvane::PageInfo;
using corvane::WindowInfo;
using corvane::WindowRect;
using corvane_test::FakeNativeBridge;
using corvane_test::ScriptedProcessRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The probe's collaborators; the watcher is built on first use, so a test can set the bridge's
// offers first.
class Probe : public ::testing::Test {
 protected:
  Probe() {
    out.set_capture(
        [this](std::string_view text) { lines.emplace_back(text.substr(0, text.size() - 1)); });
  }

  corvane::UrlWatcher& watcher() {
    if (!watcher_) watcher_ = std::make_unique<corvane::UrlWatcher>(bridge, runner, out);
    return *watcher_;
  }

  std::vector<std::string> scripts_with(std::string_view marker) const {
    std::vector<std::string> scripts;
    for (const auto& run : processes.runs_with(std::string(marker))) scripts.push_back(run.argv[2]);
    return scripts;
  }

  FakeNativeBridge bridge;
  ScriptedProcessRunner processes;
  corvane_test::ManualClock clock;
  corvane::OsascriptRunner runner{processes, clock};
  base::LineWriter out{-1};
  std::vector<std::string> lines;

 private:
  std::unique_ptr<corvane::UrlWatcher> watcher_;
};

WindowInfo window(std::optional<long long> layer, std::optional<std::string> owner,
                  std::optional<long long> pid) {
  WindowInfo w;
  w.layer = layer;
  w.owner_name = std::move(owner);
  w.owner_pid = pid;
  return w;
}

TEST_F(Probe, WindowListSkipsSystemOwnersOtherLayersAndPidlessWindows) {
  struct Case {
    const char* name;
    std::vector<WindowInfo> windows;
    std::optional<long long> pid;
  };
  const Case cases[] = {
      {"first ordinary window", {window(0, "Finder", 10), window(0, "Mail", 11)}, 10},
      {"Dock and Spotlight skipped",
       {window(0, "Dock", 1), window(0, "Spotlight", 2), window(0, "Mail", 11)},
       11},
      {"other layer skipped", {window(25, "Finder", 10), window(0, "Mail", 11)}, 11},
      {"no layer counts as another layer",
       {window(std::nullopt, "Finder", 10), window(0, "Mail", 11)},
       11},
      {"zero or missing pid skipped",
       {window(0, "Ghost", 0), window(0, std::nullopt, std::nullopt), window(0, std::nullopt, 12)},
       12},
      {"only system windows",
       {window(0, "Window Server", 3), window(0, "Control Center", 4),
        window(0, "Notification Center", 5), window(0, "WindowManager", 6)},
       std::nullopt},
      {"empty list", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    bridge.windows = c.windows;
    EXPECT_EQ(watcher().quartz_frontmost_pid(), c.pid) << c.name;
  }
  EXPECT_EQ(bridge.pools_pushed(), bridge.window_list_calls) << "each read in its own pool";
  EXPECT_THAT(bridge.open_pools(), IsEmpty());
  EXPECT_THAT(processes.runs(), IsEmpty());
}

TEST_F(Probe, BridgeAnswerIsTakenAsItIs) {
  bridge.set_front_window(42, std::nullopt, "NoBundle");
  EXPECT_EQ(watcher().frontmost_bundle_and_name(), (FrontmostApp{std::nullopt, "NoBundle"}));
  EXPECT_THAT(processes.runs(), IsEmpty()) << "no script when the window list answers";
  EXPECT_THAT(lines, IsEmpty());
}

TEST_F(Probe, FallsBackToSystemEventsWhenTheWindowListHasNoAnswer) {
  processes.on(std::string(corvane::FRONTMOST_SCRIPT_MARKER),
               {ScriptedProcessRunner::output("com.apple.Finder|Finder")});
  bridge.windows = {window(0, "Dock", 1)};
  EXPECT_EQ(watcher().frontmost_bundle_and_name(), (FrontmostApp{"com.apple.Finder", "Finder"}));

  // A process id the registry does not know falls back too.
  bridge.windows = {window(0, "Gone", 99)};
  EXPECT_EQ(watcher().frontmost_bundle_and_name(), (FrontmostApp{"com.apple.Finder", "Finder"}));
  const auto runs = processes.runs_with(std::string(corvane::FRONTMOST_SCRIPT_MARKER));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_DOUBLE_EQ(runs[0].timeout_seconds, 1.0);
  EXPECT_THAT(lines, IsEmpty());
}

TEST_F(Probe, BridgeFailureIsWarnedAndFallsBack) {
  processes.on(std::string(corvane::FRONTMOST_SCRIPT_MARKER),
               {ScriptedProcessRunner::output("com.apple.Finder|Finder")});
  bridge.window_list_error = "window server gone";
  EXPECT_EQ(watcher().frontmost_bundle_and_name(), (FrontmostApp{"com.apple.Finder", "Finder"}));
  EXPECT_THAT(lines, ElementsAre("WARNING: Quartz frontmost failed (window server gone); "
                                 "falling back to AppleScript"));
  EXPECT_THAT(bridge.open_pools(), IsEmpty()) << "the pool is drained on the error path";

  lines.clear();
  bridge.window_list_error.reset();
  bridge.set_front_window(7, "com.x", "X");
  bridge.running_application_error = "registry gone";
  EXPECT_EQ(watcher().frontmost_bundle_and_name(), (FrontmostApp{"com.apple.Finder", "Finder"}));
  EXPECT_THAT(lines, ElementsAre("WARNING: Quartz frontmost failed (registry gone); falling back "
                                 "to AppleScript"));
}

TEST_F(Probe, WithoutTheBridgeSystemEventsDecides) {
  bridge.offers = FakeNativeBridge::no_capabilities();
  watcher();
  EXPECT_THAT(lines, ElementsAre("Warning: AppKit/Quartz not available. Using AppleScript "
                                 "fallback for app detection."));

  struct Case {
    ScriptedProcessRunner::Answer answer;
    FrontmostApp app;
    std::vector<std::string> warnings;
  };
  const std::string empty_warning =
      "WARNING: AppleScript returned empty result - app detection failed";
  const Case cases[] = {
      {ScriptedProcessRunner::output("com.apple.Finder|Finder"),
       {"com.apple.Finder", "Finder"},
       {}},
      {ScriptedProcessRunner::output("com.a|Name|With|Bars"), {"com.a", "Name|With|Bars"}, {}},
      {ScriptedProcessRunner::output("|Finder"), {"", "Finder"}, {}},
      {ScriptedProcessRunner::output("no separator"), {}, {}},
      {ScriptedProcessRunner::output(""), {}, {empty_warning}},
      {ScriptedProcessRunner::exit_status(1, "com.a|A"), {}, {empty_warning}},
  };
  for (const auto& c : cases) {
    lines.clear();
    processes.on(std::string(corvane::FRONTMOST_SCRIPT_MARKER), {c.answer});
    EXPECT_EQ(watcher().frontmost_bundle_and_name(), c.app) << c.answer.out;
    EXPECT_EQ(lines, c.warnings) << c.answer.out;
  }
  EXPECT_EQ(bridge.window_list_calls, 0);
}

TEST(WindowBounds, ExactlyFourNumbersCutToWholeNumbers) {
  struct Case {
    const char* text;
    std::optional<WindowRect> rect;
  };
  const Case cases[] = {
      {"10,20,800,600", WindowRect{10, 20, 800, 600}},
      {" 10.7, -3.7 ,800.0,600", WindowRect{10, -3, 800, 600}},
      {"+5,1e3,0,0", WindowRect{5, 1000, 0, 0}},
      {"", std::nullopt},
      {"10 20 800 600", std::nullopt},
      {"1,2,3", std::nullopt},
      {"1,2,3,4,5", std::nullopt},
      {"1,2,,4", std::nullopt},
      {"a,b,c,d", std::nullopt},
      {"1,2,3,4px", std::nullopt},
      {"inf,0,0,0", std::nullopt},
      {"nan,0,0,0", std::nullopt},
      {"+-5,0,0,0", std::nullopt},
      {"1e300,0,0,0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corvane::parse_window_bounds(c.text), c.rect) << "'" << c.text << "'";
  }
}

TEST_F(Probe, BoundsScriptCarriesTheNameAsALiteral) {
  processes.on(std::string(corvane::WINDOW_BOUNDS_SCRIPT_MARKER),
               {ScriptedProcessRunner::output("0,25,1440,875")});
  EXPECT_EQ(watcher().get_focused_window_bounds(R"(Sa"fa\ri)"), (WindowRect{0, 25, 1440, 875}));
  const auto runs = processes.runs_with(std::string(corvane::WINDOW_BOUNDS_SCRIPT_MARKER));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_THAT(runs[0].argv[2], HasSubstr(R"(set processName to "Sa\"fa\\ri")"));
  EXPECT_DOUBLE_EQ(runs[0].timeout_seconds, 2.0);
}

TEST_F(Probe, SafariPageDirectReadThenWindowMatch) {
  const std::string page(corvane::SAFARI_PAGE_SCRIPT_MARKER);
  const std::string match(corvane::SAFARI_WINDOW_MATCH_SCRIPT_MARKER);
  struct Case {
    const char* name;
    std::string direct;
    std::string matched;
    PageInfo result;
    std::size_t match_runs;
  };
  const Case cases[] = {
      {"direct read", "https://a.example/|SEPARATOR|A", "", {"https://a.example/", "A"}, 0},
      {"split at the first separator",
       "https://a/|SEPARATOR|T|SEPARATOR|x",
       "",
       {"https://a/", "T|SEPARATOR|x"},
       0},
      {"URL alone", "https://a/", "", {"https://a/", ""}, 0},
      {"title alone", "|SEPARATOR|Only a title", "", {"", "Only a title"}, 0},
      {"window match after an empty direct read",
       "",
       "https://b/|SEPARATOR|B",
       {"https://b/", "B"},
       1},
      {"nothing found", "", "", {}, 1},
  };
  for (const auto& c : cases) {
    processes.clear_runs();
    processes.on(page, {ScriptedProcessRunner::output(c.direct)});
    processes.on(match, {ScriptedProcessRunner::output(c.matched)});
    EXPECT_EQ(watcher().get_safari_url_and_title_for_focused_window(WindowRect{-8, 25, 800, 600}),
              c.result)
        << c.name;
    const auto match_runs = processes.runs_with(match);
    ASSERT_EQ(match_runs.size(), c.match_runs) << c.name;
    for (const auto& run : match_runs) {
      EXPECT_THAT(run.argv[2], HasSubstr("set wantX to -8\nset wantY to 25\nset wantW to 800\n"
                                         "set wantH to 600\n"));
    }
  }
}

TEST_F(Probe, SafariIsReadOnlyWhenFrontmostWithBounds) {
  const std::string bounds(corvane::WINDOW_BOUNDS_SCRIPT_MARKER);
  const std::string page(corvane::SAFARI_PAGE_SCRIPT_MARKER);
  processes.on(page, {ScriptedProcessRunner::output("https://s/|SEPARATOR|S")});

  bridge.set_front_window(5, "com.apple.Finder", "Finder");
  EXPECT_EQ(watcher().safari_url_and_title(), PageInfo{});
  EXPECT_THAT(processes.runs(), IsEmpty());

  bridge.set_front_window(6, "com.apple.Safari", "Safari");
  processes.on(bounds, {ScriptedProcessRunner::output("")});
  EXPECT_EQ(watcher().safari_url_and_title(), PageInfo{});
  EXPECT_THAT(processes.runs_with(page), IsEmpty()) << "no bounds, no page read";

  processes.on(bounds, {ScriptedProcessRunner::output("0,25,800,600")});
  EXPECT_EQ(watcher().safari_url_and_title(), (PageInfo{"https://s/", "S"}));
  EXPECT_EQ(watcher().active_browser_url(),
            (corvane::BrowserInfo{"Safari", "https://s/ [Page Title: S]"}));
}

TEST(FormatBrowserInfo, TitleWithoutUrlHasNoLeadingBlank) {
  struct Case {
    const char* url;
    const char* title;
    const char* shown;
    const char* display;
  };
  const Case cases[] = {
      {"https://a/", "A", "https://a/ [Page Title: A]", "https://a/ [Page Title: A]"},
      {"https://a/", "", "https://a/", "https://a/"},
      {"", "A", "[Page Title: A]", " [Page Title: A]"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corvane::format_browser_info("ignored", c.url, c.title), c.shown);
    EXPECT_EQ(corvane::page_display_string(c.url, c.title), c.display);
  }
}

}  // namespace
