#include "base/exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace base {
namespace {

struct ExitStep {
  std::string name;
  std::function<void()> run;
};

struct ExitState {
  std::mutex steps_mu;
  std::vector<ExitStep> steps;  // guarded by steps_mu
  std::size_t next_step = 0;    // guarded by steps_mu; the first step not yet started
  std::mutex exit_mu;           // held by the thread that ends the process, never released
  std::atomic<bool> exiting{false};
  std::atomic<std::thread::id> exiting_thread{};
  std::atomic<int> status{0};  // the first caller's; the one the process ends with
};

ExitState& state() {
  // Leaked: it must outlive every static destructor, which never run on this path anyway.
  static ExitState* const s = new ExitState();
  return *s;
}

void run_step(const ExitStep& step) {
  try {
    step.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Exit step %s failed: %s\n", step.name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "Exit step %s failed\n", step.name.c_str());
  }
}

// Runs every step not yet started, then ends the process with the first caller's status. A
// step that enters exit_process again lands here too and carries on with the steps after its
// own, so the list is still worked through once, in order, whoever holds the stack.
[[noreturn]] void finish(ExitState& s) {
  // By index, with the lock released while a step runs: a step may add a later step.
  for (;;) {
    ExitStep step;
    {
      std::lock_guard<std::mutex> lock(s.steps_mu);
      if (s.next_step >= s.steps.size()) break;
      step = s.steps[s.next_step++];
    }
    run_step(step);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(s.status.load());
}

}  // namespace

void add_exit_step(std::string name, std::function<void()> step) {
  ExitState& s = state();
  std::lock_guard<std::mutex> lock(s.steps_mu);
  s.steps.push_back(ExitStep{std::move(name), std::move(step)});
}

void exit_process(int status) {
  ExitState& s = state();
  // Entered again from a step on the ending thread: nothing may be thrown from here (the step
  // may sit below a noexcept frame, where an exception ends in terminate), and the exit already
  // under way holds exit_mu, so this call takes over its remaining steps instead.
  if (s.exiting.load() && s.exiting_thread.load() == std::this_thread::get_id()) finish(s);
  // A second thread blocks here for good; the first one's _exit ends it with the first status.
  s.exit_mu.lock();
  s.status.store(status);
  s.exiting_thread.store(std::this_thread::get_id());
  s.exiting.store(true);
  finish(s);
}

}  // namespace base
