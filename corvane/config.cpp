/*
 * Builds a LocalConfig in layers and writes it back as JSON. load() starts from the member
 * defaults, then overlays the config.json keys that match a row of kFields. Each row is dispatched
 * through std::visit to a take overload, which checks the JSON type and warns on a mismatch.
 * load() then clamps the three intervals, applies the CORVANE_* environment overrides and finally
 * derives db_path from the identities. load_at_start() turns a ConfigError into one error line
 * plus a record built from defaults and the last two steps. save() walks the same kFields table,
 * so reading and writing share one list of names.
 */
#include "corvane/config.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <utility>
#include <variant>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

base::log::Logger config_logger() { return base::log::get("corvane.config"); }

// Describes a value by its kind only. Signed and unsigned integers both read as "an integer". Null
// and any kind not listed fall to "null", which is what the error for a file holding a bare null
// reports.
std::string_view type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return "a string";
    case Value::value_t::boolean:
      return "a boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "an integer";
    case Value::value_t::number_float:
      return "a floating-point number";
    case Value::value_t::object:
      return "an object";
    case Value::value_t::array:
      return "an array";
    default:
      return "null";
  }
}

// The value is named only by its type: a misplaced secret must not reach the log.
void warn_wrong_type(std::string_view field, std::string_view expected, const Value& got) {
  config_logger().warning("Ignoring config value for " + std::string(field) + ": expected " +
                          std::string(expected) + ", got " + std::string(type_name(got)) +
                          "; keeping the default");
}

// Each take_* helper writes `out` only on a matching type. A mismatch leaves what the earlier
// layer put there, the member default during load, and logs one warning.
void take_text(std::string_view field, const Value& v, std::string& out) {
  if (v.is_string()) {
    out = v.get<std::string>();
  } else {
    warn_wrong_type(field, "a string", v);
  }
}

void take_bool(std::string_view field, const Value& v, bool& out) {
  if (v.is_boolean()) {
    out = v.get<bool>();
  } else {
    warn_wrong_type(field, "a boolean", v);
  }
}

// Accepts three encodings of a whole number that fits int64_t. -7 takes the first branch. An
// unsigned 2^64-1 fails the max check and is warned about. 300.0 passes the float branch
// (trunc(300.0) == 300.0, inside ±2^63) and becomes 300, while 1.5 fails the trunc test. A boolean
// is no number here and is warned about.
void take_integer(std::string_view field, const Value& v, std::int64_t& out) {
  // The upper bound is exclusive because 2^63 is one past the int64_t maximum. -2^63 is exact in a
  // double and in range, so the lower bound is inclusive.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
  } else if (v.is_number_unsigned() &&
             v.get<std::uint64_t>() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
  } else if (v.is_number_float() && std::isfinite(v.get<double>()) &&
             std::trunc(v.get<double>()) == v.get<double>() && v.get<double>() >= -kLimit &&
             v.get<double>() < kLimit) {
    out = static_cast<std::int64_t>(v.get<double>());
  } else {
    warn_wrong_type(field, "an integer", v);
  }
}

// Any JSON number is taken, integers included, so a 3 becomes 3.0. Its range is checked afterwards
// by bound_interval.
void take_number(std::string_view field, const Value& v, double& out) {
  if (v.is_number()) {
    out = v.get<double>();
  } else {
    warn_wrong_type(field, "a number", v);
  }
}

// The record's fields in declaration order: the file is read by these names and save() writes
// them in this order.
using Member = std::variant<std::string LocalConfig::*, std::int64_t LocalConfig::*,
                            double LocalConfig::*, bool LocalConfig::*>;
struct Field {
  std::string_view name;
  Member member;
};

