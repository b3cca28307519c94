// The onboarding page in a real browser: headless Chromium loads shell/dist's page, style sheet
// and script from a loopback HTTP server (the page's policy allows only its own origin). A
// driver script, served beside them and added after the page's own script, clicks both buttons
// and reports through the console what the browser computed; with the stand-in bridge loaded
// before the page's script, the clicks reach it instead. The browser's console goes to its
// standard error, the final DOM to its standard output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/polling.h"
#include "tests/support/process_driver.h"
#include "tests/support/temp_home.h"

namespace corvane_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs at DOMContentLoaded, which comes after every deferred script, so the page's own script has
// already wired both buttons before the clicks. Each report is one console line that starts with a
// tag for console_lines to find. No report may contain a double quote, because the capture stops
// at one; that is why the widths are a JSON array of bare numbers. The violation listener is
// attached while the page is still parsing, so a blocked resource anywhere on the page yields a
// VIOLATION line.
const char* kDriver = R"JS(
document.addEventListener("securitypolicyviolation", (e) => {
  console.log("VIOLATION " + e.violatedDirective + " " + e.blockedURI);
});
document.addEventListener("DOMContentLoaded", () => {
  // Headless windows are at least 500 wide: lay the page out at the window's 480.
  document.documentElement.style.width = "480px";
  const widths = [...document.querySelectorAll(".ribbon .seg")].map(
      (e) => e.getBoundingClientRect().width);
  console.log("SEGS " + JSON.stringify(widths));
  console.log("RIBBON " + document.querySelector(".ribbon").getBoundingClientRect().height);
  const quit = document.getElementById("quit").getBoundingClientRect();
  const motto = document.querySelector(".motto").getBoundingClientRect();
  console.log("BOTTOM " + Math.ceil(Math.max(quit.bottom, motto.bottom)) + " WIDTH " +
              document.documentElement.getBoundingClientRect().width);
  console.log("SELECT " + getComputedStyle(document.body).userSelect);
  console.log("BG " + getComputedStyle(document.getElementById("continue")).backgroundColor);
  document.getElementById("continue").click();
  document.getElementById("quit").click();
  const running = document.getAnimations().filter((a) => a.playState === "running");
  console.log("RUNNING " + running.length);
  console.log("DRIVER DONE");
});
)JS";

// Defines window.__CORVANE__.core.invoke before the page's script runs. Each call logs its
// command, then its arguments as JSON or "no-args" when none are passed. It returns a promise that
// never settles, so nothing the page chains on the result ever runs.
const char* kBridge = R"JS(
window.__CORVANE__ = {
  core: {
    invoke(command, args) {
      console.log("INVOKED " + command + " " + (args === undefined ? "no-args" : JSON.stringify(args)));
      return new Promise(() => {});
    },
  },
};
)JS";

