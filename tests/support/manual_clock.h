// manual_clock.h
//
// A clock that moves only when told: tests set the wall time, advance it, and let code under test
// "sleep" (which advances the clock at once and records the request). Thread-safe.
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
  double steady_seconds() const override { return base::to_seconds(now_.load() - origin_); }

  void set(base::UnixMicros t) { now_.store(t); }
  void advance_seconds(double s) { now_.fetch_add(base::from_seconds(s)); }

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
  std::atomic<base::UnixMicros> now_;
  const base::UnixMicros origin_ = 1'000'000'000'000'000;
  const base::StopToken* stop_ = nullptr;
  mutable std::mutex mu_;
  std::vector<double> sleeps_;  // guarded by mu_
};

}  // namespace corvane_test