// A new member that should be loaded and saved needs a row here and a matching array size. The row
// goes at the position it should have in the saved file.
const std::array<Field, 14> kFields = {{
    {"server_url", &LocalConfig::server_url},
    {"api_key", &LocalConfig::api_key},
    {"device_id", &LocalConfig::device_id},
    {"user_id", &LocalConfig::user_id},
    {"data_dir", &LocalConfig::data_dir},
    {"db_path", &LocalConfig::db_path},
    {"sync_interval_seconds", &LocalConfig::sync_interval_seconds},
    {"settings_poll_interval_seconds", &LocalConfig::settings_poll_interval_seconds},
    {"check_interval_seconds", &LocalConfig::check_interval_seconds},
    {"idle_threshold_seconds", &LocalConfig::idle_threshold_seconds},
    {"screenshot_enabled", &LocalConfig::screenshot_enabled},
    {"screenshot_dir", &LocalConfig::screenshot_dir},
    {"app_version", &LocalConfig::app_version},
    {"ipc_mode", &LocalConfig::ipc_mode},
}};

void take(std::string_view field, const Value& v, std::string& out) { take_text(field, v, out); }
void take(std::string_view field, const Value& v, std::int64_t& out) {
  take_integer(field, v, out);
}
void take(std::string_view field, const Value& v, double& out) { take_number(field, v, out); }
void take(std::string_view field, const Value& v, bool& out) { take_bool(field, v, out); }

void read_field(const Field& field, const Value& v, LocalConfig& config) {
  std::visit([&](auto member) { take(field.name, v, config.*member); }, field.member);
}

// Builds a Value from the member's C++ type, so int64_t members save as integers and the double
// saves as a float (5.0, not 5).
Value write_field(const Field& field, const LocalConfig& config) {
  return std::visit([&](auto member) { return Value(config.*member); }, field.member);
}

// An empty variable counts as unset, so CORVANE_API_KEY="" leaves the file's key in place.
std::optional<std::string> env_override(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

// An empty path counts as no path. A given path that does not exist is not swapped for the data
// directory's file: load then finds no file and keeps the defaults.
fs::path resolve_path(const std::optional<std::string>& config_path) {
  if (config_path && !config_path->empty()) return fs::path(*config_path);
  return base::paths::data_file("config.json");
}

void apply_file(const fs::path& path, LocalConfig& config) {
  std::optional<std::string> text;
  try {
    text = base::read_file(path, {CONFIG_FILE_LIMIT, /*follow_links=*/true});
  } catch (const base::FileError& e) {
    throw ConfigError(std::string("Cannot read config file: ") + e.what());
  }
  // No text means no file: the defaults stand and nothing is logged.
  if (!text) return;

  std::string error;
  std::optional<Value> parsed = base::json::parse(*text, &error);
  if (!parsed) {
    throw ConfigError("Config file " + path.string() + " is not valid JSON: " + error);
  }
  if (!parsed->is_object()) {
    throw ConfigError("Config file " + path.string() + " must hold a JSON object, not " +
                      std::string(type_name(*parsed)));
  }
  for (const auto& field : kFields) {
    auto it = parsed->find(std::string(field.name));
    // A missing key or an explicit null keeps the current value silently; only a present value of
    // the wrong type warns. Keys not in the table are never looked at.
    if (it == parsed->end() || it->is_null()) continue;
    read_field(field, *it, config);
  }
}

void apply_environment(LocalConfig& config) {
  if (auto v = env_override("CORVANE_SERVER_URL")) config.server_url = *v;
  if (auto v = env_override("CORVANE_API_KEY")) config.api_key = *v;
  if (auto v = env_override("CORVANE_DEVICE_ID")) config.device_id = *v;
}

void warn_not_positive(std::string_view field) {
  config_logger().warning("Ignoring config value for " + std::string(field) +
                          ": it must be a positive number of seconds; keeping the default");
}

// A wait of zero or less, or none at all, means nothing and keeps the default; a positive one
// below the floor would only make its loop spin, and the floor is used instead.
void bound_interval(std::string_view field, double& value, double fallback) {
  // The isfinite check catches NaN and infinities before the comparisons. For example, 0.25 fails
  // neither positivity test and is raised to 0.5, and -0.5 falls back to the default 5.0. Exactly
  // 0.5 is kept without a warning because the floor test is strict.
  if (!std::isfinite(value) || value <= 0.0) {
    warn_not_positive(field);
    value = fallback;
  } else if (value < MIN_INTERVAL_SECONDS) {
    const std::string floor = base::json::float_text(MIN_INTERVAL_SECONDS);
    config_logger().warning("Config value for " + std::string(field) + " is below the floor of " +
                            floor + " seconds; using " + floor);
    value = MIN_INTERVAL_SECONDS;
  }
}

// Whole seconds: any positive count is at or above the floor.
void bound_interval(std::string_view field, std::int64_t& value, std::int64_t fallback) {
  // If the floor were raised past one second, a count of 1 would slip under it unchecked; this
  // assertion stops that build.
  static_assert(MIN_INTERVAL_SECONDS <= 1.0);
  if (value <= 0) {
    warn_not_positive(field);
    value = fallback;
  }
}

// The fallbacks are the member initializers (30, 300, 5.0), not anything the file set.
// idle_threshold_seconds is not bounded, so any integer for it is kept.
void bound_intervals(LocalConfig& config) {
  const LocalConfig defaults;
  bound_interval("sync_interval_seconds", config.sync_interval_seconds,
                 defaults.sync_interval_seconds);
  bound_interval("settings_poll_interval_seconds", config.settings_poll_interval_seconds,
                 defaults.settings_poll_interval_seconds);
  bound_interval("check_interval_seconds", config.check_interval_seconds,
                 defaults.check_interval_seconds);
}

void apply_identity_path(LocalConfig& config) {
  if (config.user_id.empty() || config.device_id.empty()) return;
  // The identities become part of a file name; anything else could move the store out of the
  // data directory.
  for (auto [name, value] :
       {std::pair<std::string_view, const std::string*>{"user_id", &config.user_id},
        {"device_id", &config.device_id}}) {
    // The first bad identity logs one warning and resets db_path to activity.db, replacing a
    // db_path from the file. The second identity is then not checked.
    if (!base::paths::is_safe_identity(*value)) {
      config_logger().warning(
          "Invalid " + std::string(name) +
          " for a database file name (allowed: 1 to 128 letters, digits, '.', '_' "
          "or '-', not starting with '.'); using activity.db");
      config.db_path = LocalConfig::default_db_path();
      return;
    }
  }
  config.db_path =
      (base::paths::data_dir() / (config.user_id + "_" + config.device_id + "_activity.db"))
          .string();
}

Value to_json(const LocalConfig& config) {
  Value object = Value::object();
  for (const auto& field : kFields) object[std::string(field.name)] = write_field(field, config);
  return object;
}

}  // namespace

