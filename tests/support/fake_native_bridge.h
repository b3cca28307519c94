// fake_native_bridge.h
//
// FakeNativeBridge: an in-process NativeBridge for tests of the bridge paths. Every capability is
// offered unless its flag in `offers` is cleared; each answers from the public data below, counts
// its calls, and throws std::runtime_error(<text>) when its error field is set.
// Workspace notifications are posted by the test (post_notification) and delivered by
// run_loop_for on the thread that runs it, which waits (really, but at most
// max_run_loop_slice_seconds) for a posting.
// Thread safety: the notification part is thread-safe (an observer thread may run the loop
// while the test posts), and so are the autorelease pools, which, like the real ones, are a
// stack per thread (two observer threads may overlap across a restart). Everything else is
// meant for one thread: set the data up before the code under test runs, or change it between
// its calls.
// The subscriptions and timers it hands out must not outlive it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/probes/native_bridge.h"

namespace corvane_test {

class FakeNativeBridge final : public corvane::NativeBridge,
                               public corvane::native::FrontmostApplication,
                               public corvane::native::RunningApplicationByPid,
                               public corvane::native::WindowList,
                               public corvane::native::Screens,
                               public corvane::native::FocusedWindowTitle,
                               public corvane::native::InputIdle,
                               public corvane::native::WorkspaceNotifications,
                               public corvane::native::AutoreleasePools {
 public:
  struct Offers {
    bool frontmost_application = true;
    bool running_application_by_pid = true;
    bool window_list = true;
    bool screens = true;
    bool focused_window_title = true;
    bool input_idle = true;
    bool workspace_notifications = true;
    bool autorelease_pools = true;
  };

  FakeNativeBridge() = default;
  FakeNativeBridge(const FakeNativeBridge&) = delete;
  FakeNativeBridge& operator=(const FakeNativeBridge&) = delete;

  // A bridge that offers nothing, like this machine's.
  static Offers no_capabilities() {
    return Offers{false, false, false, false, false, false, false, false};
  }

  Offers offers;

  // Application registry.
  std::optional<corvane::RunningApplication> workspace_frontmost;  // the workspace's record
  std::vector<corvane::RunningApplication> applications;  // also what the by-pid lookup finds
  std::optional<std::string> frontmost_error;
  std::optional<std::string> running_application_error;

  // Window list: `windows`, unless `window_sequence` has entries; then each read takes the next.
  std::vector<corvane::WindowInfo> windows;
  std::deque<std::vector<corvane::WindowInfo>> window_sequence;
  std::optional<std::string> window_list_error;

  std::vector<corvane::ScreenFrame> screen_list;
  std::optional<std::string> screens_error;

  // Accessibility: pids without an entry have no element.
  std::map<std::pair<long long, WindowAttribute>, TitleRead> window_titles;
  std::vector<long long> accessibility_elements;  // pids that have an element
  std::optional<std::string> window_title_error;

  double idle_seconds = 0.0;
  std::optional<std::string> idle_error;

  // The longest real wait of one run_loop_for call, so tests never wait 5 s.
  double max_run_loop_slice_seconds = 0.05;

  // Call counts.
  int window_list_calls = 0;
  int running_application_calls = 0;
  int frontmost_calls = 0;
  int idle_calls = 0;

  // Shows one ordinary window of `pid` in front and registers the application.
  void set_front_window(long long pid, std::optional<std::string> bundle_id,
                        std::optional<std::string> name);

  // Autorelease pools pushed and popped so far, and the pools open now on every thread, in the
  // order they were pushed (on one thread: innermost last).
  int pools_pushed() const;
  int pools_popped() const;
  std::vector<Token> open_pools() const;

  // Queues a workspace notification; the next (or current) run_loop_for delivers it to every
  // subscription of that name.
  void post_notification(const std::string& name, std::vector<std::string> user_info_keys = {});
  // Names of the live subscriptions, the live idle timers and the run-loop slices run.
  std::vector<std::string> subscribed_names() const;
  int live_idle_timers() const;
  int run_loop_slices() const;

  // --- NativeBridge ---
  corvane::native::FrontmostApplication* frontmost_application() override {
    return offers.frontmost_application ? this : nullptr;
  }
  corvane::native::RunningApplicationByPid* running_application_by_pid() override {
    return offers.running_application_by_pid ? this : nullptr;
  }
  corvane::native::WindowList* window_list() override {
    return offers.window_list ? this : nullptr;
  }
  corvane::native::Screens* screens() override { return offers.screens ? this : nullptr; }
  corvane::native::FocusedWindowTitle* focused_window_title() override {
    return offers.focused_window_title ? this : nullptr;
  }
  corvane::native::InputIdle* input_idle() override { return offers.input_idle ? this : nullptr; }
  corvane::native::WorkspaceNotifications* workspace_notifications() override {
    return offers.workspace_notifications ? this : nullptr;
  }
  corvane::native::AutoreleasePools* autorelease_pools() override {
    return offers.autorelease_pools ? this : nullptr;
  }

  // --- capabilities ---
  std::optional<corvane::RunningApplication> frontmost() override;
  std::vector<corvane::RunningApplication> running_applications() override;
  std::optional<corvane::RunningApplication> running_application_with_pid(long long pid) override;
  std::vector<corvane::WindowInfo> on_screen_windows() override;
  std::vector<corvane::ScreenFrame> screen_frames() override;
  std::optional<TitleRead> read_window_title(long long pid, WindowAttribute attribute) override;
  double seconds_since_last_input() override;
  std::unique_ptr<corvane::NativeResource> subscribe(const std::vector<std::string>& names,
                                                     Handler handler) override;
  std::unique_ptr<corvane::NativeResource> add_idle_timer(double interval_seconds) override;
  void run_loop_for(double seconds) override;
  Token push_pool() override;
  void pop_pool(Token token) noexcept override;

 private:
  struct Subscription {
    std::vector<std::string> names;
    Handler handler;
  };
  class SubscriptionHandle;
  class TimerHandle;

  mutable std::mutex mu_;
  int pools_pushed_ = 0;                                      // guarded by mu_
  int pools_popped_ = 0;                                      // guarded by mu_
  Token next_pool_ = 1;                                       // guarded by mu_
  std::map<std::thread::id, std::vector<Token>> open_pools_;  // guarded by mu_; innermost last
  std::condition_variable posted_;
  std::deque<std::pair<std::string, std::vector<std::string>>> pending_;  // guarded by mu_
  std::map<int, std::shared_ptr<Subscription>> subscriptions_;            // guarded by mu_
  int next_subscription_ = 1;                                             // guarded by mu_
  int live_timers_ = 0;                                                   // guarded by mu_
  int slices_ = 0;                                                        // guarded by mu_
};

}  // namespace corvane_test
