// pplx_one_thread.h
//
// One scheduler thread for every pplx continuation of a test process, as an event loop runs a
// service's coroutines: what a continuation stores per thread, the next one sees. pplx takes
// its scheduler once per process, before its first task, so a test calls
// use_one_scheduler_thread() before it makes any task.
#pragma once

#include <pplx/pplxtasks.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace corvane_test {

class OneThreadScheduler final : public pplx::scheduler_interface {
 public:
  OneThreadScheduler() : thread_([this] { run(); }) {}
  ~OneThreadScheduler() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void schedule(pplx::TaskProc_t proc, void* param) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      work_.emplace_back(proc, param);
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || !work_.empty(); });
      if (work_.empty()) return;
      auto [proc, param] = work_.front();
      work_.pop_front();
      lock.unlock();
      proc(param);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<pplx::TaskProc_t, void*>> work_;
  bool stopping_ = false;
  std::thread thread_;
};

inline void use_one_scheduler_thread() {
  static const bool set = [] {
    pplx::set_ambient_scheduler(
        std::shared_ptr<OneThreadScheduler>(new OneThreadScheduler(), [](auto*) {}));
    return true;
  }();
  (void)set;
}

}  // namespace corvane_test
