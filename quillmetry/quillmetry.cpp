/*
 * Keeps one process-wide set of client components in a never-destroyed State, built by start and
 * torn down by stop, with every pointer read or swapped under State::mu and the slow work done
 * outside it. start reads the configuration, builds the queue, scrubber, deduplicator, enhanced
 * queue, instrumentation and sender, publishes them, then installs hooks and crash handlers,
 * starts the sender and arms the exit step. stop disarms that step, takes the instrumentation and
 * sender out, removes the handlers and hooks, stops the sender within a timeout and drops the
 * queues and config. The tracking calls copy a shared pointer under the lock and use it after
 * releasing it.
 */
#include "quillmetry/quillmetry.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "base/exit.h"
#include "base/log.h"
#include "quillmetry/build_settings.h"
#include "quillmetry/custom_events.h"
#include "quillmetry/deduplicator.h"
#include "quillmetry/enhanced_queue.h"
#include "quillmetry/event_queue.h"
#include "quillmetry/instrumentation.h"
#include "quillmetry/integrations.h"
#include "quillmetry/pii_scrubber.h"
#include "quillmetry/version.h"

namespace quillmetry {
namespace {

using Json = base::json::Value;

// Thrown by get_stats and every tracking call when no component is held.
constexpr const char* kNotStarted = "Quillmetry is not started. Call start() first.";
// The timeout _cleanup_on_exit gives stop, so the exit step waits at most this long for the sender
// to send what is queued.
constexpr double kExitStopSeconds = 3.0;

// Fetched once, on the first log call, and kept for the life of the process.
base::log::Logger& quillmetry_logger() {
  static base::log::Logger log = base::log::get("quillmetry");
  return log;
}

// The client's one instance of each component. The pointers are guarded by `mu`, but start and
// stop run their slow parts (building, joining the sender) outside it.
struct State {
  std::mutex mu;
  std::shared_ptr<Config> config;
  std::shared_ptr<EventQueue> base_queue;
  std::shared_ptr<PIIScrubber> scrubber;
  std::shared_ptr<EventDeduplicator> deduplicator;
  std::shared_ptr<EnhancedEventQueue> enhanced_queue;
  std::shared_ptr<CustomEventTracker> custom_events;
  std::shared_ptr<BreadcrumbTracker> breadcrumbs;
  std::shared_ptr<RuntimeInstrumentation> instrumentation;
  std::shared_ptr<BackgroundSender> sender;
  // Captured at start from the options and the configuration; stop and the exit step read it, so
  // their messages follow the setting of the start that built the components.
  bool logging_enabled = false;
  // True only from the end of a successful start until the next stop; _cleanup_on_exit does
  // nothing while it is false.
  bool exit_hook_armed = false;
  // Set once per process and never cleared, so repeated start and stop cycles register a single
  // exit step.
  bool exit_step_added = false;
};

// Never destroyed: exit steps and detached threads may still reach it while the process ends.
State& state() {
  static State* s = new State();
  return *s;
}

// The configuration as get_stats shows it: a key written into the file is not shown.
Json masked(Json config) {
  if (config.contains("api_key")) config["api_key"] = "***";
  const auto source = config.find("api_key_source");
  if (source != config.end() && source->is_string() &&
      source->get<std::string>().rfind(KEY_PREFIX, 0) == 0) {
    *source = "***";
  }
  return config;
}

// One level deep: a mapping over a present key replaces that section's entries one by one.
Json overlay(Json merged, const Json& overrides) {
  if (!overrides.is_object()) return merged;
  for (const auto& [key, value] : overrides.items()) {
    auto it = merged.find(key);
    if (value.is_object() && it != merged.end() && it->is_object()) {
      for (const auto& [k, v] : value.items()) (*it)[k] = v;
    } else {
      merged[key] = value;
    }
  }
  return merged;
}

// Called by start with s.mu held.
void register_exit_step_once(State& s) {
  if (s.exit_step_added) return;
  s.exit_step_added = true;
  base::add_exit_step("quillmetry", [] { _cleanup_on_exit(); });
}

}  // namespace

void start(const StartOptions& options) {
  State& s = state();
  // Any non-empty value disables the client, even "0"; this return comes before the
  // already-started check, so nothing is thrown.
  const char* disable = std::getenv("QUILLMETRY_DISABLE_AUTO");
  if (disable != nullptr && *disable != '\0') {
    if (options.enable_logging.value_or(false)) {
      quillmetry_logger().info(
          "Quillmetry disabled by QUILLMETRY_DISABLE_AUTO environment variable");
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Only the sender is checked, and stop clears it, so the sequence start, stop, start works
    // while start, start throws.
    if (s.sender) throw QuillmetryError("Quillmetry is already started. Call stop() first.");
  }

  // Configuration errors end start as they are, before anything is built.
  const ConfigLoader loader(options.config_file);
  if (!loader.is_enabled()) {
    if (options.enable_logging.value_or(false))
      quillmetry_logger().debug("Quillmetry is disabled in configuration");
    return;
  }
  Json merged = loader.config();
  if (options.config) merged = overlay(std::move(merged), *options.config);
  // Explicit options win over the configuration: the key comes from the loader only when none is
  // given.
  const std::string api_key = options.api_key ? *options.api_key : loader.get_api_key();
  std::string server_url;
  if (options.server_url) {
    server_url = *options.server_url;
  } else {
    const Json configured = loader.get("server_url");
    // A configured server_url that is not a string falls back to service_origin().
    server_url = configured.is_string() ? configured.get<std::string>() : service_origin();
  }
  // The option, when given, decides; otherwise the configuration's debug value does. Either way
  // the configuration's own logging switch can still turn logging on below.
  const bool enable_logging = options.enable_logging.value_or(truthy(loader.get("debug", false)));
  auto config = std::make_shared<Config>(merged);
  const bool logging = enable_logging || config->is_logging_enabled();

  try {
    auto base_queue =
        std::make_shared<EventQueue>(QueueLimits::from_config(config->get_queue_config()));
    const Json privacy = config->get("privacy");
    const auto sanitize = privacy.find("sanitize_data");
    std::shared_ptr<PIIScrubber> scrubber;
    // Scrubbing stays on unless sanitize_data is exactly the boolean false; a missing key or a
    // value of any other type keeps it, and a null scrubber goes to the enhanced queue when it is
    // off.
    if (sanitize == privacy.end() || !(sanitize->is_boolean() && !sanitize->get<bool>())) {
      scrubber = std::make_shared<PIIScrubber>(privacy);
    }
    auto deduplicator = std::make_shared<EventDeduplicator>(
        DeduplicationSettings::from_config(config->get("deduplication")), options.clock);
    auto breadcrumbs = std::make_shared<BreadcrumbTracker>(DEFAULT_MAX_BREADCRUMBS, options.clock);
    // Installed once per process: a later start finds them live and adds nothing.
    install_live_integrations([&](const std::string& error) {
      // Integrations that cannot be installed are skipped without failing start; the reason is
      // logged only when logging is on.
      if (logging) quillmetry_logger().debug("Skipping integration " + error);
    });
    auto custom_events =
        std::make_shared<CustomEventTracker>(base_queue, breadcrumbs, options.clock);
    // Instrumentation and the sender go through the enhanced queue, which wraps the base queue
    // with deduplication and scrubbing, while custom events are handed the base queue directly
    // along with the breadcrumbs.
    auto enhanced_queue = std::make_shared<EnhancedEventQueue>(base_queue, deduplicator, scrubber);
    auto instrumentation = std::make_shared<RuntimeInstrumentation>(
        enhanced_queue, config->get_instrumentation_config(), breadcrumbs, options.clock);
    auto sender = BackgroundSender::create(enhanced_queue, api_key, server_url,
                                           config->get_sender_config(), options.sender_deps);
    {
      // Published before the hooks, crash handlers and sender start, so if any of those throws,
      // the stop() in the catch finds the instrumentation and sender and tears them down.
      std::lock_guard<std::mutex> lock(s.mu);
      s.config = config;
      s.base_queue = base_queue;
      s.scrubber = scrubber;
      s.deduplicator = deduplicator;
      s.enhanced_queue = enhanced_queue;
      s.custom_events = custom_events;
      s.breadcrumbs = breadcrumbs;
      s.instrumentation = instrumentation;
      s.sender = sender;
      s.logging_enabled = logging;
    }
    instrumentation->setup_hooks();
    install_crash_handlers(options.crash_record);
    sender->start();
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.exit_hook_armed = true;
      register_exit_step_once(s);
    }
    if (logging) quillmetry_logger().debug("Quillmetry started successfully");
  } catch (const std::exception& e) {
    // Undoes whatever was built, then rethrows with the original exception nested inside a
    // QuillmetryError.
    stop();
    std::throw_with_nested(QuillmetryError(std::string("Failed to start Quillmetry: ") + e.what()));
  }
}

// Disarming first keeps the exit step from running stop again. The instrumentation and sender are
// moved out under the lock, so of two concurrent stop calls only one tears them down. Crash
// handlers are removed only when instrumentation was held, and the sender's stop, which can take
// up to timeout, runs outside the lock. With nothing started, only empty pointers are cleared.
void stop(double timeout) noexcept {
  State& s = state();
  std::shared_ptr<RuntimeInstrumentation> instrumentation;
  std::shared_ptr<BackgroundSender> sender;
  bool logging = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.exit_hook_armed = false;
    logging = s.logging_enabled;
    instrumentation = std::move(s.instrumentation);
    sender = std::move(s.sender);
    s.instrumentation.reset();
    s.sender.reset();
  }
  if (logging) quillmetry_logger().debug("Stopping Quillmetry...");
  if (instrumentation) {
    remove_crash_handlers();
    try {
      instrumentation->cleanup_hooks();
    } catch (const std::exception& e) {
      if (logging)
        quillmetry_logger().error(std::string("Error cleaning up instrumentation: ") + e.what());
    }
  }
  if (sender) {
    try {
      sender->stop(timeout);
    } catch (const std::exception& e) {
      if (logging) quillmetry_logger().error(std::string("Error stopping sender: ") + e.what());
    }
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.base_queue.reset();
    s.enhanced_queue.reset();
    s.config.reset();
  }
  if (logging) quillmetry_logger().debug("Quillmetry stopped");
}

