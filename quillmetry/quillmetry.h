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
// get_stats and track_event raise QuillmetryError ("Quillmetry is not started. Call start()
// first."). stop and is_active never throw. The crash-reporting glue catches everything, so the
// host never sees a telemetry failure.
// Thread safety: start and stop from the main thread (they must not race each other); the
// other operations from any thread.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.h"
#include "quillmetry/config.h"
#include "quillmetry/sender.h"

namespace quillmetry {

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
};

void start(const StartOptions& options = {});
void stop(double timeout = 5.0) noexcept;
bool is_active() noexcept;

// sdk_active, config (keys masked), queue, instrumentation, sender.
base::json::Value get_stats();

// Records a custom event; `data` null or empty becomes {}.
void track_event(std::string_view event_name, const base::json::Value& data = nullptr,
                 std::string_view level = "info");

std::string get_version();
std::array<int, 3> get_version_info();

// The exit step start registers: stops an active client with a 3-second limit.
void _cleanup_on_exit() noexcept;

}  // namespace quillmetry
