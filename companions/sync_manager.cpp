#include "companions/sync_manager.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <random>
#include <utility>

#include "base/files.h"
#include "base/http.h"
#include "base/line_writer.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/run_main.h"
#include "base/stop.h"
#include "base/thread.h"
#include "base/time.h"
#include "companions/command_line.h"
#include "companions/device_probes.h"
#include "corvane/constants.h"
#include "corvane/store/local_db.h"

#ifndef CORVANE_WEB_SERVICE_ORIGIN
#define CORVANE_WEB_SERVICE_ORIGIN "https://corvane.app"
#endif

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr CompanionProgram kSyncProgram{
    "corvane-sync", "Corvane Sync Manager",
    "usage: corvane-sync [-h] [--config CONFIG] [--debug] [--selfcheck]\n"};

base::log::Logger sync_manager_logger() { return base::log::get("corvane.sync"); }

bool has_credentials(const LocalConfig& config) {
  return !config.api_key.empty() && !config.device_id.empty();
}

// Liveness and last-sync files: a failure to write only costs the reader a fresher value.
void write_time_file(std::string_view name, base::UnixMicros now) {
  try {
    base::write_file_atomic(base::paths::data_file(name), base::unix_seconds_text(now));
  } catch (const std::exception&) {
  }
}

std::string kind_name(base::http::ErrorKind kind) {
  switch (kind) {
    case base::http::ErrorKind::kTimeout:
      return "Timeout";
    case base::http::ErrorKind::kConnect:
      return "ConnectionError";
    case base::http::ErrorKind::kTls:
      return "SSLError";
    case base::http::ErrorKind::kTooLarge:
      return "ResponseTooLarge";
    case base::http::ErrorKind::kOther:
      break;
  }
  return "RequestError";
}

// Settings that only test builds read, so black-box tests can shorten the start delay and point
// the self-check at a loopback service. Shipped builds (CORVANE_TEST_HOOKS off) have none.
// Their names sit inside the guard too, so that shipped builds hold none of them.
#if defined(CORVANE_TEST_HOOKS)
constexpr const char* START_DELAY_MAX_HOOK = "CORVANE_SYNC_START_DELAY_MAX";
constexpr const char* WEB_ORIGIN_HOOK = "CORVANE_SYNC_TEST_WEB_ORIGIN";
constexpr const char* CA_FILE_HOOK = "CORVANE_SYNC_TEST_CA_FILE";
#else
constexpr const char* START_DELAY_MAX_HOOK = nullptr;
constexpr const char* WEB_ORIGIN_HOOK = nullptr;
constexpr const char* CA_FILE_HOOK = nullptr;
#endif
std::optional<std::string> test_hook([[maybe_unused]] const char* name) {
#if defined(CORVANE_TEST_HOOKS)
  if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
    return std::string(value);
  }
#endif
  return std::nullopt;
}

double start_delay_limit() {
  double limit = constants::SYNC_INITIAL_JITTER_SECONDS;
  if (const auto hook = test_hook(START_DELAY_MAX_HOOK)) {
    char* end = nullptr;
    const double value = std::strtod(hook->c_str(), &end);
    if (end != hook->c_str() && *end == '\0' && value >= 0 && value <= limit) limit = value;
  }
  return limit;
}

std::string selfcheck_origin() {
  if (const auto hook = test_hook(WEB_ORIGIN_HOOK)) {
    if (base::http::is_permitted_origin(*hook)) return *hook;
  }
  return built_in_web_service_origin();
}

}  // namespace

SyncCommandLine parse_sync_command_line(int argc, const char* const* argv) {
  return parse_companion_options<SyncOptions>(
      kSyncProgram,
      [](CLI::App& app, SyncOptions& options) {
        app.add_flag("--debug", options.debug, "Debug logging")->disable_flag_override();
        app.add_flag(
               "--selfcheck", options.selfcheck,
               "Verify that the packaged program can make HTTPS requests, then exit 0 (OK) or 1")
            ->disable_flag_override();
      },
      argc, argv);
}

int backoff_interval(int consecutive_failures) {
  int interval = SYNC_LOOP_BASE_INTERVAL_SECONDS;
  // Doubling stops at the cap, so no count of failures can overflow into a short wait.
  for (int i = 0; i < consecutive_failures && interval < constants::SYNC_MAX_INTERVAL_SECONDS;
       ++i) {
    interval *= constants::SYNC_BACKOFF_FACTOR;
  }
  return std::min(interval, constants::SYNC_MAX_INTERVAL_SECONDS);
}

SyncManager::SyncManager(std::optional<std::string> config_path, SyncDependencies deps)
    : config_path_(std::move(config_path)), deps_(std::move(deps)) {}

SyncManager::~SyncManager() = default;