// True only while both the sender and the instrumentation are held, which happens from publication
// in start until stop takes them.
bool is_active() noexcept {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.sender != nullptr && s.instrumentation != nullptr;
}

// Pointers are copied under the lock and the stats built outside it. The sender is required and
// the others are optional, each becoming an empty object when absent; the config is shown through
// masked.
Json get_stats() {
  State& s = state();
  std::shared_ptr<Config> config;
  std::shared_ptr<EventQueue> base_queue;
  std::shared_ptr<RuntimeInstrumentation> instrumentation;
  std::shared_ptr<BackgroundSender> sender;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.sender) throw QuillmetryError(kNotStarted);
    config = s.config;
    base_queue = s.base_queue;
    instrumentation = s.instrumentation;
    sender = s.sender;
  }
  Json stats = Json::object();
  stats["sdk_active"] = true;
  stats["config"] = config ? masked(config->to_dict()) : Json::object();
  stats["queue"] = base_queue ? base_queue->get_stats() : Json::object();
  stats["instrumentation"] = instrumentation ? instrumentation->get_stats() : Json::object();
  stats["sender"] = sender->get_stats();
  return stats;
}

namespace {

// Returns a copy of the pointer, so the caller keeps the tracker alive even if stop runs
// meanwhile.
std::shared_ptr<CustomEventTracker> tracker_or_throw() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.custom_events) throw QuillmetryError(kNotStarted);
  return s.custom_events;
}

}  // namespace

