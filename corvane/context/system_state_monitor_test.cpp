/*
 * Tests the monitor against a fake native bridge, a fake pmset script and a manual clock, using
 * real threads and bounded real-time waits. The fixture writes the file the fake pmset prints and
 * counts its finished runs, so a test changes the power text only after the previous read has
 * ended. Recorder gathers callback events under a mutex because they arrive on the observer
 * thread. The tests cover construction, output parsing, mapping and key handling, power polling,
 * state updates, reading the state from the callback, stop's time limit and gate, a quick restart,
 * and a bridge without the capability.
 */
#include "corvane/context/system_state_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "tests/support/fake_native_bridge.h"
#include "tests/support/fake_tools.h"
#include "tests/support/manual_clock.h"

namespace corvane {
namespace {

using base::json::Value;
using corvane_test::FakeNativeBridge;
using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

// In the default mapping this becomes system_did_wake; under a mapping that lacks it, posting it
// yields no event.
constexpr const char* kWake = "NSWorkspaceDidWakeNotification";

// Spaced layout, matching the expected strings below, which list keys in the order the monitor
// added them.
std::string spaced_text(const Value& value) {
  return base::json::write(value, base::json::Layout::kSpaced);
}

// Waits (really, bounded) until `done` holds.
template <typename F>
bool eventually(F done, double seconds = 3.0) {
  // Polls every 5 ms on the real steady clock and returns false past the deadline, so a missed
  // condition fails the test instead of hanging it.
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The events a callback saw, from the observer thread.
class Recorder {
 public:
  MacOSSystemStateMonitor::EventCallback callback() {
    // Locks because it runs on the observer thread while the test thread reads events().
    return [this](const std::string& name, const Value& payload) {
      const std::lock_guard lock(mu_);
      events_.emplace_back(name, payload);
    };
  }
  // Returns a copy, so the caller can inspect it without holding the lock.
  std::vector<std::pair<std::string, Value>> events() const {
    const std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t size() const { return events().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Value>> events_;
};

class Observer : public ::testing::Test {
 protected:
  Observer() {
    // Each run marks its end, so a test knows when the file it read may change again.
    tools.add("pmset", R"(if [ -f "$FAKE_DIR/fail" ]; then echo x >> "$FAKE_DIR/done"; exit 1; fi
cat "$FAKE_DIR/power"
echo x >> "$FAKE_DIR/done")");
    // Names AC power with no percentage, so battery_percent stays null.
    set_power("Now drawing from 'AC Power'\n");
  }

  void set_power(const std::string& text) {
    std::ofstream(tools.dir() / "power", std::ios::trunc) << text;
  }
  // Once the file exists every later pmset run fails; no test removes it.
  void fail_power() { std::ofstream(tools.dir() / "fail") << "1"; }
  std::size_t pmset_runs() const { return tools.calls("pmset").size(); }
  std::size_t pmset_runs_done() const {
    // A missing done file reads as zero finished runs.
    std::ifstream in(tools.dir() / "done");
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  std::unique_ptr<MacOSSystemStateMonitor> make(double poll = 30.0, NotificationMap map = {},
                                                double slice = RUN_LOOP_SLICE_SECONDS) {
    // Each monitor uses the system process runner with the fixture's bridge, clock and recorder;
    // the defaults match the monitor's own.
    return std::make_unique<MacOSSystemStateMonitor>(bridge, base::system_process_runner(), clock,
                                                     recorder.callback(), poll, std::move(map),
                                                     slice);
  }

  corvane_test::FakeTools tools;
  FakeNativeBridge bridge;
  corvane_test::ManualClock clock{1'700'000'000'000'000};
  Recorder recorder;
};

TEST_F(Observer, OnePowerReadAtConstructionAndTheStateOfAMacWithoutABattery) {
  const auto observer = make();
  EXPECT_EQ(
      spaced_text(observer->current_state_snapshot()),
      R"({"session_active": true, "screens_awake": true, "power_source": "ac", "battery_percent": null, "last_event_type": "", "last_event_at": ""})");
  // Exactly one pmset run, with -g batt, happened during construction.
  EXPECT_THAT(tools.calls("pmset"), ElementsAre(ElementsAre("-g", "batt")));
  EXPECT_EQ(observer->notifications().size(), 8u);  // none given: the whole mapping
  EXPECT_EQ(bridge.run_loop_slices(), 0);           // it starts nothing

  // With pmset failing, a new monitor's power fields are null rather than "unknown".
  fail_power();
  EXPECT_EQ(
      spaced_text(make()->current_state_snapshot()),
      R"({"session_active": true, "screens_awake": true, "power_source": null, "battery_percent": null, "last_event_type": "", "last_event_at": ""})");
}

TEST(PowerSnapshot, FromPmsetOutput) {
  struct Case {
    const char* output;
    const char* json;
  };
  // The UPS line names no known source, so it gives unknown; in the fourth case the first %
  // follows a space and is skipped, so 12 wins over 30.
  const Case cases[] = {
      {"Now drawing from 'Battery Power'\n -InternalBattery-0 (id=4653155)\t87%; discharging;",
       R"({"power_source": "battery", "battery_percent": 87})"},
      {"Now drawing from 'AC Power'\n -InternalBattery-0\t100%; charged; 0:00 remaining",
       R"({"power_source": "ac", "battery_percent": 100})"},
      {"Now drawing from 'UPS Power'", R"({"power_source": "unknown", "battery_percent": null})"},
      {"5 % then 12% and 30%", R"({"power_source": "unknown", "battery_percent": 12})"},
      {"", R"({"power_source": "unknown", "battery_percent": null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(spaced_text(power_snapshot_from_output(c.output)), c.json);
}

TEST_F(Observer, SubscribesOnlyToItsMappingAndSendsTheFirstFiveKeysSorted) {
  const auto observer = make(30.0, {{APP_ACTIVATED_NOTIFICATION, "app_activated"}});
  observer->start();
  // Waits on the bridge, because subscribing happens on the observer thread after start() returns.
  ASSERT_TRUE(eventually([&] { return bridge.subscribed_names().size() == 1; }));
  EXPECT_THAT(bridge.subscribed_names(), ElementsAre(APP_ACTIVATED_NOTIFICATION));
  // kWake is outside this mapping, so only the activation below produces an event.
  bridge.post_notification(kWake);
  // Seven keys: in byte order the uppercase N sorts before lowercase and é sorts last, then only
  // five are kept.
  bridge.post_notification(APP_ACTIVATED_NOTIFICATION,
                           {"z", "b", "NSWorkspaceApplicationKey", "\u00e9", "a", "d", "c"});
  ASSERT_TRUE(eventually([&] { return recorder.size() == 1; }));
  observer->stop();
  const auto events = recorder.events();
  EXPECT_EQ(events[0].first, "app_activated");
  EXPECT_EQ(
      spaced_text(events[0].second),
      R"({"user_info_keys": ["NSWorkspaceApplicationKey", "a", "b", "c", "d"], "captured_at": "2023-11-14T22:13:20+00:00"})");
  const Value state = observer->current_state_snapshot();
  EXPECT_EQ(state["last_event_type"], "app_activated");
  EXPECT_EQ(state["last_event_at"], "2023-11-14T22:13:20+00:00");
}

TEST_F(Observer, PowerChangesAreEmittedOnceEach) {
  set_power("Now drawing from 'AC Power'\n -InternalBattery-0\t80%; charging");
  const auto observer = make(10.0);
  observer->start();
  ASSERT_TRUE(eventually([&] { return bridge.run_loop_slices() > 0; }));

  // Advances the manual clock past the 10 s interval, then waits in real time for the fake pmset
  // to finish, so the next file change cannot race the read.
  const auto poll = [&] {
    const std::size_t before = pmset_runs_done();
    clock.advance_seconds(11.0);
    return eventually([&] { return pmset_runs_done() > before; });
  };
  // The output matches the construction snapshot held in last_power, so no event is emitted.
  ASSERT_TRUE(poll());  // the same snapshot: nothing
  set_power("Now drawing from 'AC Power'\n -InternalBattery-0\t81%; charging");
  ASSERT_TRUE(poll());  // the percentage alone changed
  ASSERT_TRUE(eventually([&] { return recorder.size() == 1; }));
  fail_power();
  ASSERT_TRUE(poll());  // unreadable: nothing
  // Gives a wrongly emitted event time to arrive before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  observer->stop();

  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 1u) << spaced_text(events.back().second);
  EXPECT_EQ(events[0].first, "power_source_changed");
  // captured_at lies 22 s past the start, after two 11 s advances.
  EXPECT_EQ(
      spaced_text(events[0].second),
      R"({"power_source": "ac", "battery_percent": 81, "captured_at": "2023-11-14T22:13:42+00:00"})");
  EXPECT_EQ(observer->current_state_snapshot()["battery_percent"], 81);
}

TEST_F(Observer, ScreensSleepThenWake) {
  const auto observer = make();
  observer->start();
  // Eight names means the whole default mapping.
  ASSERT_TRUE(eventually([&] { return bridge.subscribed_names().size() == 8; }));
  bridge.post_notification("NSWorkspaceScreensDidSleepNotification");
  ASSERT_TRUE(eventually([&] { return recorder.size() == 1; }));
  EXPECT_EQ(observer->current_state_snapshot()["screens_awake"], false);
  bridge.post_notification("NSWorkspaceScreensDidWakeNotification");
  // Two notifications change two fields: screens_awake back to true and session_active to false.
  bridge.post_notification("NSWorkspaceSessionDidResignActiveNotification");
  ASSERT_TRUE(eventually([&] { return recorder.size() == 3; }));
  observer->stop();
  const Value state = observer->current_state_snapshot();
  EXPECT_EQ(state["screens_awake"], true);
  EXPECT_EQ(state["session_active"], false);
  EXPECT_EQ(state["last_event_type"], "session_did_resign_active");
}

TEST_F(Observer, ACallbackReadingTheStateNeverBlocks) {
  std::atomic<int> seen{0};
  std::unique_ptr<MacOSSystemStateMonitor> observer;
  std::string last_type;
  observer = std::make_unique<MacOSSystemStateMonitor>(
      bridge, base::system_process_runner(), clock, [&](const std::string&, const Value&) {
        // Reads the state from inside the callback; emit holds no lock here and has already set
        // last_event_type.
        last_type = observer->current_state_snapshot()["last_event_type"].get<std::string>();
        ++seen;
      });
  observer->start();
  ASSERT_TRUE(eventually([&] { return bridge.subscribed_names().size() == 8; }));
  bridge.post_notification(kWake);
  ASSERT_TRUE(eventually([&] { return seen.load() == 1; }));
  observer->stop();
  EXPECT_EQ(last_type, "system_did_wake");
}

TEST_F(Observer, StopReturnsWithinItsLimitAndNoCallbackFollowsIt) {
  std::atomic<bool> in_callback{false};
  std::atomic<bool> callback_done{false};
  const auto observer = std::make_unique<MacOSSystemStateMonitor>(
      bridge, base::system_process_runner(), clock, [&](const std::string&, const Value&) {
        in_callback = true;
        // Keeps the call under way for 300 ms so that stop() begins while it runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        callback_done = true;
      });
  observer->start();
  ASSERT_TRUE(eventually([&] { return bridge.subscribed_names().size() == 8; }));
  bridge.post_notification(kWake);
  ASSERT_TRUE(eventually([&] { return in_callback.load(); }));
  const auto begin = Clock::now();
  observer->stop();
  // stop() waited for the call under way through the gate count.
  EXPECT_TRUE(callback_done.load());  // the call under way finished before stop returned
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - begin).count(), 2.0);
  // The thread is gone: it unsubscribed and dropped its timer.
  EXPECT_TRUE(bridge.subscribed_names().empty());
  EXPECT_EQ(bridge.live_idle_timers(), 0);
  EXPECT_FALSE(observer->running());
}

TEST_F(Observer, AQuickRestartDeliversEachEventOnceAndNoneAfterStop) {
  // Slices longer than stop's wait: the first run's thread outlives its stop.
  bridge.max_run_loop_slice_seconds = 3.0;
  const auto observer = make(30.0, {{APP_ACTIVATED_NOTIFICATION, "app_activated"}}, 3.0);
  observer->start();
  // One slice has begun, so the thread sits in a 3 s slice, longer than stop's 2 s wait.
  ASSERT_TRUE(eventually([&] { return bridge.run_loop_slices() == 1; }));
  auto begin = Clock::now();
  observer->stop();
  const double waited = std::chrono::duration<double>(Clock::now() - begin).count();
  // stop() used its whole deadline and then detached the thread.
  EXPECT_GE(waited, 1.9);
  EXPECT_LT(waited, 2.5);

  observer->start();
  // Two subscriptions: the detached first run's and the new run's.
  ASSERT_TRUE(eventually([&] { return bridge.subscribed_names().size() == 2; }));
  bridge.post_notification(APP_ACTIVATED_NOTIFICATION);
  ASSERT_TRUE(eventually([&] { return recorder.size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The old run's emit returns early because its running flag is false, so the event arrives once.
  EXPECT_EQ(recorder.size(), 1u);

  // Posts of a name nobody listens to wake the run loops, so both threads end quickly.
  std::atomic<bool> poking{true};
  std::thread poker([&] {
    while (poking.load()) {
      bridge.post_notification("poke");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  begin = Clock::now();
  observer->stop();
  // Frequent posts let the new run end within a slice, so stop() joins well before its limit.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - begin).count(), 1.0);
  EXPECT_TRUE(eventually([&] { return bridge.subscribed_names().empty(); }, 5.0));
  poking = false;
  poker.join();

  // Once both runs have unsubscribed, nothing delivers, and the count stays at one.
  bridge.post_notification(APP_ACTIVATED_NOTIFICATION);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(recorder.size(), 1u);
}

TEST_F(Observer, NoCapabilityNoThread) {
  bridge.offers.workspace_notifications = false;
  const auto observer = make();
  // Without the workspace-notification capability, start() returns at once, creating no run and no
  // thread.
  observer->start();
  EXPECT_FALSE(observer->running());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(bridge.run_loop_slices(), 0);
  EXPECT_TRUE(bridge.subscribed_names().empty());
  observer->stop();
}

}  // namespace
}  // namespace corvane
