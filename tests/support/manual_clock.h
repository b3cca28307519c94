// manual_clock.h
//
// A clock that moves only when told: tests set the wall time, advance it, and let code under test
// "sleep" (which advances the clock at once and records the request). It keeps the three time
// lines of the real clock apart: the wall clock (which can be stepped, by the user or NTP), the
// steady clock (which stands still while the machine is suspended) and the boot clock (which
// counts the suspend). Thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "base/stop.h"
#include "base/time.h"

namespace corvane_test {

class ManualClock final : public base::Clock, public base::Sleeper {
 public:
  explicit ManualClock(base::UnixMicros start = 1'700'000'000'000'000) : now_(start) {}

  base::UnixMicros now_utc() const override { return now_.load(); }
  double steady_seconds() const override { return base::to_seconds(steady_.load()); }
  double boot_seconds() const override { return base::to_seconds(boot_.load()); }

  // Time passes until the wall clock reads `t`: every line moves by the same amount (also
  // backwards, for tests that read only the wall clock).
  void set(base::UnixMicros t) { advance_micros(t - now_.load()); }
  // Time passes: every line moves on.
  void advance_seconds(double s) { advance_micros(base::from_seconds(s)); }
  // The wall clock alone is stepped by `s` (negative: back); no time passes.
  void step_wall_seconds(double s) { now_.fetch_add(base::from_seconds(s)); }
  // The machine is suspended for `s`: the wall and boot clocks move on, the steady clock does not.
  void suspend_seconds(double s) {
    now_.fetch_add(base::from_seconds(s));
    boot_.fetch_add(base::from_seconds(s));
  }

  // Records the request and advances the clock by `seconds` (not at all for a request <= 0, as
  // the real sleeper does not wait then). Throws Interrupted when a stop token was attached and
  // is set.
  void sleep_for(double seconds) override {
    if (stop_ != nullptr) stop_->throw_if_stopped();
    {
      std::lock_guard<std::mutex> lock(mu_);
      sleeps_.push_back(seconds);
    }
    if (seconds > 0) advance_seconds(seconds);
  }

  void attach_stop(const base::StopToken* stop) { stop_ = stop; }
  std::vector<double> sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  void advance_micros(base::UnixMicros d) {
    now_.fetch_add(d);
    steady_.fetch_add(d);
    boot_.fetch_add(d);
  }

  std::atomic<base::UnixMicros> now_;
  // Different origins, as on a real machine, so no code can mistake one line for another.
  std::atomic<base::UnixMicros> steady_{700'000'000'000'000};
  std::atomic<base::UnixMicros> boot_{800'000'000'000'000};
  const base::StopToken* stop_ = nullptr;
  mutable std::mutex mu_;
  std::vector<double> sleeps_;  // guarded by mu_
};

}  // namespace corvane_test
