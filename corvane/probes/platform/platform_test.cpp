#include "corvane/probes/platform/platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "base/line_writer.h"
#include "corvane/probes/platform/linux_monitor.h"
#include "corvane/probes/platform/macos_monitor.h"
#include "corvane/probes/platform/windows_monitor.h"
#include "tests/support/fake_native_bridge.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_process_runner.h"

namespace {

using corvane::PageInfo;
using corvane::platform::AppIdentity;
using corvane::platform::BasePlatformMonitor;
using corvane_test::FakeNativeBridge;
using corvane_test::ScriptedProcessRunner;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PlatformSeam : public ::testing::Test {
 protected:
  PlatformSeam() {
    out.set_capture([](std::string_view) {});
  }

  corvane::platform::MacOSMonitor& mac() {
    if (!watcher_) {
      watcher_ = std::make_unique<corvane::UrlWatcher>(bridge, runner, out);
      mac_ = std::make_unique<corvane::platform::MacOSMonitor>(bridge, *watcher_, processes);
    }
    return *mac_;
  }
  corvane::platform::PlatformDeps deps() {
    mac();
    return {bridge, *watcher_, processes};
  }
  void safari_page(const std::string& answer) {
    bridge.set_front_window(2, "com.apple.Safari", "Safari");
    processes.on(std::string(corvane::WINDOW_BOUNDS_SCRIPT_MARKER),
                 {ScriptedProcessRunner::output("0,25,800,600")});
    processes.on(std::string(corvane::SAFARI_PAGE_SCRIPT_MARKER),
                 {ScriptedProcessRunner::output(answer)});
  }

  FakeNativeBridge bridge;
  ScriptedProcessRunner processes;
  corvane_test::ManualClock clock;
  corvane::OsascriptRunner runner{processes, clock};
  base::LineWriter out{-1};

 private:
  std::unique_ptr<corvane::UrlWatcher> watcher_;
  std::unique_ptr<corvane::platform::MacOSMonitor> mac_;
};

TEST_F(PlatformSeam, FactoryPicksTheImplementationByPlatformName) {
  using corvane::platform::get_platform_monitor;
  const auto is_mac = [](const BasePlatformMonitor& m) {
    return dynamic_cast<const corvane::platform::MacOSMonitor*>(&m) != nullptr;
  };
  const auto is_linux = [](const BasePlatformMonitor& m) {
    return dynamic_cast<const corvane::platform::LinuxMonitor*>(&m) != nullptr;
  };
  const auto is_windows = [](const BasePlatformMonitor& m) {
    return dynamic_cast<const corvane::platform::WindowsMonitor*>(&m) != nullptr;
  };
  EXPECT_TRUE(is_mac(*get_platform_monitor(deps(), "darwin")));
  EXPECT_TRUE(is_windows(*get_platform_monitor(deps(), "win32")));
  EXPECT_TRUE(is_linux(*get_platform_monitor(deps(), "linux")));
  EXPECT_TRUE(is_linux(*get_platform_monitor(deps(), "linux2")));
  EXPECT_EQ(corvane::platform::running_platform_name(), "linux");
  EXPECT_TRUE(is_linux(*get_platform_monitor(deps())));

  try {
    get_platform_monitor(deps(), "sunos5");
    ADD_FAILURE() << "no error for an unknown platform";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported platform: sunos5");
  }
}

TEST_F(PlatformSeam, PlaceholdersNameTheirBrowsersAndImplementNothingElse) {
  corvane::platform::LinuxMonitor linux_monitor;
  corvane::platform::WindowsMonitor windows_monitor;
  const std::pair<BasePlatformMonitor*, const char*> cases[] = {
      {&linux_monitor, "Linux monitoring not yet implemented"},
      {&windows_monitor, "Windows monitoring not yet implemented"},
  };
  for (const auto& [monitor, text] : cases) {
    const auto expect_not_implemented = [text = text](const std::function<void()>& probe) {
      try {
        probe();
        ADD_FAILURE() << "no error: " << text;
      } catch (const corvane::platform::NotImplementedError& e) {
        EXPECT_STREQ(e.what(), text);
      }
    };
    expect_not_implemented([m = monitor] { m->get_frontmost_app(); });
    expect_not_implemented([m = monitor] { m->get_active_browser_url("firefox"); });
    expect_not_implemented([m = monitor] { m->get_system_idle_seconds(); });
  }
  EXPECT_THAT(linux_monitor.get_browser_ids(),
              ElementsAre("brave-browser", "chromium", "firefox", "google-chrome", "opera"));
  EXPECT_THAT(windows_monitor.get_browser_ids(),
              ElementsAre("brave.exe", "chrome.exe", "firefox.exe", "msedge.exe", "opera.exe"));
  EXPECT_EQ(mac().get_browser_ids().size(), 7u);
  EXPECT_EQ(mac().get_browser_ids().count("company.thebrowser.Browser"), 1u);
}

TEST_F(PlatformSeam, SafariPageIsSplitBackIntoUrlAndTitle) {
  struct Case {
    const char* answer;
    std::optional<PageInfo> page;
  };
  const Case cases[] = {
      {"https://a.example/x|SEPARATOR|Plain", PageInfo{"https://a.example/x", "Plain"}},
      {"https://a.example/x|SEPARATOR|Tab [1] of [2]",
       PageInfo{"https://a.example/x", "Tab [1 of [2"}},
      {"https://a.example/x", PageInfo{"https://a.example/x", ""}},
      {"|SEPARATOR|Only a title", PageInfo{"", "Only a title"}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    safari_page(c.answer);
    // A fresh read each time: the seam has no poll interval of its own.
    EXPECT_EQ(mac().get_active_browser_url("ignored"), c.page) << c.answer;
  }
  bridge.set_front_window(1, "com.apple.Finder", "Finder");
  EXPECT_EQ(mac().get_active_browser_url("com.apple.Safari"), std::nullopt);
}

TEST_F(PlatformSeam, FrontmostPrefersTheWorkspaceRecord) {
  bridge.set_front_window(1, "com.apple.Finder", "Finder");
  bridge.workspace_frontmost = corvane::RunningApplication{5, std::nullopt, "Terminal", false};
  EXPECT_EQ(mac().get_frontmost_app(), (AppIdentity{"", "Terminal"}));

  bridge.workspace_frontmost.reset();
  EXPECT_EQ(mac().get_frontmost_app(), (AppIdentity{"com.apple.Finder", "Finder"}));

  bridge.offers.frontmost_application = false;
  bridge.set_front_window(1, std::nullopt, "Finder");
  EXPECT_EQ(mac().get_frontmost_app(), (AppIdentity{std::nullopt, "Finder"}));

  bridge.offers.frontmost_application = true;
  bridge.frontmost_error = "workspace broke";
  EXPECT_THROW(mac().get_frontmost_app(), std::runtime_error);
}

TEST_F(PlatformSeam, IdleTimeFromTheBridgeElseFromIoreg) {
  bridge.idle_seconds = 42.5;
  EXPECT_DOUBLE_EQ(mac().get_system_idle_seconds(), 42.5);
  EXPECT_THAT(processes.runs(), IsEmpty());

  const std::string ioreg_out =
      "+-o IOHIDSystem  <class IOHIDSystem>\n"
      "    | |   \"HIDIdleTime\" = 2500000000\n";
  processes.on("ioreg", {ScriptedProcessRunner::output(ioreg_out)});
  bridge.idle_error = "no event source";
  EXPECT_DOUBLE_EQ(mac().get_system_idle_seconds(), 2.5);
  ASSERT_EQ(processes.runs().size(), 1u);
  EXPECT_THAT(processes.runs()[0].argv, ElementsAre("ioreg", "-c", "IOHIDSystem"));
  EXPECT_TRUE(processes.runs()[0].new_session);
  EXPECT_DOUBLE_EQ(processes.runs()[0].timeout_seconds, 2.0);

  bridge.offers.input_idle = false;
  processes.on("ioreg", {ScriptedProcessRunner::output("no idle key here\n")});
  EXPECT_DOUBLE_EQ(mac().get_system_idle_seconds(), 0.0);
  processes.on("ioreg", {ScriptedProcessRunner::exit_status(1, ioreg_out)});
  EXPECT_DOUBLE_EQ(mac().get_system_idle_seconds(), 0.0);
  processes.on("ioreg", {ScriptedProcessRunner::timed_out()});
  EXPECT_DOUBLE_EQ(mac().get_system_idle_seconds(), 0.0);
}

TEST(HidIdleTime, FirstLineWithTheKeyDecides) {
  struct Case {
    const char* output;
    double seconds;
  };
  const Case cases[] = {
      {"\"HIDIdleTime\" = 1000000000", 1.0},
      {"a\n\"HIDIdleTime\" = 123456789\n\"HIDIdleTime\" = 5", 0.123456789},
      {"\"HIDIdleTime\" = none\n\"HIDIdleTime\" = 5000000000", 0.0},
      {"12345 before \"HIDIdleTime\"", 0.0},
      {"", 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(corvane::platform::parse_hid_idle_seconds(c.output), c.seconds) << c.output;
  }
}

}  // namespace