std::string LocalConfig::default_data_dir() { return base::paths::data_dir().string(); }

std::string LocalConfig::default_db_path() {
  return (base::paths::data_dir() / "activity.db").string();
}

std::string LocalConfig::default_screenshot_dir() {
  return (base::paths::data_dir() / "screenshots").string();
}

// The file must come before bound_intervals so its values are clamped. apply_identity_path comes
// last so it sees the final identities. A ConfigError from apply_file leaves before any later
// step.
LocalConfig LocalConfig::load(std::optional<std::string> config_path) {
  LocalConfig config;
  apply_file(resolve_path(config_path), config);
  bound_intervals(config);
  apply_environment(config);
  apply_identity_path(config);
  return config;
}

LocalConfig LocalConfig::load_at_start(std::optional<std::string> config_path) {
  try {
    return load(config_path);
  } catch (const ConfigError& e) {
    // The messages name the file and what is wrong with it, never what it holds.
    config_logger().error(std::string(e.what()) + "; starting with the defaults");
  }
  // The fallback skips bound_intervals: the member defaults are already positive and the
  // environment sets no interval.
  LocalConfig config;
  apply_environment(config);
  apply_identity_path(config);
  return config;
}

void LocalConfig::ensure_dirs() const {
  base::create_directories(data_dir, base::kPrivateDirMode);
  if (screenshot_enabled) base::create_directories(screenshot_dir, base::kPrivateDirMode);
}

// The parent is created first so the atomic write has a directory to land in. A bare file name has
// no parent and skips that step.
void LocalConfig::save(std::optional<std::string> config_path) const {
  const fs::path path = resolve_path(config_path);
  if (path.has_parent_path()) base::create_directories(path.parent_path(), base::kPrivateDirMode);
  base::write_file_atomic(
      path,
      base::json::write(to_json(*this), base::json::Layout::kIndented, base::json::Escape::kAscii),
      base::kPrivateFileMode);
}

}  // namespace corvane
