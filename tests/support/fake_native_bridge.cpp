#include "tests/support/fake_native_bridge.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace corvane_test {

class FakeNativeBridge::SubscriptionHandle final : public corvane::NativeResource {
 public:
  SubscriptionHandle(FakeNativeBridge& bridge, int id) : bridge_(bridge), id_(id) {}
  // Erasing by id makes the handle the sole owner of the registration; a delivery already in
  // progress keeps its own shared_ptr copy, so the handler can still finish.
  ~SubscriptionHandle() override {
    std::lock_guard<std::mutex> lock(bridge_.mu_);
    bridge_.subscriptions_.erase(id_);
  }

 private:
  FakeNativeBridge& bridge_;
  int id_;
};

class FakeNativeBridge::TimerHandle final : public corvane::NativeResource {
 public:
  explicit TimerHandle(FakeNativeBridge& bridge) : bridge_(bridge) {}
  // live_timers_ counts handles alive now, not timers ever added, so a test can check that every
  // timer was released.
  ~TimerHandle() override {
    std::lock_guard<std::mutex> lock(bridge_.mu_);
    --bridge_.live_timers_;
  }

 private:
  FakeNativeBridge& bridge_;
};

namespace {

// Every capability method calls this before doing anything else, so an armed error field fails the
// call regardless of the data.
void throw_if_set(const std::optional<std::string>& error) {
  if (error) throw std::runtime_error(*error);
}

}  // namespace

void FakeNativeBridge::set_front_window(long long pid, std::optional<std::string> bundle_id,
                                        std::optional<std::string> name) {
  corvane::WindowInfo window;
  window.layer = 0;
  window.owner_name = name;
  window.owner_pid = pid;
  window.alpha = 1.0;
  // The whole list is replaced by this one window, so windows set earlier are dropped; a non-empty
  // window_sequence still overrides it on the next read.
  windows = {window};
  // Removing the old record first keeps at most one application per pid, so the by-pid lookup
  // cannot find a stale entry.
  std::erase_if(applications, [pid](const auto& app) { return app.pid == pid; });
  applications.push_back(
      corvane::RunningApplication{pid, std::move(bundle_id), std::move(name), false});
}

std::optional<corvane::RunningApplication> FakeNativeBridge::frontmost() {
  // Counted before the error check, so calls that throw are counted too.
  ++frontmost_calls;
  throw_if_set(frontmost_error);
  return workspace_frontmost;
}

// Only the by-pid lookup counts calls; this list read does not.
std::vector<corvane::RunningApplication> FakeNativeBridge::running_applications() {
  throw_if_set(running_application_error);
  return applications;
}

std::optional<corvane::RunningApplication> FakeNativeBridge::running_application_with_pid(
    long long pid) {
  ++running_application_calls;
  throw_if_set(running_application_error);
  for (const auto& app : applications) {
    if (app.pid == pid) return app;
  }
  return std::nullopt;
}

std::vector<corvane::WindowInfo> FakeNativeBridge::on_screen_windows() {
  ++window_list_calls;
  throw_if_set(window_list_error);
  // Each read moves the next queued list into `windows`, so once the queue empties the last entry
  // keeps being returned: with sequence {A, B}, reads give A, B, B, B.
  if (!window_sequence.empty()) {
    windows = std::move(window_sequence.front());
    window_sequence.pop_front();
  }
  return windows;
}

std::vector<corvane::ScreenFrame> FakeNativeBridge::screen_frames() {
  throw_if_set(screens_error);
  return screen_list;
}

std::optional<FakeNativeBridge::TitleRead> FakeNativeBridge::read_window_title(
    long long pid, WindowAttribute attribute) {
  throw_if_set(window_title_error);
  // Three outcomes: no element for the pid gives nullopt, an element without a stored title gives
  // a default TitleRead, and otherwise the stored read is returned.
  if (std::find(accessibility_elements.begin(), accessibility_elements.end(), pid) ==
      accessibility_elements.end()) {
    return std::nullopt;
  }
  const auto it = window_titles.find({pid, attribute});
  if (it == window_titles.end()) return TitleRead{};
  return it->second;
}

double FakeNativeBridge::seconds_since_last_input() {
  ++idle_calls;
  throw_if_set(idle_error);
  return idle_seconds;
}

