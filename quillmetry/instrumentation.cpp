/*
 * RuntimeInstrumentation reports uncaught exceptions from the main program and from threads. It
 * can also report exceptions that were caught, pushing each event into its queue. setup_hooks
 * swaps in process-wide hooks that report and then forward to the hooks that were there before; it
 * keeps those earlier hooks in a leaked static, and cleanup_hooks puts them back. When caught
 * exceptions are wanted, it claims the throw-observer slot, and catches reach the instance through
 * a weak pointer in the Tracer static. A traced failure records its type, message and time. A
 * main-program report of the same failure within one second is then skipped, so it is not sent
 * twice. The hooks find the instance through weak_from_this, so reports happen only for an
 * instance owned by a shared_ptr.
 */
#include "quillmetry/instrumentation.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "base/log.h"
#include "base/run_main.h"
#include "base/thread.h"
#include "quillmetry/bounds.h"
#include "quillmetry/context.h"
#include "quillmetry/stack_trace.h"
#include "quillmetry/tracing.h"

namespace quillmetry {
namespace {

// The hooks that were installed before the client's, for the time its hooks are in.
struct Previous {
  std::mutex mu;
  base::UncaughtExceptionHook main;  // guarded by mu
  base::ThreadExceptionHook thread;  // guarded by mu
  // Tells cleanup_hooks whether `main` and `thread` hold hooks to restore. A cleanup without an
  // earlier install then leaves the current hooks alone.
  bool installed = false;            // guarded by mu
};

// The same object for every call, created at the first one.
Previous& previous() {
  static Previous* const p = new Previous();  // leaked: hooks may run while the process ends
  return *p;
}

// The instance whose tracing holds the raise notification; the notification's halves are plain
// functions and find it here.
struct Tracer {
  std::mutex mu;
  // Weak, so a catch after the instance is gone does nothing instead of reaching a destroyed
  // object.
  std::weak_ptr<RuntimeInstrumentation> current;  // guarded by mu
};

Tracer& tracer() {
  static Tracer* const t = new Tracer();  // leaked: a catch may run while the process ends
  return *t;
}

// Inside the throw entry: every throw while tracing is on wants its catch.
bool on_raise(const std::type_info*) noexcept { return true; }

// Takes a strong reference under the lock, then traces after releasing it. Report building then
// never holds the mutex that setup_hooks and cleanup_hooks also take.
void on_caught(const std::exception_ptr& error) {
  std::shared_ptr<RuntimeInstrumentation> me;
  {
    Tracer& t = tracer();
    std::lock_guard<std::mutex> lock(t.mu);
    me = t.current.lock();
  }
  if (me) me->trace_caught_exception(error);
}

using Json = base::json::Value;

// A config that is not an object, a missing key or a value of another type all give the fallback.
// For example, "debug": "yes" reads as false.
bool setting_bool(const Json& config, const char* key, bool fallback) {
  if (!config.is_object()) return fallback;
  const auto it = config.find(key);
  return it != config.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Integers count as numbers here, so "sample_rate": 1 reads as 1.0.
double setting_number(const Json& config, const char* key, double fallback) {
  if (!config.is_object()) return fallback;
  const auto it = config.find(key);
  return it != config.end() && it->is_number() ? it->get<double>() : fallback;
}

// Entries that are not strings are skipped, not reported.
std::vector<std::string> setting_texts(const Json& config, const char* key) {
  std::vector<std::string> out;
  if (!config.is_object()) return out;
  const auto it = config.find(key);
  if (it == config.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Null when the section is missing or not an object; the sampler gets that null.
Json strategic_section(const Json& config) {
  if (!config.is_object()) return nullptr;
  const auto it = config.find("strategic_sampling");
  return it != config.end() && it->is_object() ? *it : Json(nullptr);
}

}  // namespace

RuntimeInstrumentation::RuntimeInstrumentation(std::shared_ptr<EnhancedEventQueue> queue,
                                               base::json::Value config,
                                               std::shared_ptr<BreadcrumbTracker> breadcrumbs,
                                               const base::Clock* clock,
                                               std::shared_ptr<ConfigServiceClient> api_client)
    : queue_(std::move(queue)),
      config_(std::move(config)),
      breadcrumbs_(std::move(breadcrumbs)),
      clock_(clock),
      snapshot_(config_, nullptr, clock),
      registry_(&get_integration_registry()),
      capture_caught_exceptions_(setting_bool(config_, "capture_caught_exceptions", false)),
      sample_rate_(setting_number(config_, "sample_rate", 1.0)),
      capture_memory_(setting_bool(config_, "capture_memory", false)),
      capture_performance_(setting_bool(config_, "capture_performance", true)),
      capture_source_lines_(setting_bool(config_, "capture_source_lines", false)),
      debug_(setting_bool(config_, "debug", false)),
      ignore_functions_(setting_texts(config_, "ignore_functions")),
      sampling_(strategic_section(config_), std::move(api_client), clock) {
  // Each pattern is compiled once, here. A pattern the regex type rejects is logged and skipped,
  // and the other patterns still apply.
  for (const std::string& pattern : setting_texts(config_, "ignore_patterns")) {
    try {
      ignore_patterns_.emplace_back(pattern);
    } catch (const std::exception& e) {
      base::log::get("quillmetry")
          .warning("Ignoring invalid ignore_patterns entry: " + std::string(e.what()));
    }
  }
}

RuntimeInstrumentation::~RuntimeInstrumentation() {
  // The raise notification must not outlive the instance it reports into.
  if (tracing_.exchange(false)) release_throw_observer(on_raise);
}

void RuntimeInstrumentation::setup_hooks() {
  // A second setup while active would store the client's own hooks as the "previous" ones, so it
  // returns at once.
  if (active_.load()) return;
  try {
    std::weak_ptr<RuntimeInstrumentation> self = weak_from_this();
    Previous& p = previous();
    // Both hooks are swapped under one lock, so the stored earlier pair always matches what was
    // replaced.
    std::lock_guard<std::mutex> lock(p.mu);
    p.main = base::set_uncaught_exception_hook([self](std::exception_ptr error) {
      if (auto me = self.lock()) me->report_main_exception(error);
      // The earlier hook is read at call time, under the lock, and not captured here.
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
        // If the earlier hook throws, the failure is still printed once by the default printer.
        base::print_uncaught_exception(error);
      }
    });
    p.thread =
        base::set_thread_exception_hook([self](const std::string& name, std::exception_ptr error) {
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
              base::print_thread_exception(name, error);
            }
          } catch (...) {
          }
        });
    // Set only once both swaps have succeeded.
    p.installed = true;
    // Turns on the per-throw stack capture that reports read through thrown_stack.
    set_throw_capture(true);
    if (capture_caught_exceptions_) {
      Tracer& t = tracer();
      std::lock_guard<std::mutex> tracer_lock(t.mu);
      // Another holder of the slot makes the claim fail. Tracing then stays off, while uncaught
      // reporting still works.
      if (claim_throw_observer(on_raise, on_caught)) {
        t.current = self;
        tracing_.store(true);
      } else {
        base::log::get("quillmetry")
            .warning(
                "Raise notification slot \"quillmetry\" is already claimed by another tool; caught "
                "exceptions "
                "are not traced");
      }
    }
    // Stored last. Any failure above leaves active_ false, and the report paths check it and
    // return.
    active_.store(true);
  } catch (...) {
    // The client then reports nothing; the host goes on as before.
  }
}

void RuntimeInstrumentation::cleanup_hooks() {
  // exchange lets only the first of several cleanups do the work.
  if (!active_.exchange(false)) return;
  try {
    // The raise notification goes first, so no further catch reaches this instance while the hooks
    // are being restored.
    if (tracing_.exchange(false)) {
      Tracer& t = tracer();
      std::lock_guard<std::mutex> tracer_lock(t.mu);
      release_throw_observer(on_raise);
      t.current.reset();
    }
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
    // The tracing path already queued this failure when it was caught on its way out.
    if (recently_traced(error)) return;
    // Breadcrumbs are capped at REPORT_BREADCRUMBS. A snapshot that throws is left out and the
    // report still goes.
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
    // Every failure while building or pushing is swallowed. The hook wrapper still forwards the
    // error to the earlier hook afterwards.
    queue_->push(build_exception_event(error, inputs));
  } catch (...) {
  }
}

void RuntimeInstrumentation::report_thread_exception(const std::string& thread_name,
                                                     const std::exception_ptr& error) noexcept {
  if (!active_.load() || capture_suppressed() || !error) return;
  try {
    queue_->push(build_thread_exception_event(error, thread_name, clock_));
  } catch (...) {
  }
}

void RuntimeInstrumentation::trace_caught_exception(const std::exception_ptr& error) noexcept {
  // Unlike the uncaught paths, this one also needs tracing_ to be on.
  if (!active_.load() || !tracing_.load() || capture_suppressed() || !error) return;
  try {
    std::vector<StackFrame> frames = thrown_stack(error);
    // Without a frame that raised the exception there is nothing to attribute, so nothing is
    // reported.
    const auto raising = raising_frame(frames);
    if (!raising) return;
    const StackFrame& frame = frames[*raising];
    // Only throws from application code that the ignore lists do not cover are reported.
    if (ignored(frame) || !is_application_code(frame.file)) return;
    if (!sampled(frame)) return;

    TracedInputs inputs;
    inputs.report.thread_name = base::current_thread_name();
    if (breadcrumbs_) inputs.report.breadcrumbs = breadcrumbs_->get_breadcrumbs(REPORT_BREADCRUMBS);
    try {
      inputs.report.snapshot = snapshot_.capture_all();
    } catch (...) {
      inputs.report.snapshot.reset();
    }
    if (config_.is_object()) {
      const auto repos = config_.find("git_repositories");
      if (repos != config_.end()) inputs.report.git_repositories = *repos;
    }
    inputs.report.clock = clock_;
    inputs.report.registry = registry_;
    // The sampler ranks the event by the raising frame's function and file.
    inputs.priority = std::string(sampling_.priority_name(frame.function, frame.file));
    inputs.context = Context::get_current();
    if (capture_memory_) inputs.memory = Value::from_json(memory_figures());
    inputs.capture_source_lines = capture_source_lines_;
    inputs.raising = *raising;
    inputs.frames = std::move(frames);
    const Value event = build_traced_exception_event(error, inputs);
    // Only a failure that really left in a report may keep the main-program hook quiet.
    if (!queue_->push(event)) return;
    const Value* exception = event.find("exception");
    // Recorded only after a successful push, for recently_traced to compare against.
    LastTraced last;
    last.type = exception->find("type")->as<std::string>();
    last.message = exception->find("message")->as<std::string>();
    last.at = now_steady();
    std::lock_guard<std::mutex> lock(last_mu_);
    last_traced_ = std::move(last);
  } catch (const std::exception& e) {
    if (debug_) std::fprintf(stderr, "Quillmetry exception processing failed: %s\n", e.what());
  } catch (...) {
    if (debug_) std::fprintf(stderr, "Quillmetry exception processing failed: unknown error\n");
  }
}

// Returns early, under the lock, when nothing has been traced, and skips building the message. The
// message is built outside the lock because it may be slow or throw. For example, with a trace at
// 5.0 seconds, a main-program failure of the same type and message at 5.4 is skipped, while one at
// 6.2 is reported.
bool RuntimeInstrumentation::recently_traced(const std::exception_ptr& error) const {
  {
    std::lock_guard<std::mutex> lock(last_mu_);
    if (!last_traced_) return false;
  }
  ExceptionValue value = exception_value(error);
  value.type = exception_type_names(error).type;
  std::string message;
  try {
    message = exception_message(value);
  } catch (...) {
    message = "<unprintable exception>";
  }
  const double now = now_steady();
  std::lock_guard<std::mutex> lock(last_mu_);
  return last_traced_ && last_traced_->type == value.type && last_traced_->message == message &&
         now - last_traced_->at < 1.0;
}

// Returns true for a throw from the client's own files, an exact function-name match, or a regex
// match anywhere in the file path.
bool RuntimeInstrumentation::ignored(const StackFrame& raising) const {
  if (is_client_file(raising.file)) return true;
  for (const auto& name : ignore_functions_) {
    if (raising.function == name) return true;
  }
  for (const auto& pattern : ignore_patterns_) {
    if (pattern.search(raising.file)) return true;
  }
  return false;
}

// Strategic sampling, when enabled, decides alone. Otherwise sample_rate applies: 1 or more takes
// every event, 0 or less takes none. event_count_ only advances for rates in between, and the
// count passed starts at 1.
bool RuntimeInstrumentation::sampled(const StackFrame& raising) {
  if (sampling_.enabled()) {
    SamplingEvent event;
    event.event = "exception";
    event.func = raising.function;
    event.file = raising.file;  // the full path: the sampler's folder patterns act on it
    event.has_exception = true;
    return sampling_.should_capture_event(event);
  }
  if (sample_rate_ >= 1.0) return true;
  if (sample_rate_ <= 0.0) return false;
  return fallback_samples(sample_rate_, event_count_.fetch_add(1) + 1);
}

// percent is resident bytes over physical memory. For example, 100 MiB on 16 GiB gives about 0.61.
// The stored figure is swapped for the new resident size, and delta appears only when the stored
// figure was non-negative.
Json RuntimeInstrumentation::memory_figures() {
  const auto rss = metrics_.resident_bytes();
  const auto vms = metrics_.virtual_bytes();
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (!rss || !vms || pages <= 0 || page <= 0) return Json{{"error", "memory_capture_failed"}};
  Json out{{"rss", *rss},
           {"vms", *vms},
           {"percent", 100.0 * static_cast<double>(*rss) /
                           (static_cast<double>(pages) * static_cast<double>(page))}};
  const long long previous = last_rss_.exchange(static_cast<long long>(*rss));
  if (previous >= 0) out["delta"] = static_cast<long long>(*rss) - previous;
  return out;
}

double RuntimeInstrumentation::now_steady() const {
  // Without an injected clock, the system clock's steady time is used. The one-second window in
  // recently_traced therefore does not follow wall-clock changes.
  return clock_ != nullptr ? clock_->steady_seconds() : base::system_clock().steady_seconds();
}

void RuntimeInstrumentation::update_remote_config(const Json& config) {
  sampling_.update_remote_config(config);
}

Json RuntimeInstrumentation::get_stats() const {
  // event_count counts only the draws made under the plain sample rate, not every report.
  Json stats{{"active", active_.load()},
             {"event_count", event_count_.load()},
             {"sample_rate", sample_rate_},
             {"config", config_},
             {"strategic_sampling_enabled", sampling_.enabled()}};
  if (sampling_.enabled()) stats["strategic_sampling"] = sampling_.get_stats();
  if (capture_performance_) {
    // Calls are counted and timed only by a per-call trace, which this build has no need of:
    // the raise notification sees throws, not calls. The figures are there, and empty.
    stats["performance"] = Json{{"total_function_calls", 0},
                                {"unique_functions", 0},
                                {"hot_functions", Json::object()},
                                {"slow_functions", Json::object()}};
  }
  return stats;
}

}  // namespace quillmetry
