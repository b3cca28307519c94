// sampler.h
//
// StrategicSampler: decides, for each event the raised-exception tracing is about to report,
// whether it is worth sending. Exceptions, slow calls and events whose file path or function name
// looks important are always taken; calls into libraries, build trees and system headers never;
// everything else is thinned out by a rate that depends on the deployment environment.
//
// Classification, first match wins: an exception -> ALWAYS; execution_time_ms above the slow
// threshold -> ALWAYS; a never-pattern in "<file path> <function>" (lower-cased) -> NEVER; an
// always-pattern there -> ALWAYS; a custom/security/business-critical mark -> ALWAYS; else SAMPLE.
// Never-patterns are tested first, so test_payment is never captured. The caller passes the FULL
// file path: the folder patterns (/usr/include/, /usr/lib/, cmakefiles) act only on it.
//
// Sample-priority events are counted; with the environment's rate r (kept as an exact decimal,
// nine digits after the point) the n-th one is captured when (n * r) mod 1 < r, so 0.1 takes
// exactly every 10th, 0.25 every 4th, 0.01 every 100th, 1.0 all and 0.0 none.
//
// RemoteConfigManager polls a service client (injected; the client as built has none, so it stays
// inactive) for new settings at most once per poll interval.
//
// All patterns are matched in one pass over the text (an automaton built from the settings), and
// the verdict for a (file, function) pair is remembered per settings snapshot, so a function
// traced again costs a hash of its names.
//
// Thread safety: every member may be called from any thread. The counter is atomic; the settings
// (environment, rates, threshold, patterns) are immutable snapshots replaced whole under a mutex
// by update_config, so a decision never takes a lock; the verdict slots are atomic. Failure:
// nothing throws; unusable settings are ignored.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace quillmetry {

enum class EventPriority { ALWAYS, SAMPLE, NEVER };
// "always", "sample", "never".
std::string_view priority_value(EventPriority priority);
// "ALWAYS", "SAMPLE", "NEVER": what the severity assessment reports as an event's priority.
std::string_view priority_name(EventPriority priority);

enum class EnvironmentType { DEVELOPMENT, STAGING, PRODUCTION, HIGH_SCALE };
// "development", "staging", "production", "high_scale".
std::string_view environment_value(EnvironmentType type);
// The environment-name table ("prod", "live", ... in any case); nullopt for a name it lacks.
std::optional<EnvironmentType> lookup_environment(std::string_view name);
// As above, any other name meaning development.
EnvironmentType parse_environment(std::string_view name);
// 1.0, 0.5, 0.1, 0.01.
double default_sampling_rate(EnvironmentType type);

// What the tracing path knows of an event when it asks for a decision.
struct SamplingEvent {
  std::string_view event{};  // "call", "return", "exception"
  std::string_view func{};   // function name
  std::string_view file{};   // the source file's full path (not only its last component)
  std::optional<double> execution_time_ms{};
  bool has_exception = false;  // the event carries an exception
  bool is_custom_event = false;
  bool is_security_event = false;
  bool is_business_critical = false;
};

// The fragments the sampler always knows; configured ones are added to them.
const std::vector<std::string>& default_always_patterns();
const std::vector<std::string>& default_never_patterns();

class StrategicSampler final {
 public:
  // Settings keys: environment (default: $ENV, else "development"), custom_sampling_rates
  // (environment name -> rate), custom_capture_rules (priority value -> list of event kinds),
  // slow_function_threshold_ms (100), always_patterns, never_patterns. Null: all defaults.
  explicit StrategicSampler(const base::json::Value& config = nullptr);
  ~StrategicSampler();
  StrategicSampler(const StrategicSampler&) = delete;
  StrategicSampler& operator=(const StrategicSampler&) = delete;

  // The decision the tracing path asks for before it reports an event.
  bool should_capture_event(const SamplingEvent& event);
  // The event's priority class; the tracing path's severity assessment reports its name.
  EventPriority classify_event_priority(const SamplingEvent& event) const;

  // environment (value text), sampling_rate (of the current environment), sample_counter,
  // slow_function_threshold_ms, capture_rules (priority value -> list of event kinds).
  base::json::Value get_sampling_stats() const;

