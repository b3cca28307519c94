// quillmetry.h
//
// The telemetry client's facade: the one process-wide instance of each component, built by
// start in a fixed order and torn down by stop. A companion calls start once at its start
// (through the crash-reporting glue), and the glue forwards crash records with track_event.
//
//   start  ->  base queue, custom-event tracker, enhanced queue, instrumentation, sender; the
//              hooks go in, the sender thread starts and an exit step is registered that stops
//              the client within 3 seconds when the process ends through base::exit_process.
//   stop   ->  hooks out, sender stopped (waiting at most the timeout), queue and configuration
//              forgotten. The custom-event tracker stays: events tracked after stop go into the
//              former queue, which nothing sends any more.
//
// Errors: start raises QuillmetryError ("Quillmetry is already started. Call stop() first.",
// "Failed to start Quillmetry: {e}") and lets ConfigError from the configuration through;
// get_stats raises QuillmetryError ("Quillmetry is not started. Call start() first.") when no
// sender exists, the custom-event operations (track_event, track_metric, add_breadcrumb,
// mark_feature_usage, timer) when no custom-event tracker exists. stop and is_active never throw.
// The crash-reporting glue catches everything, so the host never sees a telemetry failure. Thread
// safety: start and stop from the main thread (they must not race each other); the other operations
// from any thread.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.h"
#include "quillmetry/config.h"
#include "quillmetry/context.h"
#include "quillmetry/crash_record.h"
#include "quillmetry/custom_events.h"
#include "quillmetry/sender.h"

namespace quillmetry {

class EventQueue;

class QuillmetryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StartOptions {
  std::optional<std::string> api_key;                // default: the configuration's key source
  std::optional<std::string> server_url;             // default: the configuration's server_url
  std::optional<base::json::Value> config;           // a mapping of sections over the loaded file
  std::optional<std::filesystem::path> config_file;  // default: search for quillmetry.yaml
  std::optional<bool> enable_logging;                // default: the configuration's `debug`
  SenderDeps sender_deps;                            // the sender's clock, waits and HTTP (tests)
  const base::Clock* clock = nullptr;                // the de-duplication window's clock (tests)
  CrashRecordSettings crash_record;                  // where fatal signals leave their record
};

void start(const StartOptions& options = {});
void stop(double timeout = 5.0) noexcept;
bool is_active() noexcept;

// sdk_active, config (keys masked), queue, instrumentation, sender.
base::json::Value get_stats();

// Records a custom event; `data` null or empty becomes {}. It is also noted as a breadcrumb.
// Returns what the queue did with it: kQueued, or why it was dropped.
PushOutcome track_event(std::string_view event_name, const base::json::Value& data = nullptr,
                        std::string_view level = "info");
// Records "metric:{metric_name}" with {value, unit[, tags]}.
void track_metric(std::string_view metric_name, const base::json::Value& value,
                  std::string_view unit = "none", const base::json::Value& tags = nullptr);
// Appends a breadcrumb to the ring that exception reports carry.
void add_breadcrumb(std::string_view message, std::string_view category = "default",
                    std::string_view level = "info", const base::json::Value& data = nullptr);
// Records a "feature_usage" event {feature, metadata...}.
void mark_feature_usage(std::string_view feature_name, const base::json::Value& metadata = nullptr);
// A scope that records "metric:timing:{operation_name}" in milliseconds when it ends.
Timer timer(std::string_view operation_name, const base::json::Value& tags = nullptr);

// The context operations (context.h): set_context, clear_context, add_context, and context,
// a scope of values (with a fresh request_id unless they name one).
inline ContextScope context(const base::json::Value& values = base::json::Value::object()) {
  return ContextScope(Value::from_json(values));
}

// The breadcrumb ring of the running (or last) client; null before the first start.
std::shared_ptr<BreadcrumbTracker> breadcrumb_tracker() noexcept;
// The running client's base queue; null while it is not started.
std::shared_ptr<EventQueue> base_queue() noexcept;

std::string get_version();
std::array<int, 3> get_version_info();

// The exit step start registers: stops an active client with a 3-second limit.
void _cleanup_on_exit() noexcept;

}  // namespace quillmetry
