// The engine with the real desktop context objects (capture and observer) on the fake bridge:
// what the entry builds on a machine whose bridge has capabilities.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/line_writer.h"
#include "base/stop.h"
#include "corvane/context/context_capture.h"
#include "corvane/context/system_state_monitor.h"
#include "corvane/engine/monitor.h"
#include "corvane/probes/osascript_util.h"
#include "corvane/probes/url_watcher.h"
#include "corvane/store/local_db.h"
#include "tests/support/fake_native_bridge.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_process_runner.h"
#include "tests/support/temp_home.h"

namespace corvane {
namespace {

using base::json::Value;
using corvane_test::FakeNativeBridge;
using corvane_test::ScriptedProcessRunner;
using SteadyClock = std::chrono::steady_clock;

template <typename F>
bool eventually(F done, double seconds) {
  const auto deadline = SteadyClock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Thread-safe: the loop's thread detects, the test thread queues reports.
class QueuedForeground final : public ForegroundSource {
 public:
  ChangeReport detect_app_changes() override {
    std::function<void()> hook;
    ChangeReport next;
    {
      const std::lock_guard lock(mu_);
      ++detections_;
      detected_at_.push_back(SteadyClock::now());
      hook = std::move(on_detect_);
      on_detect_ = nullptr;
      if (!reports_.empty()) {
        next = reports_.front();
        reports_.pop_front();
      }
    }
    if (hook) hook();
    return next;
  }
  FrontmostApp get_current_app_info() override {
    const std::lock_guard lock(mu_);
    return app_;
  }
  PageInfo browser_url_and_title(std::string_view) override { return {}; }
  void adopt_current_app(const std::string&, const std::string&) override {}

  void front(const std::string& bundle_id, const std::string& name, bool report) {
    const std::lock_guard lock(mu_);
    app_ = {bundle_id, name};
    if (report) {
      reports_.push_back(ChangeReport{true,
                                      "[10:00:00] ACTIVATED - " + name + " (" + bundle_id + ")",
                                      ChangeReport::Kind::kActivation});
    }
  }
  // Runs once, inside the next detection.
  void once_during_detection(std::function<void()> hook) {
    const std::lock_guard lock(mu_);
    on_detect_ = std::move(hook);
  }
  int detections() const {
    const std::lock_guard lock(mu_);
    return detections_;
  }
  SteadyClock::time_point detected_at(int index) const {
    const std::lock_guard lock(mu_);
    return detected_at_.at(static_cast<std::size_t>(index));
  }

 private:
  mutable std::mutex mu_;
  FrontmostApp app_;
  std::deque<ChangeReport> reports_;
  std::function<void()> on_detect_;
  int detections_ = 0;
  std::vector<SteadyClock::time_point> detected_at_;
};

class DesktopContext : public ::testing::Test {
 protected:
  DesktopContext() {
    // The loop's thread and the observer's thread both run: the fake's pools serve one thread.
    bridge.offers.autorelease_pools = false;
    bridge.screen_list = {ScreenFrame{0, 0, 1440, 900}};
    bridge.set_front_window(42, "com.apple.Safari", "Safari");
    bridge.applications.push_back(RunningApplication{9, "com.apple.Notes", "Notes", false});
    bridge.accessibility_elements = {42, 9};
    bridge.window_titles[{42, native::FocusedWindowTitle::WindowAttribute::kFocusedWindow}] =
        FakeNativeBridge::TitleRead{0, true, 0, "Release notes \u2014 shipped"};
    bridge.window_titles[{9, native::FocusedWindowTitle::WindowAttribute::kFocusedWindow}] =
        FakeNativeBridge::TitleRead{0, true, 0, "Groceries"};
    processes.on("pmset", {ScriptedProcessRunner::output("Now drawing from 'AC Power'")});
    out.set_capture([](std::string_view) {});
    db = std::make_shared<LocalActivityDB>(home.data_dir() / "activity.db", clock);
    LocalConfig config;
    config.check_interval_seconds = 30.0;  // only a wake-up ends a wait within the test
    config.api_key = "k";
    config.device_id = "d";
    engine = std::make_unique<CorvaneMonitor>(config, db,
                                              MonitorDeps{.clock = clock,
                                                          .processes = processes,
                                                          .bridge = bridge,
                                                          .foreground = foreground,
                                                          .context_capture = &capture,
                                                          .rules = nullptr,
                                                          .stop = &stop,
                                                          .receiver = nullptr,
                                                          .channel = nullptr});
    observer = std::make_unique<MacOSSystemStateMonitor>(
        bridge, processes, clock,
        [this](const std::string&, const Value&) {
          engine->on_app_activation();
          ++activations;
        },
        86400.0, NotificationMap{{APP_ACTIVATED_NOTIFICATION, "app_activated"}});
    engine->set_app_observer(observer.get());
  }

  ~DesktopContext() override {
    engine->stop_monitoring();
    stop.request_stop();
    if (loop.joinable()) loop.join();
  }

  std::vector<EventRow> rows_of(const std::string& type) {
    std::vector<EventRow> found;
    for (auto& row : db->get_unsynced_batch()) {
      if (row.event_type == type) found.push_back(std::move(row));
    }
    return found;
  }

  corvane_test::TempHome home;
  corvane_test::ManualClock clock;
  FakeNativeBridge bridge;
  ScriptedProcessRunner processes;
  OsascriptRunner osascript{processes, clock};
  base::LineWriter out{-1};
  UrlWatcher watcher{bridge, osascript, out};
  MacOSContextCapture capture{bridge, watcher, osascript, clock};
  QueuedForeground foreground;
  base::StopToken stop;
  std::shared_ptr<LocalActivityDB> db;
  std::unique_ptr<CorvaneMonitor> engine;
  std::atomic<int> activations{0};
  std::unique_ptr<MacOSSystemStateMonitor> observer;
  std::thread loop;
};

TEST_F(DesktopContext, ActivationsEndTheWaitAndRowsCarryTheRealContext) {
  foreground.front("com.apple.Safari", "Safari", false);
  loop = std::thread([this] { engine->monitor_loop(); });
  ASSERT_TRUE(eventually([&] { return !rows_of("session_start").empty(); }, 5.0));
  ASSERT_TRUE(eventually([&] { return bridge.subscribed_names().size() == 1; }, 5.0));
  ASSERT_TRUE(eventually([&] { return foreground.detections() == 1; }, 5.0));

  // An activation during the wait ends it at once: the switch is seen long before 30 s.
  const auto posted = SteadyClock::now();
  foreground.front("com.apple.Notes", "Notes", true);
  bridge.post_notification(APP_ACTIVATED_NOTIFICATION);
  ASSERT_TRUE(eventually([&] { return !rows_of("app_switch").empty(); }, 3.0));
  EXPECT_LT(std::chrono::duration<double>(SteadyClock::now() - posted).count(), 3.0);

  // One during a pass makes the next wait end at once.
  const int before = foreground.detections();
  foreground.once_during_detection([&] {
    const int seen = activations.load();
    bridge.post_notification(APP_ACTIVATED_NOTIFICATION);
    eventually([&] { return activations.load() > seen; }, 2.0);
  });
  bridge.post_notification(APP_ACTIVATED_NOTIFICATION);  // starts that pass
  ASSERT_TRUE(eventually([&] { return foreground.detections() >= before + 2; }, 3.0));
  EXPECT_LT(std::chrono::duration<double>(foreground.detected_at(before + 1) -
                                          foreground.detected_at(before))
                .count(),
            2.0);

  engine->stop_monitoring();
  bridge.post_notification(APP_ACTIVATED_NOTIFICATION);
  loop.join();
  // The observer stopped with the loop: its subscription is gone.
  EXPECT_TRUE(bridge.subscribed_names().empty());
  EXPECT_FALSE(observer->running());

  const EventRow start = rows_of("session_start").front();
  EXPECT_EQ(start.metadata["context"]["context_version"], 1);
  EXPECT_EQ(start.metadata["context"]["window_title"], "Release notes \u2014 shipped");
  EXPECT_EQ(start.metadata["context"]["window_topology"]["available"], true);
  EXPECT_EQ(start.metadata["artifact_id"], start.metadata["context"]["artifact"]["id"]);

  const EventRow app_switch = rows_of("app_switch").front();
  EXPECT_EQ(app_switch.window_title, "Groceries");
  EXPECT_EQ(app_switch.metadata["context"]["artifact"]["id"],
            "notes:" + stable_suffix("Groceries"));
  EXPECT_EQ(base::json::write(app_switch.metadata["provenance"], base::json::Layout::kSpaced),
            R"({"primary": "manual_switch_assumed", "confidence": 0.45, "reasons": []})");

  const auto ends = rows_of("session_end");
  ASSERT_EQ(ends.size(), 2u);
  const Value& safari_labels = ends[0].metadata["outcome_labels"];
  EXPECT_EQ(safari_labels["task_completed_likely"], true);  // "shipped" in the title
  EXPECT_EQ(ends[1].metadata["end_reason"], "monitor_stop");
  EXPECT_TRUE(ends[1].metadata["outcome_labels"].contains("session_feel"));
  EXPECT_TRUE(processes.runs_with("osascript").empty());  // every title came in process
}

}  // namespace
}  // namespace corvane
