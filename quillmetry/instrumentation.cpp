#include "quillmetry/instrumentation.h"

#include <cstdio>
#include <mutex>

#include "base/run_main.h"
#include "base/thread.h"
#include "quillmetry/bounds.h"
#include "quillmetry/stack_trace.h"

namespace quillmetry {
namespace {

// The hooks that were installed before the client's, for the time its hooks are in.
struct Previous {
  std::mutex mu;
  base::UncaughtExceptionHook main;     // guarded by mu
  base::ThreadExceptionHook thread;     // guarded by mu
  bool installed = false;               // guarded by mu
};

Previous& previous() {
  static Previous* const p = new Previous();  // leaked: hooks may run while the process ends
  return *p;
}

void default_thread_line(const std::string& name, const std::exception_ptr& error) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "Exception in thread %s: %s\n", name.c_str(), what.c_str());
  std::fflush(stderr);
}

}  // namespace

RuntimeInstrumentation::RuntimeInstrumentation(std::shared_ptr<EnhancedEventQueue> queue,
                                               base::json::Value config,
                                               std::shared_ptr<BreadcrumbTracker> breadcrumbs,
                                               const base::Clock* clock)
    : queue_(std::move(queue)),
      config_(std::move(config)),
      breadcrumbs_(std::move(breadcrumbs)),
      clock_(clock),
      snapshot_(config_),
      registry_(&get_integration_registry()) {}

void RuntimeInstrumentation::install_hooks() {
  if (active_.load()) return;
  try {
    std::weak_ptr<RuntimeInstrumentation> self = weak_from_this();
    Previous& p = previous();
    std::lock_guard<std::mutex> lock(p.mu);
    p.main = base::set_uncaught_exception_hook([self](std::exception_ptr error) {
      if (auto me = self.lock()) me->report_main_exception(error);
      base::UncaughtExceptionHook next;
      {
        std::lock_guard<std::mutex> relock(previous().mu);
        next = previous().main;
      }
      try {
        if (next) {
          next(error);
        } else {
          base::print_uncaught_exception(error);
        }
      } catch (...) {
        base::print_uncaught_exception(error);
      }
    });
    p.thread = base::set_thread_exception_hook([self](const std::string& name, std::exception_ptr error) {
      if (auto me = self.lock()) me->report_thread_exception(name, error);
      base::ThreadExceptionHook next;
      {
        std::lock_guard<std::mutex> relock(previous().mu);
        next = previous().thread;
      }
      try {
        if (next) {
          next(name, error);
        } else {
          default_thread_line(name, error);
        }
      } catch (...) {
      }
    });
    p.installed = true;
    set_throw_capture(true);
    active_.store(true);
  } catch (...) {
    // The client then reports nothing; the host goes on as before.
  }
}

void RuntimeInstrumentation::remove_hooks() {
  if (!active_.exchange(false)) return;
  try {
    set_throw_capture(false);
    Previous& p = previous();
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.installed) return;
    base::set_uncaught_exception_hook(p.main);
    base::set_thread_exception_hook(p.thread);
    p.installed = false;
  } catch (...) {
  }
}

void RuntimeInstrumentation::report_main_exception(const std::exception_ptr& error) noexcept {
  if (!active_.load() || capture_suppressed() || !error) return;
  try {
    ReportInputs inputs;
    inputs.thread_name = base::current_thread_name();
    if (breadcrumbs_) inputs.breadcrumbs = breadcrumbs_->get_breadcrumbs(REPORT_BREADCRUMBS);
    try {
      inputs.snapshot = snapshot_.capture_all();
    } catch (...) {
      inputs.snapshot.reset();
    }
    if (config_.is_object()) {
      const auto repos = config_.find("git_repositories");
      if (repos != config_.end()) inputs.git_repositories = *repos;
    }
    inputs.clock = clock_;
    inputs.registry = registry_;
    if (queue_->push(build_exception_event(error, inputs))) event_count_.fetch_add(1);
  } catch (...) {
  }
}

void RuntimeInstrumentation::report_thread_exception(const std::string& thread_name,
                                                     const std::exception_ptr& error) noexcept {
  if (!active_.load() || capture_suppressed() || !error) return;
  try {
    if (queue_->push(build_thread_exception_event(error, thread_name, clock_))) event_count_.fetch_add(1);
  } catch (...) {
  }
}

base::json::Value RuntimeInstrumentation::get_stats() const {
  return base::json::Value{{"active", active_.load()}, {"event_count", event_count_.load()}, {"config", config_}};
}

}  // namespace quillmetry