void SyncManager::start() {
  config_ = LocalConfig::load_at_start(config_path_);
  config_.ensure_dirs();
  // The liveness files live in ~/.corvane whatever data_dir says.
  base::create_directories(base::paths::data_dir());
  store_ = std::make_unique<LocalActivityDB>(fs::path(config_.db_path), deps_.clock);
  sync_manager_logger().info(
      "Sync manager started (server: " + base::http::redact_url(config_.server_url) + ")");
}

void SyncManager::initial_delay() {
  const double limit = constants::SYNC_INITIAL_JITTER_SECONDS;
  const double jitter =
      std::clamp(deps_.draw_start_delay ? deps_.draw_start_delay() : 0.0, 0.0, limit);
  char text[64];
  std::snprintf(text, sizeof(text), "Initial jitter: %.1fs", jitter);
  sync_manager_logger().info(text);
  deps_.sleeper.sleep_for(jitter);
}

int SyncManager::run() {
  const base::log::Logger log = sync_manager_logger();
  try {
    initial_delay();
  } catch (const base::Interrupted&) {
    // Nothing was sent yet and nothing is owed: the program ends at once.
    store_->close();
    return 0;
  }

  bool revoked = false;
  bool crashed = false;
  try {
    for (;;) deps_.sleeper.sleep_for(run_one_pass());
  } catch (const base::Interrupted&) {
    log.info("Sync manager stopping");
  } catch (const RevokedExit&) {
    revoked = true;
  } catch (...) {
    log.exception("Sync manager crashed: " +
                  base::exception_message(std::current_exception(), "unknown error"));
    base::report_uncaught_exception(std::current_exception(), false);
    crashed = true;
  }
  if (!revoked) revoked = final_checkpoint();
  store_->close();
  log.info("Sync manager shutdown");
  if (revoked) return EXIT_REVOKED;
  return crashed ? 1 : 0;
}

double SyncManager::run_one_pass() {
  const base::UnixMicros wall = deps_.clock.now_utc();
  const double now = deps_.clock.steady_seconds();
  write_time_file("sync.heartbeat", wall);
  follow_store();
  reload_config_if_due(now);
  cleanup_if_due(now);
  if (!has_credentials(config_)) return constants::SYNC_CONFIG_RELOAD_SECONDS;
  checkpoint_and_drain();
  return current_interval_;
}

void SyncManager::follow_store() {
  // The monitor's fresh store after a set-aside, a copy restored onto the path: what the path
  // names is what gets uploaded. The store logs the switch and a failing one.
  if (store_->follow_file() == FileFollow::kReopened) {
    sync_manager_logger().info("Uploading from the store now at " + store_->db_path().string());
  }
}

void SyncManager::reload_config_if_due(double now) {
  if (last_config_check_ && now - *last_config_check_ <= constants::SYNC_CONFIG_RELOAD_SECONDS) {
    return;
  }
  last_config_check_ = now;
  LocalConfig fresh;
  try {
    fresh = LocalConfig::load(config_path_);
  } catch (const ConfigError& e) {
    // A damaged file is tried again at the next reload; until then the record stays in force.
    sync_manager_logger().error(std::string(e.what()) + "; keeping the current settings");
    return;
  }
  if (fresh.server_url != config_.server_url || fresh.api_key != config_.api_key) {
    sync_manager_logger().info("Config changed: server=" +
                               base::http::redact_url(fresh.server_url));
    consecutive_failures_ = 0;
    current_interval_ = SYNC_LOOP_BASE_INTERVAL_SECONDS;
  }
  if (fresh.user_id != config_.user_id || fresh.device_id != config_.device_id) {
    sync_manager_logger().info("Config identity changed \u2014 reopening DB");
    // The new store opens before the old one closes: when it cannot, the program ends with
    // the old store still usable for its last checkpoint.
    auto next = std::make_unique<LocalActivityDB>(fs::path(fresh.db_path), deps_.clock);
    store_->close();
    store_ = std::move(next);
  }
  config_ = std::move(fresh);
}

void SyncManager::cleanup_if_due(double now) {
  if (last_cleanup_ && now - *last_cleanup_ <= constants::SYNC_TTL_CLEANUP_SECONDS) return;
  last_cleanup_ = now;
  try {
    const long long deleted = store_->cleanup_old_records(constants::SYNC_TTL_DAYS);
    if (deleted > 0) {
      sync_manager_logger().info("TTL cleanup: deleted " + std::to_string(deleted) +
                                 " records older than " + std::to_string(constants::SYNC_TTL_DAYS) +
                                 " days");
    }
  } catch (const std::exception& e) {
    sync_manager_logger().error(std::string("TTL cleanup failed: ") + e.what());
  }
}

CheckpointResult SyncManager::checkpoint(const base::StopToken* stop) {
  const CheckpointContext context{deps_.http, deps_.probes, stop, deps_.request_timeout_seconds};
  return do_checkpoint(config_, *store_, settings_hash_, context);
}

