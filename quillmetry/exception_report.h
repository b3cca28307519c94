// exception_report.h
//
// The reports of exceptions nobody caught, built from an exception_ptr on the thread that
// caught it (the stack and the "context" exception come from the throw hook, stack_trace.h).
//
// ExceptionChainProcessor: the chain from the reported exception to its root cause, at most 8
// elements: an exception's "cause" is the exception it nests (std::throw_with_nested), its
// "context" the exception that was being handled when it was thrown. Type names: `type` is the
// unqualified class name ("runtime_error"), `full_type` the qualified one joined with "."
// ("corvane.ConfigError"), bare for the standard library's classes; a std::throw_with_nested
// wrapper reads as the class it wraps.
//
// EnhancedContextCapture: the snapshot of the system, runtime, environment and threads that a
// main-program report carries (`enhanced_context`). The process's figures (memory, processor,
// descriptors, connections) come through the ProcessMetrics seam; processor use is measured
// between two snapshots of the same capture, so the first one reports 0.0. The threads section
// lists every live thread of the process (from /proc/self/task), by kernel thread id: the
// registry's name for a spawn_thread thread (type "std::thread") and for the main thread (type
// "main"), the OS name for any other (type "native"). A spawn_thread thread that was detached
// (the process never joins it) is a daemon thread; the main thread and the native threads, whose
// state cannot be read, are not. The warning counts the threads that are not daemon threads.
//
// Thread safety: pure functions over their arguments, apart from the snapshot's reads of the
// process. Failure: the builders throw only std::bad_alloc; parts that cannot be measured are
// left out.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "quillmetry/process_metrics.h"
#include "quillmetry/stack_trace.h"
#include "quillmetry/value.h"

namespace quillmetry {

class IntegrationRegistry;

inline constexpr std::size_t MAX_CHAIN_LENGTH = 8;
inline constexpr long long REPORT_BREADCRUMBS = 50;

struct ExceptionTypeName {
  std::string type;       // "runtime_error"
  std::string full_type;  // "runtime_error", "corvane.ConfigError"
};
ExceptionTypeName exception_type_names(const std::exception_ptr& error);

class ExceptionChainProcessor final {
 public:
  static std::vector<Value> extract_exception_chain(const std::exception_ptr& error);
  // "Exception: {type}: {message}", then per element "\n↳ {label}: {type}: {message}".
  static std::string format_chain_for_display(const std::vector<Value>& chain);
  static std::optional<Value> get_root_cause(const std::vector<Value>& chain);
  static bool has_exception_type(const std::vector<Value>& chain, std::string_view name);
};

class EnhancedContextCapture final {
 public:
  // `metrics` null: the process's own figures from /proc.
  explicit EnhancedContextCapture(base::json::Value config = base::json::Value::object(),
                                  std::shared_ptr<ProcessMetrics> metrics = nullptr,
                                  const base::Clock* clock = nullptr);

  base::json::Value capture_all() const;
  base::json::Value capture_system_info() const;
  base::json::Value capture_runtime_info() const;
  base::json::Value capture_environment_context() const;
  base::json::Value capture_thread_info() const;
  // The length of the snapshot's spaced JSON text; 0 when it cannot be written.
  static std::size_t get_context_size_estimate(const base::json::Value& snapshot);

 private:
  // The processor section: use since the previous measurement (0.0 at the first).
  base::json::Value cpu_section() const;

  base::json::Value config_;
  std::shared_ptr<ProcessMetrics> metrics_;
  const base::Clock* clock_;
  double started_ = 0;  // steady seconds at construction

  struct CpuReading {
    double at = 0;       // steady seconds
    double process = 0;  // the process's processor seconds
    std::optional<SystemCpuTimes> system;
  };
  mutable std::mutex cpu_mu_;
  mutable std::optional<CpuReading> previous_cpu_;  // guarded by cpu_mu_
};

// The environment variables a report names: the plain ones that are set, then those whose
// upper-cased name holds DEBUG, ENV or MODE and no secret's fragment; values cut at 200
// characters. `environment` is a list of NAME=VALUE texts.
base::json::Value reported_env_vars(const std::vector<std::string>& environment);

// repository_context from the instrumentation's `git_repositories`.
base::json::Value repository_context(const base::json::Value& git_repositories);

struct ReportInputs {
  std::string thread_name;
  std::vector<Value> breadcrumbs;             // oldest first
  std::optional<base::json::Value> snapshot;  // none: left out
  base::json::Value git_repositories = nullptr;
  const base::Clock* clock = nullptr;
  // Adds its integrations' context before repository_context; an error leaves the event as it was.
  const IntegrationRegistry* registry = nullptr;
};

// The `exception` event of an exception that ended the main program.
Value build_exception_event(const std::exception_ptr& error, const ReportInputs& inputs);
// The `thread_exception` event of an exception that ended another thread.
Value build_thread_exception_event(const std::exception_ptr& error, const std::string& thread_name,
                                   const base::Clock* clock = nullptr);

}  // namespace quillmetry
