// config.h
//
// The telemetry client's settings, in four layers: built-in defaults, an optional YAML file
// `quillmetry.yaml`, the mapping the caller passes to start, and environment variables.
//
// ConfigLoader finds and reads the YAML file (an explicit path, else the working directory and
// its ancestors, nearest first), expands ${NAME} and ${NAME:-default} references in its raw text,
// merges it over the loader defaults, validates a few keys, and resolves the API key from the
// configured key source. A missing or broken file never fails: the defaults apply and a warning
// is logged. The search skips, with a warning giving the reason, a file that a user other than
// the current one or root owns, or that others can write, or whose directory (or, for a link, its
// target's) is so. The file must be a regular file (a link to one is fine) of at most
// kConfigFileLimit bytes. Logger: "quillmetry.config"; no key ever reaches a log line, and no
// message quotes a value that a ${NAME} reference filled in.
//
// Config holds the sectioned runtime configuration (queue, instrumentation, strategic_sampling,
// sender, and top-level logging keys): its defaults merged with a mapping, then the environment
// overrides, and hands each component a copy of its section. Every duration and count the
// components use is brought into a sane range there: one outside it (or not finite) is logged
// as a warning, without its value, and replaced by the default.
//
// Thread safety: both are immutable after construction. Failure: ConfigError for invalid
// settings and for a key source that cannot give a key.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quillmetry {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service's own key prefix: every key it issues begins with it. A live key is
// LIVE_KEY_PREFIX followed by 43 URL-safe base64 characters (51 in all).
inline constexpr std::string_view KEY_PREFIX = "qmk_";
inline constexpr std::string_view LIVE_KEY_PREFIX = "qmk_live";

inline constexpr std::string_view CONFIG_FILE_NAME = "quillmetry.yaml";
// A configuration file larger than this is refused, not read.
inline constexpr std::size_t kConfigFileLimit = 1024 * 1024;
inline constexpr std::string_view DEV_SERVER_URL = "http://localhost:8000";

// The merge both layers use: override's keys replace base's, except that two mappings merge by
// the same rule. Returns a new value; neither argument changes.
base::json::Value merge_config(const base::json::Value& base, const base::json::Value& override);

// A value as it reads in a message: text as is, null "None", booleans "True"/"False", numbers
// in their shortest form, containers as compact JSON.
std::string display_text(const base::json::Value& value);

// A configuration number as a whole number: integers as they are, a floating-point number cut
// toward zero. nullopt for anything else: booleans, texts, NaN, infinities, and every number
// outside the range of long long (such a value is a bad value, not a huge limit).
std::optional<long long> config_integer(const base::json::Value& value);

// Truthiness of a configuration value: null, false, 0, empty text and empty containers are false.
bool truthy(const base::json::Value& value);

class Config final {
 public:
  explicit Config(const base::json::Value& mapping = nullptr);

  static base::json::Value defaults();

  // The section (an empty mapping when absent), or with a key the section's value (null when
  // absent).
  base::json::Value get(std::string_view section) const;
  base::json::Value get(std::string_view section, std::string_view key) const;

  base::json::Value get_queue_config() const;
  // Also carries the top-level git_repositories when the mapping has them.
  base::json::Value get_instrumentation_config() const;
  base::json::Value get_sender_config() const;
  base::json::Value get_strategic_sampling_config() const;
  bool is_strategic_sampling_enabled() const;
  bool is_logging_enabled() const;
  // The configured level name; "WARNING" when it is empty or not a level name.
  std::string get_log_level() const;
  base::json::Value to_dict() const { return config_; }

 private:
  base::json::Value config_;
};

class ConfigLoader final {
 public:
  // With `config_path` that file only (no search when it is missing); without, the search starts
  // at the working directory.
  explicit ConfigLoader(std::optional<std::filesystem::path> config_path = std::nullopt);
  // As above, with the search starting at `search_from` instead of the working directory.
  ConfigLoader(std::optional<std::filesystem::path> config_path, std::filesystem::path search_from);

  static base::json::Value defaults();

  const base::json::Value& config() const { return config_; }
  // The file in use, if any.
  const std::optional<std::filesystem::path>& config_path() const { return config_path_; }

  // The API key from api_key_source ("env:NAME", "file:PATH", "keyring:SERVICE", a literal key);
  // ConfigError when the source cannot give one.
  std::string get_api_key() const;

  // The value at a dotted path ("tracking.mode"); `fallback` for a missing or null value or a
  // non-mapping on the way.
  base::json::Value get(std::string_view dotted_key, base::json::Value fallback = nullptr) const;
  base::json::Value get_tracking_config() const;
  base::json::Value get_performance_config() const;
  base::json::Value get_export_config() const;
  bool is_enabled() const;
  bool should_auto_start() const;

  // "ConfigLoader(config_path={path})", "None" without a file.
  std::string to_string() const;

 private:
  void find_file(const std::optional<std::filesystem::path>& explicit_path,
                 const std::filesystem::path& search_from);
  void load();
  void validate() const;
  // `value` (found at `dotted_key`) as a message may show it: as it reads when the file holds it
  // as written, not at all when a ${NAME} reference gave it.
  std::string quoted(std::string_view dotted_key, const base::json::Value& value) const;
  bool written_as_is(std::string_view dotted_key, const base::json::Value& value) const;

  std::optional<std::filesystem::path> config_path_;
  base::json::Value config_;
  // The file's document before ${NAME} expansion, when expansion changed anything (null when the
  // unexpanded text does not read).
  std::optional<base::json::Value> as_written_;
};

ConfigLoader load_config(std::optional<std::filesystem::path> config_path = std::nullopt);

// Expands ${NAME} and ${NAME:-default} in `text` (exposed for tests).
std::string expand_env_references(std::string_view text);

}  // namespace quillmetry