PushOutcome track_event(std::string_view event_name, const Json& data, std::string_view level) {
  return tracker_or_throw()->offer_event(event_name, Value::from_json(data), level);
}

void track_metric(std::string_view metric_name, const Json& value, std::string_view unit,
                  const Json& tags) {
  tracker_or_throw()->track_metric(metric_name, Value::from_json(value), unit,
                                   Value::from_json(tags));
}

void add_breadcrumb(std::string_view message, std::string_view category, std::string_view level,
                    const Json& data) {
  tracker_or_throw()->add_breadcrumb(message, category, level, Value::from_json(data));
}

void mark_feature_usage(std::string_view feature_name, const Json& metadata) {
  tracker_or_throw()->mark_feature_usage(feature_name, Value::from_json(metadata));
}

// The Timer holds its own shared pointer to the tracker, so it can still report after the client
// is stopped.
Timer timer(std::string_view operation_name, const Json& tags) {
  return Timer(tracker_or_throw(), std::string(operation_name), Value::from_json(tags));
}

// May return null, for example before any start; this call never throws.
std::shared_ptr<BreadcrumbTracker> breadcrumb_tracker() noexcept {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.breadcrumbs;
}

std::shared_ptr<EventQueue> base_queue() noexcept {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.base_queue;
}

// Runs from the exit step registered once per process and does nothing unless a started client is
// still armed, so an explicit stop before exit leaves nothing to flush. Exceptions are caught
// because it is noexcept.
void _cleanup_on_exit() noexcept {
  State& s = state();
  bool logging = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.exit_hook_armed || !s.sender || !s.instrumentation) return;
    logging = s.logging_enabled;
  }
  try {
    if (logging)
      quillmetry_logger().debug("Quillmetry: Automatic cleanup on exit - flushing events...");
    stop(kExitStopSeconds);
    if (logging) quillmetry_logger().debug("Quillmetry: Exit cleanup completed");
  } catch (const std::exception& e) {
    if (logging)
      quillmetry_logger().debug(std::string("Quillmetry: Exit cleanup failed: ") + e.what());
  }
}

}  // namespace quillmetry
