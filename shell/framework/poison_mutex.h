// poison_mutex.h
//
// PoisonMutex<T>: a value behind a mutex that remembers a panic. When a holder's scope is left by
// an exception (a panic unwinding through it), the value may be half-updated, so the mutex
// becomes poisoned and every later lock() panics instead of handing out the value.
// Thread safety: lock() may be called from any thread; the guard belongs to the locking thread.
#pragma once

#include <exception>
#include <mutex>
#include <source_location>
#include <utility>

#include "shell/framework/panic.h"

namespace fw {

template <class T>
class PoisonMutex final {
 public:
  class Guard final {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_at_lock_) owner_.poisoned_ = true;
      owner_.mu_.unlock();
    }
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex& owner)
        : owner_(owner), exceptions_at_lock_(std::uncaught_exceptions()) {}
    PoisonMutex& owner_;
    int exceptions_at_lock_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Locks; panics (at the caller's location) when a holder panicked earlier.
  Guard lock(std::source_location loc = std::source_location::current()) {
    mu_.lock();
    if (poisoned_) {
      mu_.unlock();
      panic("called lock() on a poisoned mutex: a thread panicked while holding it", loc);
    }
    return Guard(*this);
  }

  bool is_poisoned() {
    std::lock_guard<std::mutex> lock(mu_);
    return poisoned_;
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;  // guarded by mu_
  T value_;                // guarded by mu_
};

}  // namespace fw
