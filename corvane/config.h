// config.h
//
// LocalConfig: the companions' configuration record, read from config.json in the data directory
// (~/.corvane) with environment overrides. The record is a plain value owned by whoever loaded
// it; a reload builds a new one that replaces the old as a whole.
//
// load() order, each step winning over the earlier ones: defaults; the file's keys that name a
// field (other keys ignored); CORVANE_SERVER_URL, CORVANE_API_KEY, CORVANE_DEVICE_ID when set
// and non-empty; then, when user_id and device_id are both set, db_path becomes
// "{user_id}_{device_id}_activity.db" in the data directory (never in data_dir).
//
// Values of the wrong JSON type keep the field's default with a warning on "corvane.config";
// null keeps the default silently. An interval (check_interval_seconds, sync_interval_seconds,
// settings_poll_interval_seconds) that is not a positive finite number keeps its default, and
// one below MIN_INTERVAL_SECONDS becomes that floor, each with a warning. Identities that would
// not make a plain file name keep activity.db. api_key is never logged.
//
// The file is read through base::read_file: it may be a symbolic link, but what it leads to must
// be a regular file of at most CONFIG_FILE_LIMIT bytes (a FIFO, a device or a larger file is
// refused without blocking or reading it).
//
// Thread safety: load() reads the process environment; the record itself is a value.
// Failure: a file that is not JSON, whose top level is not an object, or that exists but cannot
// be read raises ConfigError from load() (a reload keeps the record it had); load_at_start()
// takes such a file as absent. A missing file is no error. ensure_dirs() and save() raise
// base::FileError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Default development server, a plain-HTTP loopback address.
inline constexpr const char* DEFAULT_SERVER_URL = "http://127.0.0.1:8001";

// The shortest wait any interval of the configuration may ask for: a shorter one only makes a
// loop spin and its warnings flood the log.
inline constexpr double MIN_INTERVAL_SECONDS = 0.5;
// The largest config.json read; ours is well under a kilobyte.
inline constexpr std::size_t CONFIG_FILE_LIMIT = 1024 * 1024;

struct LocalConfig {
  std::string server_url = DEFAULT_SERVER_URL;
  std::string api_key;
  std::string device_id;
  std::string user_id;
  std::string data_dir = default_data_dir();
  std::string db_path = default_db_path();
  std::int64_t sync_interval_seconds = 30;
  std::int64_t settings_poll_interval_seconds = 300;
  double check_interval_seconds = 5.0;
  std::int64_t idle_threshold_seconds = 120;
  bool screenshot_enabled = false;
  std::string screenshot_dir = default_screenshot_dir();
  std::string app_version;
  bool ipc_mode = false;

  // Reads `config_path` when given and non-empty, else config.json in the data directory.
  static LocalConfig load(std::optional<std::string> config_path = std::nullopt);

  // load() for a program's start, which must not end over a damaged file: one that cannot be
  // read or parsed is taken as absent. An error on "corvane.config" names the file and the
  // reason (never its content), and the record is the defaults with the environment overrides.
  // The file is left as it is (a sign-in rewrites it). Never raises ConfigError.
  static LocalConfig load_at_start(std::optional<std::string> config_path = std::nullopt);

  // Creates data_dir (and screenshot_dir when screenshot_enabled) with missing parents; the
  // directories made here are private (0700), existing ones are left as they are.
  void ensure_dirs() const;

  // Writes all fields, in declaration order, indented by two spaces with ASCII escapes and no
  // final newline, to `config_path` or config.json in the data directory; the file is private
  // (0600) and missing parent directories are created.
  void save(std::optional<std::string> config_path = std::nullopt) const;

  // The data directory ~/.corvane and the path defaults under it, resolved from HOME now.
  static std::string default_data_dir();
  static std::string default_db_path();
  static std::string default_screenshot_dir();

  bool operator==(const LocalConfig&) const = default;
};

}  // namespace corvane