// Each test gets its own home, used for the browser profile, and its own loopback server. SetUp
// registers every path before a test loads a page, and load returns only once the browser has
// exited.
class OnboardingPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // CORVANE_SOURCE_DIR is set at build time, so the page, style sheet and script are read
    // straight from the source tree's shell/dist.
    const fs::path dist = fs::path(CORVANE_SOURCE_DIR) / "shell/dist";
    const std::string page = read_text(dist / "onboarding.html");
    const std::string own = "<script src=\"onboarding.js\" defer></script>";
    // Both variants are built around the page's own script tag; if the markup stops matching,
    // SetUp ends here instead of serving a page without the driver.
    ASSERT_NE(page.find(own), std::string::npos);
    std::string plain = page;
    // The driver's tag goes right after the page's own, and both are deferred, so deferred scripts
    // run in document order and onboarding.js runs first.
    plain.replace(plain.find(own), own.size(), own + "<script src=\"driver.js\" defer></script>");
    std::string bridged = plain;
    // Replacing zero characters inserts the bridge's tag just before the page's own tag. The
    // bridge tag is not deferred, so it runs during parsing, before any deferred script. The
    // driver tag added for plain stays in place.
    bridged.replace(bridged.find(own), 0, "<script src=\"bridge.js\"></script>");
    // Every resource is answered from the page's own origin under the relative names its src and
    // href attributes use.
    serve("/plain.html", plain, "text/html");
    serve("/bridged.html", bridged, "text/html");
    serve("/onboarding.css", read_text(dist / "onboarding.css"), "text/css");
    serve("/onboarding.js", read_text(dist / "onboarding.js"), "text/javascript");
    serve("/driver.js", kDriver, "text/javascript");
    serve("/bridge.js", kBridge, "text/javascript");
  }
  // Registers one fixed answer for the path, carrying the given Content-Type; a later call for the
  // same path is left to the service.
  void serve(const std::string& path, std::string body, const std::string& type) {
    ScriptedAnswer answer;
    answer.body = std::move(body);
    answer.headers = {{"Content-Type", type}};
    http_.answer(path, answer);
  }

  // console collects the console messages that enable-logging sends to standard error; dom is what
  // dump-dom prints.
  struct Run {
    std::string console;  // the browser's standard error
    std::string dom;
  };
  // Starts one headless browser per call and waits for it to exit. The virtual time budget of 3000
  // lets the page's timers and animations advance that far before the DOM is dumped. A profile
  // directory inside the temp home keeps runs from sharing state. A non-zero exit, or no exit
  // within 90 seconds, is recorded as a failure, but the captured output is still returned.
  Run load(const std::string& path, bool reduced_motion = false) {
    std::vector<std::string> argv{chromium(),
                                  "--headless=new",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--no-first-run",
                                  "--enable-logging=stderr",
                                  "--v=0",
                                  "--user-data-dir=" + (home_.path() / "profile").string(),
                                  "--window-size=480,778",
                                  "--virtual-time-budget=3000",
                                  "--dump-dom"};
    // Only the reduced-motion test passes this; it makes the page's prefers-reduced-motion media
    // query match.
    if (reduced_motion) argv.push_back("--force-prefers-reduced-motion");
    argv.push_back(http_.url(path));
    Environment env = child_environment(home_.path());
    ChildProcess browser(ProcessSpec{argv, env});
    EXPECT_EQ(browser.wait(90), 0);
    return Run{browser.stderr_text(), browser.stdout_text()};
  }
  // Takes the first of the two install paths that exists. When neither exists, the test is failed
  // and the first path is returned anyway, so the launch goes ahead and fails visibly.
  static std::string chromium() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
      if (fs::exists(p)) return p;
    }
    ADD_FAILURE() << "no chromium: scripts/setup installs it";
    return "/usr/bin/chromium";
  }
  // Matches messages logged in the form "TAG ...", source: and captures from the tag up to the
  // next double quote. The tag goes into the regex unescaped, so it must not contain regex
  // metacharacters. Each matching line adds one entry, so a report logged twice shows up twice.
  static std::vector<std::string> console_lines(const std::string& text, const std::string& tag) {
    std::vector<std::string> out;
    const std::regex line("\"(" + tag + "[^\"]*)\", source:");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  }

  TempHome home_;
  FakeHttpService http_;
};