  // Applies the keys present: environment (parsed), custom_sampling_rates (merged),
  // slow_function_threshold_ms (replaced), always_patterns and never_patterns (added; empty
  // patterns are refused, since they would match everything). Other keys are ignored.
  void update_config(const base::json::Value& config);

  static void mark_custom_event(SamplingEvent& event) { event.is_custom_event = true; }
  static void mark_security_event(SamplingEvent& event) { event.is_security_event = true; }
  static void mark_business_critical(SamplingEvent& event) { event.is_business_critical = true; }

  const base::json::Value& config() const { return config_; }

 private:
  struct Rules;

  const Rules& rules() const { return *current_.load(std::memory_order_acquire); }
  void publish(std::unique_ptr<Rules> next);  // call with update_mu_ held

  const base::json::Value config_;
  std::atomic<const Rules*> current_{nullptr};
  std::atomic<std::uint64_t> sample_counter_{0};

  std::mutex update_mu_;
  // Every snapshot ever published, kept until destruction so a decision in flight never reads
  // a freed one (settings change rarely; each snapshot is small).
  std::vector<std::unique_ptr<Rules>> snapshots_;  // guarded by update_mu_
};

// Where remote settings come from: one GET of a path of the telemetry service, answering the
// parsed JSON body. Throws on any failure.
class ConfigServiceClient {
 public:
  virtual ~ConfigServiceClient() = default;
  virtual base::json::Value get(std::string_view path) = 0;
};

class RemoteConfigManager final {
 public:
  static constexpr std::string_view CONFIG_PATH = "/api/v1/client-config";

  // `client` null: never any settings. `clock` null: the system clock.
  explicit RemoteConfigManager(std::shared_ptr<ConfigServiceClient> client = nullptr,
                               double poll_interval = 300.0, const base::Clock* clock = nullptr);

  // New settings when a poll is due and the answer holds `config` with a `version` other than
  // the last one taken; otherwise nullopt. The first call polls at once; a poll already running
  // on another thread makes this call answer nullopt.
  std::optional<base::json::Value> get_remote_config();

  double poll_interval() const { return poll_interval_; }

 private:
  const std::shared_ptr<ConfigServiceClient> client_;
  const double poll_interval_;
  const base::Clock* const clock_;

  std::mutex mu_;
  std::optional<double> last_poll_;           // guarded by mu_ (steady seconds)
  base::json::Value last_version_ = nullptr;  // guarded by mu_
};

// The sampling side of the raised-exception tracing, as the instrumentation owns it: the strategic
// sampler, built when the settings' `enabled` is true (the default), and the remote poller, built
// only when `remote_config_enabled` is true (with `remote_config_poll_interval`, 300, and the
// service client given, none in the client as built). The tracing path calls
// should_capture_event for each event it is about to report while enabled() holds (otherwise it
// applies its own fallback rate), and priority_name for an exception's severity assessment.
// Thread safety: as StrategicSampler; the poller serialises its own polls.
class TracingSampling final {
 public:
  explicit TracingSampling(const base::json::Value& strategic_sampling = nullptr,
                           std::shared_ptr<ConfigServiceClient> client = nullptr,
                           const base::Clock* clock = nullptr);

  bool enabled() const { return sampler_ != nullptr; }
  bool remote_config_enabled() const { return poller_ != nullptr; }

  // New remote settings, when a poll brings any, go to the sampler first; then its decision.
  // True when no sampler exists (the caller's fallback decides then).
  bool should_capture_event(const SamplingEvent& event);
  // Hands new settings to the sampler; nothing without one.
  void update_remote_config(const base::json::Value& config);
  // "ALWAYS" without a sampler, else the name of the sampler's class for an exception event of
  // the function in the file (full path).
  std::string_view priority_name(std::string_view func, std::string_view file_path) const;
  // The sampler's statistics (what the instrumentation reports as `strategic_sampling`), or
  // null without a sampler.
  base::json::Value get_stats() const;

  StrategicSampler* sampler() { return sampler_.get(); }

 private:
  std::unique_ptr<StrategicSampler> sampler_;
  std::unique_ptr<RemoteConfigManager> poller_;
};

}  // namespace quillmetry
