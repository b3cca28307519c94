// Runs under every preset; the tsan preset is the one that proves the lock rule.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shell/src/tray.h"
#include "tests/support/manual_clock.h"
#include "tests/support/tray_fixture.h"

namespace corvane_lib {
namespace {

class TrayConcurrency : public testing::TrayFixture {};

TEST_F(TrayConcurrency, UpdatesFromManyThreadsWhileTheTimerTicksAndAHandlerWrites) {
  home_.write_data_file("last_sync", "1699999990");
  home_.write_data_file("capture_health.json", R"({"browser_extension": "stale"})");
  corvane_test::ManualClock clock;
  std::atomic<bool> stop{false};
  std::atomic<int> inline_calls{0};
  std::vector<std::thread> workers;
  std::thread coordinator;

  const auto on_event = [&](const fw::AppHandle& h, fw::RunEvent& event) {
    if (!std::holds_alternative<fw::run_event::Ready>(event)) return;
    // On the loop thread a status-item call runs inline: these would deadlock otherwise.
    create_item();
    update_tray(h);
    h.run_on_main_sync([&] {
      update_tray(h);
      ++inline_calls;
    });
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([h] {
        for (int i = 0; i < 40; ++i) update_tray(h);
      });
    }
    workers.emplace_back([&, h] {  // the tray timer
      TrayTimer timer(h, state_, clock, clock);
      for (std::uint64_t counter = 1; !stop; ++counter) timer.tick(counter);
    });
    workers.emplace_back([&] {  // a monitor message handler
      for (int i = 0; !stop; ++i) {
        auto s = state_->lock();
        s->is_monitoring = i % 2 == 0;
        s->rule_timer_active = true;
        s->active_rule_name = "Rule";
        s->active_rule_remaining_minutes = i % 200;
        s->rules.assign(static_cast<std::size_t>(i % 5), RuleStatus{"r", 10, 1.0, 9.0, false});
      }
    });
    coordinator = std::thread([&, h] {
      for (int t = 0; t < 4; ++t) workers[static_cast<std::size_t>(t)].join();
      stop = true;
      workers[4].join();
      workers[5].join();
      h.exit(0);
    });
  };
  EXPECT_EQ(app_->run(on_event), 0);
  coordinator.join();
  EXPECT_EQ(inline_calls, 1);
  EXPECT_EQ(tray()["id"], "main");
  // Once the exit began, a tray call from another thread fails and is ignored rather than
  // waiting for a loop that is gone.
  std::thread([this] { update_tray(handle()); }).join();
}

}  // namespace
}  // namespace corvane_lib
