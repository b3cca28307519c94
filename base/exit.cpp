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
  std::mutex exit_mu;           // held by the thread that ends the process, never released
  std::atomic<bool> exiting{false};
  std::atomic<std::thread::id> exiting_thread{};
};

ExitState& state() {
  // Leaked: it must outlive every static destructor, which never run on this path anyway.
  static ExitState* const s = new ExitState();
  return *s;
}

// Raised when a step itself asks to end the process: the outer exit is already under way, so
// the step just ends and the remaining steps still run.
struct NestedExit {};

void run_step(const ExitStep& step) {
  try {
    step.run();
  } catch (const NestedExit&) {
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Exit step %s failed: %s\n", step.name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "Exit step %s failed\n", step.name.c_str());
  }
}

}  // namespace

void add_exit_step(std::string name, std::function<void()> step) {
  ExitState& s = state();
  std::lock_guard<std::mutex> lock(s.steps_mu);
  s.steps.push_back(ExitStep{std::move(name), std::move(step)});
}

void exit_process(int status) {
  ExitState& s = state();
  if (s.exiting.load() && s.exiting_thread.load() == std::this_thread::get_id()) {
    throw NestedExit{};
  }
  // A second thread blocks here for good; the first one's _exit ends it with the first status.
  s.exit_mu.lock();
  s.exiting_thread.store(std::this_thread::get_id());
  s.exiting.store(true);

  // By index, with the lock released while a step runs: a step may add a later step.
  for (std::size_t i = 0;; ++i) {
    ExitStep step;
    {
      std::lock_guard<std::mutex> lock(s.steps_mu);
      if (i >= s.steps.size()) break;
      step = s.steps[i];
    }
    run_step(step);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace base
