// thread.h
//
// Every thread is started through spawn_thread, which names it (the full name in a registry, the
// OS name cut to 15 bytes), catches whatever escapes its body and hands it to the installed hook
// (the telemetry client's thread hook, or the shell's panic hook). Interrupted ending a thread's
// body is an orderly end, not an error. Each such thread runs with an alternate signal stack of
// its own (64 KiB, unless one is already in place), so a fatal-signal handler still runs after a
// stack overflow on it. Thread safety: all functions are thread-safe.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace base {

// Starts `body` on a new thread named `name`. The caller joins or detaches the result. Without
// a hook, an escaped exception is reported on standard error as "Exception in thread NAME: what"
// and only that thread ends.
std::thread spawn_thread(std::string name, std::function<void()> body);

// A joinable thread with a stack size of its own choosing (std::thread cannot set one). Joining
// is the owner's duty: the destructor of a thread that was neither joined nor detached detaches
// it.
class SizedThread final {
 public:
  SizedThread() = default;
  SizedThread(SizedThread&& other) noexcept;
  SizedThread& operator=(SizedThread&& other) noexcept;
  SizedThread(const SizedThread&) = delete;
  SizedThread& operator=(const SizedThread&) = delete;
  ~SizedThread();

  bool joinable() const noexcept { return started_; }
  void join();
  void detach();

 private:
  friend SizedThread spawn_thread(std::string, std::size_t, std::function<void()>);
  pthread_t handle_{};
  bool started_ = false;
};

// Like spawn_thread, with a stack of `stack_bytes`. Throws std::system_error (with the OS error)
// when the thread cannot be created.
SizedThread spawn_thread(std::string name, std::size_t stack_bytes, std::function<void()> body);

// The full name given to spawn_thread for the calling thread; "MainThread" for the thread that
// first called set_main_thread_name() (or the process's first thread), or the name last given
// to set_main_thread_name(); "unnamed" otherwise.
std::string current_thread_name();
void set_main_thread_name(std::string name = "MainThread");

// A thread started by spawn_thread that is still running: its full name, kernel thread id and
// whether it has been detached (nobody will join it: the process ends without waiting for it).
struct RegisteredThread {
  std::string name;
  long tid = 0;
  bool detached = false;
};
// The live spawn_thread threads, in no particular order.
std::vector<RegisteredThread> registered_threads();
// The main thread's name (as current_thread_name() gives it there) and kernel thread id.
RegisteredThread main_thread();

// Called with the thread's name and the escaped exception (never for Interrupted).
using ThreadExceptionHook = std::function<void(const std::string& thread_name, std::exception_ptr)>;
// Installs the hook; returns the previous one (so hooks can chain).
ThreadExceptionHook set_thread_exception_hook(ThreadExceptionHook hook);

// What happens without a hook: "Exception in thread NAME: what" on standard error ("unknown
// exception" for anything but a std::exception). A hook at the end of a chain calls it.
void print_thread_exception(const std::string& thread_name, const std::exception_ptr& error);

}  // namespace base