void SyncManager::adopt(const CheckpointResult& result) {
  if (result.settings_hash && !result.settings_hash->empty()) settings_hash_ = result.settings_hash;
}

void SyncManager::count_failure() {
  if (consecutive_failures_ < std::numeric_limits<int>::max()) ++consecutive_failures_;
  current_interval_ = backoff_interval(consecutive_failures_);
}

void SyncManager::checkpoint_and_drain() {
  try {
    CheckpointResult result = checkpoint(deps_.stop);
    if (!result.ok) {
      count_failure();
      char text[96];
      std::snprintf(text, sizeof(text), "Backoff: %ds (failures: %d)", current_interval_,
                    consecutive_failures_);
      sync_manager_logger().debug(text);
      return;
    }
    adopt(result);
    consecutive_failures_ = 0;
    current_interval_ = SYNC_LOOP_BASE_INTERVAL_SECONDS;
    write_time_file("last_sync", deps_.clock.now_utc());

    long long remaining = store_->get_unsynced_count();
    while (remaining > 0) {
      result = checkpoint(deps_.stop);
      if (!result.ok) break;
      adopt(result);
      const long long now_remaining = store_->get_unsynced_count();
      if (now_remaining >= remaining) {
        // The service took the batch but acknowledged nothing new: sending it again at once
        // would only repeat the same exchange; the next pass tries again.
        sync_manager_logger().warning("Drain stopped: the last checkpoint left " +
                                      std::to_string(now_remaining) +
                                      " unsynced records unacknowledged");
        break;
      }
      remaining = now_remaining;
    }
  } catch (const std::exception& e) {
    count_failure();
    sync_manager_logger().error(std::string("Checkpoint error: ") + e.what());
  }
}

bool SyncManager::final_checkpoint() {
  if (!has_credentials(config_) || !store_) return false;
  try {
    // No stop token: a second stop signal (the desktop application signals the process and its
    // group) must not cut the last upload short.
    checkpoint(nullptr);
  } catch (const RevokedExit&) {
    return true;
  } catch (...) {
    // Best effort: whatever did not go up now goes with the next start.
  }
  return false;
}

std::string built_in_web_service_origin() { return CORVANE_WEB_SERVICE_ORIGIN; }

int run_selfcheck(std::string_view origin, base::http::Client& http, base::LineWriter& out,
                  double timeout_seconds) {
  base::http::Request request;
  request.method = "GET";
  request.url = std::string(origin) + "/health";
  request.connect_timeout_seconds = timeout_seconds;
  request.timeout_seconds = timeout_seconds;
  try {
    const base::http::Response response = http.send(request);
    out.write_line(std::string("selfcheck: ssl OK (") + OpenSSL_version(OPENSSL_VERSION) +
                   "), HTTP " + std::to_string(response.status));
    return response.status == 200 ? 0 : 1;
  } catch (const base::http::HttpError& e) {
    out.write_line("selfcheck FAILED: " + kind_name(e.kind()) + ": " + e.what());
  } catch (const std::exception& e) {
    out.write_line(std::string("selfcheck FAILED: Error: ") + e.what());
  }
  return 1;
}

int run_sync_main(int argc, char** argv) {
  const SyncCommandLine command_line = begin_companion(parse_sync_command_line, argc, argv);
  if (!command_line.options) return command_line.exit_status;
  const SyncOptions& options = *command_line.options;

  if (options.selfcheck) {
    base::http::CurlOptions curl;
    if (const auto ca = test_hook(CA_FILE_HOOK)) curl.ca_file = *ca;
    base::http::CurlClient http(curl);
    return run_selfcheck(selfcheck_origin(), http, base::stdout_writer());
  }

  start_companion(kSyncProgram.name, options.debug, /*forward_pending_crash=*/false);

  const base::StopToken& stop = base::process_stop_token();
  base::SystemSleeper sleeper(stop);
  base::http::CurlClient http;
  SystemDeviceProbes probes;
  std::mt19937_64 random(std::random_device{}());
  std::uniform_real_distribution<double> delay(0.0, start_delay_limit());

  SyncManager manager(options.config_path, SyncDependencies{base::system_clock(), sleeper, http,
                                                            probes, [&] { return delay(random); },
                                                            &stop, CHECKPOINT_TIMEOUT_SECONDS});
  try {
    manager.start();
  } catch (const base::Interrupted&) {
    // A stop signal during the store's wait for the other companion's schema work.
    sync_manager_logger().info("Sync manager shutdown");
    return 0;
  } catch (...) {
    sync_manager_logger().exception(
        "Sync manager failed to start: " +
        base::exception_message(std::current_exception(), "unknown error"));
    return 1;
  }
  return manager.run();
}

}  // namespace corvane