std::unique_ptr<corvane::NativeResource> FakeNativeBridge::subscribe(
    const std::vector<std::string>& names, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  // Ids start at 1 and are never reused, so a handle destroyed late cannot erase a newer
  // subscription.
  const int id = next_subscription_++;
  subscriptions_[id] = std::make_shared<Subscription>(Subscription{names, std::move(handler)});
  return std::make_unique<SubscriptionHandle>(*this, id);
}

// The interval is ignored; the timer never fires and only its live count is tracked.
std::unique_ptr<corvane::NativeResource> FakeNativeBridge::add_idle_timer(
    double /*interval_seconds*/) {
  std::lock_guard<std::mutex> lock(mu_);
  ++live_timers_;
  return std::make_unique<TimerHandle>(*this);
}

void FakeNativeBridge::run_loop_for(double seconds) {
  std::vector<std::pair<std::string, std::vector<std::string>>> delivered;
  std::vector<std::shared_ptr<Subscription>> receivers;
  {
    std::unique_lock<std::mutex> lock(mu_);
    ++slices_;
    // Clamped to [0, max_run_loop_slice_seconds]: a 5 s request waits at most 0.05 s by default,
    // and a negative one does not wait.
    const double wait = std::clamp(seconds, 0.0, max_run_loop_slice_seconds);
    // The predicate returns at once if something is already pending, and it guards against
    // spurious wake-ups.
    posted_.wait_for(lock, std::chrono::duration<double>(wait), [&] { return !pending_.empty(); });
    delivered.assign(pending_.begin(), pending_.end());
    pending_.clear();
    // The receivers are snapshotted under the lock, so a subscription made by a handler sees only
    // later slices, and one dropped meanwhile still gets this slice's notifications.
    for (const auto& [id, subscription] : subscriptions_) receivers.push_back(subscription);
  }
  // Handlers run outside the lock, as a run loop calls its receivers.
  for (const auto& [name, keys] : delivered) {
    // Notifications are delivered in posting order, each to every receiver that listed its name;
    // handlers run without mu_ held, so they may subscribe or post without deadlocking on the
    // non-recursive mutex.
    for (const auto& receiver : receivers) {
      if (std::find(receiver->names.begin(), receiver->names.end(), name) !=
          receiver->names.end()) {
        receiver->handler(name, keys);
      }
    }
  }
}

FakeNativeBridge::Token FakeNativeBridge::push_pool() {
  std::lock_guard<std::mutex> lock(mu_);
  ++pools_pushed_;
  // Tokens start at 1 and grow by one per push across all threads, but each is stacked on the
  // calling thread only.
  open_pools_[std::this_thread::get_id()].push_back(next_pool_);
  return next_pool_++;
}

void FakeNativeBridge::pop_pool(Token token) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  // Every pop is counted, matched or not, so pushed and popped counts can agree even when the
  // stacks show a mismatch.
  ++pools_popped_;
  // Popping out of order is the fault a test wants to see; the token stays open then.
  const auto it = open_pools_.find(std::this_thread::get_id());
  if (it == open_pools_.end() || it->second.empty() || it->second.back() != token) return;
  it->second.pop_back();
  // Dropping a thread's empty stack keeps open_pools_ limited to threads that still have an open
  // pool.
  if (it->second.empty()) open_pools_.erase(it);
}

int FakeNativeBridge::pools_pushed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pools_pushed_;
}

int FakeNativeBridge::pools_popped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pools_popped_;
}

std::vector<FakeNativeBridge::Token> FakeNativeBridge::open_pools() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Token> open;
  // Stacks from every thread are merged; sorting by token restores the global push order.
  for (const auto& [thread, stack] : open_pools_) {
    open.insert(open.end(), stack.begin(), stack.end());
  }
  std::sort(open.begin(), open.end());  // tokens grow with each push
  return open;
}

void FakeNativeBridge::post_notification(const std::string& name,
                                         std::vector<std::string> user_info_keys) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.emplace_back(name, std::move(user_info_keys));
  }
  // Notified after the lock is released, so the woken run loop can take mu_ at once.
  posted_.notify_all();
}

std::vector<std::string> FakeNativeBridge::subscribed_names() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> names;
  // Names are concatenated in subscription-id order, and a name subscribed twice appears twice.
  for (const auto& [id, subscription] : subscriptions_) {
    names.insert(names.end(), subscription->names.begin(), subscription->names.end());
  }
  return names;
}

int FakeNativeBridge::live_idle_timers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_timers_;
}

int FakeNativeBridge::run_loop_slices() const {
  std::lock_guard<std::mutex> lock(mu_);
  return slices_;
}

}  // namespace corvane_test