TEST_F(OnboardingPage, WithoutABridgeTheClicksOnlySaySo) {
  const Run run = load("/plain.html");
  // Everything below reads the driver's lines, so the test stops here if the driver never
  // finished, and it prints the whole console.
  ASSERT_EQ(console_lines(run.console, "DRIVER DONE").size(), 1u) << run.console;
  // Without window.__CORVANE__ the page logs one such line per click, in click order: continue
  // first, then quit.
  EXPECT_EQ(console_lines(run.console, "invoke unavailable:"),
            (std::vector<std::string>{"invoke unavailable: onboarding_continue",
                                      "invoke unavailable: onboarding_quit"}));
  EXPECT_TRUE(console_lines(run.console, "VIOLATION").empty());
  // "Refused to" is how the browser words a blocked load in the console, which also covers loads
  // that the violation event does not report.
  EXPECT_THAT(run.console, Not(HasSubstr("Refused to")));
  // Animations run without the reduced-motion preference (the button bobs).
  const auto running = console_lines(run.console, "RUNNING ");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_NE(running[0], "RUNNING 0");

  // The seven segments in their proportions, on a 26-pixel ribbon; everything fits the window.
  const auto segs = console_lines(run.console, "SEGS ");
  ASSERT_EQ(segs.size(), 1u);
  // substr(5) drops "SEGS ", which leaves the JSON array the driver built.
  auto widths = base::json::parse(segs[0].substr(5));
  ASSERT_TRUE(widths && widths->size() == 7u) << segs[0];
  // The parts sum to 11.1. Each width's share of the measured total is compared with its part
  // divided by 11.1; the first segment, for example, must take 2.6 / 11.1, about 0.234 of the
  // ribbon, within 0.005.
  const double parts[] = {2.6, 1, 2, 0.8, 2.2, 1.1, 1.4};
  double total = 0;
  for (const auto& w : *widths) total += w.get<double>();
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_NEAR((*widths)[i].get<double>() / total, parts[i] / 11.1, 0.005) << i;
  }
  EXPECT_EQ(console_lines(run.console, "RIBBON "), std::vector<std::string>{"RIBBON 26"});
  // The window's web view is 480 x 778: the last line ends inside it.
  const auto bottom_line = console_lines(run.console, "BOTTOM ");
  ASSERT_EQ(bottom_line.size(), 1u);
  int bottom = 0, width = 0;
  // The driver already rounded the bottom up, so a last line ending at 777.2 reads 778 and still
  // passes.
  ASSERT_EQ(std::sscanf(bottom_line[0].c_str(), "BOTTOM %d WIDTH %d", &bottom, &width), 2);
  EXPECT_EQ(width, 480);
  EXPECT_LE(bottom, 778) << bottom_line[0];
  EXPECT_EQ(console_lines(run.console, "SELECT "), std::vector<std::string>{"SELECT none"});
  // Compared in getComputedStyle's rgb() form, not in the form the style sheet uses.
  EXPECT_EQ(console_lines(run.console, "BG "), std::vector<std::string>{"BG rgb(255, 119, 0)"});

  // Each fragment must appear verbatim in the dumped DOM. Fragments wrapped in > and < must be an
  // element's whole text, so a longer label that merely contains the word does not match.
  for (const char* text :
       {"<title>Welcome to corvane</title>", "Welcome",
        "Two permissions,<br>then it fades into the background.",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one sentence split over two lines
        "Grant these and corvane quietly reconstructs your day, so you wake up to an honest "
        "picture of where your focus actually went.",
        "What you'll wake up to", ">9a<", ">12p<", ">3p<", ">6p<", "Build", "Plan", "Learn",
        "Distracted", ">Sample<", "<strong>41 minutes</strong>", "Accessibility",
        "See what you're working in",
        "The app and window you're in, so corvane can build your timeline. It can't run "
        "without this one.",
        "Automation", "Read the page and what's playing",
        "Chrome, Safari, Spotify, Music, just the page you're on and whether media is going.",
        "Never your page content, keystrokes, or screenshots. Your data stays yours, delete "
        "any of it whenever you want.",
        "id=\"continue\"", ">Continue<",
        "You'll grant these in System Settings. corvane will point you to the right place.",
        "id=\"quit\"", ">Not now, quit corvane<", ">corvane<"}) {
    EXPECT_THAT(run.dom, HasSubstr(text));
  }
}

TEST_F(OnboardingPage, WithTheBridgeTheClicksInvokeBothCommandsWithoutArguments) {
  // Each click reaches invoke exactly once, in click order and with no arguments, and the page's
  // unavailable message never appears.
  const Run run = load("/bridged.html");
  ASSERT_EQ(console_lines(run.console, "DRIVER DONE").size(), 1u) << run.console;
  EXPECT_EQ(console_lines(run.console, "INVOKED "),
            (std::vector<std::string>{"INVOKED onboarding_continue no-args",
                                      "INVOKED onboarding_quit no-args"}));
  EXPECT_TRUE(console_lines(run.console, "invoke unavailable:").empty());
  EXPECT_TRUE(console_lines(run.console, "VIOLATION").empty());
}

TEST_F(OnboardingPage, ReducedMotionStopsEveryAnimation) {
  // With the preference forced, getAnimations must list no running animation at the moment just
  // after the clicks.
  const Run run = load("/plain.html", true);
  ASSERT_EQ(console_lines(run.console, "DRIVER DONE").size(), 1u) << run.console;
  EXPECT_EQ(console_lines(run.console, "RUNNING "), std::vector<std::string>{"RUNNING 0"});
}

}  // namespace
}  // namespace corvane_test
