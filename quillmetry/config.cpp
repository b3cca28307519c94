/*
 * Builds the client's configuration from layered sources: built-in defaults, a caller's mapping or
 * a YAML file, environment variables and range checks. Config merges a mapping over its defaults,
 * applies the QUILLMETRY_ variables, then resets any out-of-range number to its default, in that
 * order. ConfigLoader finds quillmetry.yaml (named explicitly, or searched upward while skipping
 * files other users could change), expands ${...} references, merges the file over its defaults
 * and validates it, throwing ConfigError on a bad key source, sampling rate or tracking mode.
 * Values that may have come from the environment are never quoted in logs or errors.
 */
#include "quillmetry/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "quillmetry/yaml_reader.h"

namespace quillmetry {
namespace {

using Json = base::json::Value;
namespace fs = std::filesystem;

// Shown in place of any value that differs from the file as written, so text the environment put
// in never reaches a log line or an error.
constexpr const char* kNotShown = "(a value from the environment, not shown)";
// A key file holds one key; anything far larger is not one.
constexpr std::size_t kKeyFileLimit = 64 * 1024;

// A function-local static, so the logger is looked up once, on first use.
base::log::Logger& config_logger() {
  static base::log::Logger log = base::log::get("quillmetry.config");
  return log;
}

// An unset variable gives nullopt; a variable set to empty gives an empty text.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Characters go to isspace as unsigned char, so bytes above 127 are never passed as negative
// values.
std::string_view strip(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "_" may stand between two digits only, as in the runtime's number literals.
std::optional<std::string> digits_without_separators(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // "1_000" gives "1000", but "_1", "1_", "1__0" and "1_e5" give nullopt, because both
      // neighbours of each '_' must be digits.
      const bool between = i > 0 && i + 1 < s.size() &&
                           std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
                           std::isdigit(static_cast<unsigned char>(s[i + 1]));
      if (!between) return std::nullopt;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Surrounding whitespace, one sign and '_' separators are accepted, so " -1_000 " gives -1000. A
// value beyond the range of long long gives nullopt rather than a clamped number.
std::optional<long long> parse_integer(std::string_view raw) {
  std::string_view s = strip(raw);
  auto clean = digits_without_separators(s);
  if (!clean || clean->empty()) return std::nullopt;
  std::string_view body = *clean;
  // The sign is skipped only for the digit check; strtoll still reads it from `clean`.
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  for (char c : body) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(clean->c_str(), &end, 10);
  if (errno == ERANGE || end != clean->c_str() + clean->size()) return std::nullopt;
  return v;
}

// "1_000.5" gives 1000.5 and "-Infinity" or "NaN" in any case are accepted. "0x1p3", "1e", "." and
// "" give nullopt.
std::optional<double> parse_decimal(std::string_view raw) {
  std::string_view s = strip(raw);
  auto clean = digits_without_separators(s);
  if (!clean || clean->empty()) return std::nullopt;
  std::string lowered;
  for (char c : *clean) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view body = lowered;
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  const bool special = body == "inf" || body == "infinity" || body == "nan";
  if (!special) {
    // Decimal digits, one optional point, one optional exponent; no hex forms.
    bool digit = false, point = false, exponent = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
      const char c = body[i];
      if (std::isdigit(static_cast<unsigned char>(c))) {
        digit = true;
      } else if (c == '.' && !point && !exponent) {
        point = true;
      } else if (c == 'e' && digit && !exponent) {
        exponent = true;
        // The digit flag is reset so the exponent needs digits of its own; "1e" and "1e+" then
        // fail at the final check.
        digit = false;
        if (i + 1 < body.size() && (body[i + 1] == '+' || body[i + 1] == '-')) ++i;
      } else {
        return std::nullopt;
      }
    }
    if (!digit) return std::nullopt;
  }
  char* end = nullptr;
  // strtod reads the original-case text; the lowered copy served only the check above.
  const double v = std::strtod(clean->c_str(), &end);
  if (end != clean->c_str() + clean->size()) return std::nullopt;
  return v;
}

// Any other text, including "" and "2", is false; nothing is rejected.
bool parse_bool(std::string_view raw) {
  std::string lowered;
  for (char c : raw) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered == "true" || lowered == "1" || lowered == "yes" || lowered == "on";
}

// Stores `value` under config[section][key], making the section a mapping when it is not one.
void put(Json& config, const char* section, const char* key, Json value) {
  // config[section] creates the member when it is missing; a member that is not a mapping is
  // replaced by an empty one.
  Json& s = config[section];
  if (!s.is_object()) s = Json::object();
  s[key] = std::move(value);
}

// Runs after the caller's mapping is merged, so these variables win over it. The range check runs
// later, so their numbers are checked too: QUILLMETRY_QUEUE_SIZE=0 is stored here and then reset
// to the default 10000.
void apply_environment(Json& config) {
  if (auto v = env("QUILLMETRY_SAMPLE_RATE")) {
    // A value that does not parse leaves the setting as it was.
    if (auto d = parse_decimal(*v)) put(config, "instrumentation", "sample_rate", *d);
  }
  if (auto v = env("QUILLMETRY_CAPTURE_CAUGHT_EXCEPTIONS")) {
    put(config, "instrumentation", "capture_caught_exceptions", parse_bool(*v));
  }
  if (auto v = env("QUILLMETRY_BATCH_SIZE")) {
    // A batch size below one would never let a batch leave: treated like a value that does not
    // convert.
    if (auto i = parse_integer(*v); i && *i > 0) put(config, "sender", "batch_size", *i);
  }
  if (auto v = env("QUILLMETRY_QUEUE_SIZE")) {
    if (auto i = parse_integer(*v)) put(config, "queue", "maxsize", *i);
  }
  if (auto v = env("QUILLMETRY_ENABLE_LOGGING")) config["enable_logging"] = parse_bool(*v);
  // Stored as given; get_log_level normalises it when it is read.
  if (auto v = env("QUILLMETRY_LOG_LEVEL")) config["log_level"] = *v;
}

// The sane range of each duration and count the components turn into integers, time-outs and
// waits. Seconds unless the name says otherwise.
struct NumberRange {
  const char* section;
  const char* key;
  double low;
  double high;
};
// The ranges are closed, so both ends are allowed. Keys with no entry in Config::defaults (all the
// deduplication keys and sender.max_batch_bytes) are removed, not reset, when they fall outside
// their range.
constexpr NumberRange kNumberRanges[] = {
    {"queue", "maxsize", 1, 1e6},
    {"queue", "max_bytes", 1024, 1024.0 * 1024 * 1024},
    {"queue", "max_event_bytes", 1024, 64.0 * 1024 * 1024},
    {"instrumentation", "max_locals", 0, 1000},
    {"instrumentation", "max_local_length", 0, 1e6},
    {"instrumentation", "sample_rate", 0, 1},
    {"strategic_sampling", "slow_function_threshold_ms", 0, 3.6e6},
    {"strategic_sampling", "remote_config_poll_interval", 1, 86400},
    {"sender", "batch_size", 1, 10000},
    {"sender", "max_batch_bytes", 1024, 64.0 * 1024 * 1024},
    {"sender", "max_batch_wait", 0, 3600},
    {"sender", "retry_attempts", 0, 100},
    {"sender", "backoff_factor", 0, 600},
    {"sender", "circuit_breaker_threshold", 1, 1e6},
    {"sender", "circuit_breaker_timeout", 0, 86400},
    {"sender", "request_timeout", 0.001, 3600},
    {"deduplication", "window_size_ms", 0, 8.64e7},
    {"deduplication", "flush_interval_ms", 1, 8.64e7},
    {"deduplication", "max_patterns", 1, 1e7},
    {"deduplication", "max_bytes", 1024, 1024.0 * 1024 * 1024},
    {"deduplication", "max_sample_bytes", 0, 64.0 * 1024 * 1024},
};

// Whole values below 1e15 print as integers, so 1e6 gives "1000000" and 1024.0 * 1024 * 1024 gives
// "1073741824"; 0.001 goes through float_text.
std::string bound_text(double d) {
  if (d == std::trunc(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
  return base::json::float_text(d);
}

// The one place a number from the file, the caller's mapping or the environment is brought into
// range: a number outside its range (NaN and infinities included) gets a warning and the default,
// so no component converts 1e300 seconds to an integer. The warning does not quote the value: it
// may have come from the environment. Values that are not numbers are left to the components,
// which ignore them.
void clamp_numbers(Json& config, const Json& defaults) {
  // For example, sender.batch_size = 0 logs "sender.batch_size is outside 1 to 10000; using the
  // default 50" and the value becomes 50.
  for (const NumberRange& range : kNumberRanges) {
    const auto section = config.find(range.section);
    if (section == config.end() || !section->is_object()) continue;
    const auto value = section->find(range.key);
    // Missing keys, booleans and values that are not numbers are skipped, not reset.
    if (value == section->end() || value->is_boolean() || !value->is_number()) continue;
    const double d = value->get<double>();
    // NaN fails both comparisons and so falls through to the reset, like the infinities.
    if (d >= range.low && d <= range.high) continue;
    const std::string name = std::string(range.section) + "." + range.key;
    const auto fallback_section = defaults.find(range.section);
    const bool has_default =
        fallback_section != defaults.end() && fallback_section->contains(range.key);
    config_logger().warning(
        name + " is outside " + bound_text(range.low) + " to " + bound_text(range.high) +
        "; using the default" +
        (has_default ? " " + display_text((*fallback_section)[range.key]) : ""));
    // The default is copied in; without one the key is erased from the section.
    if (has_default) {
      *value = (*fallback_section)[range.key];
    } else {
      section->erase(range.key);
    }
  }
}

// A copy of the section, or an empty mapping when it is missing or not a mapping, so callers never
// receive a scalar here.
Json section_of(const Json& config, std::string_view name) {
  const auto it = config.find(std::string(name));
  if (it == config.end() || !it->is_object()) return Json::object();
  return *it;
}

std::string error_text(const std::exception& e) { return e.what(); }

// Another user who can write the file, or the directory it sits in, could turn scrubbing and
// crash reporting off, or feed the reader anything: such a file is not ours to take. Root and the
// current user may own either. Why `candidate` is not taken, or nullopt when it may be.
std::optional<std::string> untrusted_reason(const fs::path& candidate) {
  const uid_t me = ::geteuid();
  // stat follows links, so the first check applies to whatever the candidate names.
  const auto check = [&](const fs::path& path, const char* what) -> std::optional<std::string> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return std::string(what) + " cannot be inspected: " + std::strerror(errno);
    }
    // The owner must be the effective user or root (uid 0).
    if (st.st_uid != me && st.st_uid != 0) {
      return std::string(what) + " is owned by another user (uid " + std::to_string(st.st_uid) +
             ")";
    }
    // Any group- or world-write bit rejects the path, even when the owner is right.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return "other users can write to " + std::string(what);
    }
    return std::nullopt;
  };
  if (auto reason = check(candidate, "it")) return reason;
  // The candidate's own directory is always checked; a bare file name has an empty parent, which
  // is checked as ".".
  std::vector<fs::path> dirs = {candidate.parent_path()};
  std::error_code ec;
  // A link's target can be replaced by whoever can write the target's directory.
  const fs::path target = fs::canonical(candidate, ec);
  // When a link resolves into another directory, that directory is checked as well; if canonical
  // fails, only the link's own directory is checked.
  if (!ec && target.parent_path() != dirs.front()) dirs.push_back(target.parent_path());
  for (const fs::path& dir : dirs) {
    const std::string what = "its directory " + (dir.empty() ? std::string(".") : dir.string());
    if (auto reason = check(dir.empty() ? fs::path(".") : dir, what.c_str())) return reason;
  }
  return std::nullopt;
}

// The value at a dotted path, or null.
Json value_at(const Json& config, std::string_view dotted) {
  // Takes one segment per dot ("a.b.c" looks up a, then b, then c). Any non-mapping along the way,
  // or a missing segment, gives null.
  const Json* node = &config;
  std::size_t start = 0;
  while (true) {
    const auto dot = dotted.find('.', start);
    const std::string part(
        dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start));
    if (!node->is_object()) return nullptr;
    const auto it = node->find(part);
    if (it == node->end()) return nullptr;
    node = &*it;
    if (dot == std::string_view::npos) return *node;
    start = dot + 1;
  }
}

// Logs and throws the same text. In get_api_key, every part of it that comes from the key source
// has first gone through `shown`.
[[noreturn]] void key_error(const std::string& message) {
  config_logger().error("Failed to retrieve API key: " + message);
  throw ConfigError(message);
}

}  // namespace

// A deep merge: the override wins except where both sides are mappings, which merge recursively.
// Existing keys keep their place and new keys are appended in the override's order. For example,
// {"queue": {"maxsize": 10000, "drop_strategy": "oldest"}} merged with {"queue": {"maxsize": 5}}
// gives {"queue": {"maxsize": 5, "drop_strategy": "oldest"}}.
Json merge_config(const Json& base, const Json& override) {
  Json out = base;
  // An override that is not a mapping leaves the base unchanged; a base that is not a mapping is
  // replaced by an empty one.
  if (!override.is_object()) return out;
  if (!out.is_object()) out = Json::object();
  // Keys are found through an index: the ordered value's own lookup is a linear search, and a
  // file may hold many thousands of keys.
  auto& entries = out.get_ref<Json::object_t&>();
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(entries.size() + override.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    index.emplace((entries.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
  }
  for (const auto& [key, value] : override.items()) {
    // The new key's position is recorded as the size before the append, so the index stays in step
    // with `entries`.
    const auto [at, fresh] = index.try_emplace(key, entries.size());
    if (fresh) {
      entries.emplace_back(key, value);
      continue;
    }
    Json& current = (entries.begin() + static_cast<std::ptrdiff_t>(at->second))->second;
    current = current.is_object() && value.is_object() ? merge_config(current, value) : value;
  }
  return out;
}

// null prints as None, booleans as True or False, texts without quotes, and non-finite floats as
// nan, inf or -inf. Arrays and mappings go through the spaced writer, falling back to dump() if it
// throws.
std::string display_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return base::json::float_text(d);
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return value.dump();
    default:
      try {
        return base::json::write(value, base::json::Layout::kSpaced, base::json::Escape::kUtf8);
      } catch (const std::exception&) {
        return value.dump();
      }
  }
}

// Booleans are not numbers here. Floats are cut toward zero, so 2.9 gives 2 and -2.9 gives -2.
// NaN, 1e19, and unsigned values above the long long maximum give nullopt.
std::optional<long long> config_integer(const Json& value) {
  if (value.is_boolean() || !value.is_number()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const std::uint64_t u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (value.is_number_integer()) return value.get<long long>();
  const double d = std::trunc(value.get<double>());
  // 2^63 is exact as a double; the range is [-2^63, 2^63).
  constexpr double kLimit = 9223372036854775808.0;
  if (!(d >= -kLimit && d < kLimit)) return std::nullopt;  // also NaN
  return static_cast<long long>(d);
}

// False for null, zero, an empty text, an empty array or an empty mapping; true otherwise.
bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    default:
      return !value.empty();
  }
}

// With QM_HOST unset, "${QM_HOST:-localhost}:80" gives "localhost:80" and "${QM_HOST}" stays as
// written. A variable set to empty counts as set. "${}" and an unclosed "${" are copied literally,
// and substituted text is not scanned again.
std::string expand_env_references(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "${") != 0) {
      out += text[i++];
      continue;
    }
    const auto close = text.find('}', i + 2);
    if (close == std::string_view::npos || close == i + 2) {
      out += text[i++];
      continue;
    }
    const std::string_view inner = text.substr(i + 2, close - i - 2);
    const auto split = inner.find(":-");
    if (split != std::string_view::npos) {
      const std::string name(inner.substr(0, split));
      // An empty name before ":-" always takes the default.
      const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
      out += value != nullptr ? std::string_view(value) : inner.substr(split + 2);
    } else {
      const std::string name(inner);
      const char* value = std::getenv(name.c_str());
      out += value != nullptr ? std::string_view(value) : text.substr(i, close - i + 1);
    }
    i = close + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Config

Json Config::defaults() {
  // The base that every Config mapping merges over, and the fallback values that clamp_numbers
  // restores.
  return Json{
      {"queue",
       {{"maxsize", 10000},
        {"max_bytes", 8388608},
        {"max_event_bytes", 262144},
        {"drop_strategy", "oldest"}}},
      {"instrumentation",
       {{"max_locals", 5},
        {"max_local_length", 120},
        {"capture_returns", false},
        {"sample_rate", 1.0},
        {"ignore_patterns", Json::array()},
        {"ignore_functions", Json::array()},
        {"exceptions_only", true},
        {"capture_caught_exceptions", false}}},
      {"strategic_sampling",
       {{"enabled", true},
        {"environment", "development"},
        {"slow_function_threshold_ms", 100},
        {"custom_sampling_rates", Json::object()},
        {"custom_capture_rules", Json::object()},
        {"always_patterns", Json::array()},
        {"never_patterns", Json::array()},
        {"remote_config_enabled", false},
        {"remote_config_poll_interval", 300}}},
      {"sender",
       {{"batch_size", 50},
        {"max_batch_wait", 2.0},
        {"retry_attempts", 3},
        {"backoff_factor", 1.0},
        {"circuit_breaker_threshold", 5},
        {"circuit_breaker_timeout", 60},
        {"request_timeout", 10},
        {"exceptions_only", true}}},
      {"enable_logging", false},
      {"log_level", "WARNING"},
  };
}

// Order matters: the environment is applied after the mapping so it wins, and the range check
// comes last so it covers every source.
Config::Config(const Json& mapping) : config_(merge_config(defaults(), mapping)) {
  apply_environment(config_);
  clamp_numbers(config_, defaults());
}

// Returns the member even when it is not a mapping (for example "enable_logging" gives a boolean);
// a missing one gives an empty mapping.
Json Config::get(std::string_view section) const {
  const auto it = config_.find(std::string(section));
  if (it == config_.end()) return Json::object();
  return *it;
}

// Null when the section is missing or not a mapping, or the key is missing.
Json Config::get(std::string_view section, std::string_view key) const {
  const auto it = config_.find(std::string(section));
  if (it == config_.end() || !it->is_object()) return nullptr;
  const auto k = it->find(std::string(key));
  if (k == it->end()) return nullptr;
  return *k;
}

Json Config::get_queue_config() const { return section_of(config_, "queue"); }

Json Config::get_instrumentation_config() const {
  Json out = section_of(config_, "instrumentation");
  // The top-level git_repositories list, when present, is copied into the instrumentation
  // settings.
  const auto it = config_.find("git_repositories");
  if (it != config_.end()) out["git_repositories"] = *it;
  return out;
}

Json Config::get_sender_config() const { return section_of(config_, "sender"); }
Json Config::get_strategic_sampling_config() const {
  return section_of(config_, "strategic_sampling");
}

// A missing or null value means enabled; otherwise truthiness decides, so 0 or "" turns sampling
// off.
bool Config::is_strategic_sampling_enabled() const {
  const Json v = get("strategic_sampling", "enabled");
  return v.is_null() ? true : truthy(v);
}

bool Config::is_logging_enabled() const {
  const auto it = config_.find("enable_logging");
  return it != config_.end() && truthy(*it);
}

// "warn" gives "WARNING" and "fatal" gives "CRITICAL"; an unknown name such as "trace", or a
// non-text value, gives "WARNING".
std::string Config::get_log_level() const {
  const auto it = config_.find("log_level");
  if (it == config_.end() || !it->is_string()) return "WARNING";
  std::string level;
  for (char c : it->get<std::string>())
    level += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (level == "WARN") return "WARNING";
  if (level == "FATAL") return "CRITICAL";
  if (level == "DEBUG" || level == "INFO" || level == "WARNING" || level == "ERROR" ||
      level == "CRITICAL") {
    return level;
  }
  return "WARNING";
}

// ---------------------------------------------------------------------------------------------
// ConfigLoader

Json ConfigLoader::defaults() {
  // The base a file merges over in load(), and the whole configuration when there is no file or
  // loading fails.
  return Json{
      {"enabled", true},
      {"auto_start", false},
      {"sampling_rate", 1.0},
      {"api_key_source", "env:QUILLMETRY_API_KEY"},
      {"server_url", std::string(DEV_SERVER_URL)},
      {"environment", "development"},
      {"git_repositories", Json::array()},
      {"tracking",
       {{"mode", "manual"},
        {"include_modules", Json::array()},
        {"include_functions", Json::array()},
        {"exclude_patterns", Json::array({"test_*", "*_test.cpp", "CMakeFiles"})},
        {"capture_locals", true},
        {"capture_returns", false},
        {"capture_exceptions", true},
        {"capture_performance", true},
        {"capture_memory", false},
        {"capture_call_patterns", true},
        {"capture_source_lines", false},
        {"capture_data_flow", false},
        {"max_locals", 10},
        {"max_local_length", 500},
        {"max_stack_depth", 50}}},
      {"performance",
       {{"slow_function_threshold_ms", 100},
        {"hot_path_threshold_calls", 50},
        {"memory_spike_threshold_mb", 100}}},
      {"privacy",
       {{"redact_keys", Json::array({"password", "token", "api_key", "secret"})},
        {"sanitize_sql", true},
        {"hash_user_identifiers", false}}},
      {"export",
       {{"batch_size", 100},
        {"flush_interval_seconds", 5},
        {"max_queue_size", 10000},
        {"timeout_seconds", 10},
        {"retry_attempts", 3},
        {"circuit_breaker_threshold", 5},
        {"circuit_breaker_timeout", 60}}},
      {"debug", false},
      {"log_level", "WARNING"},
      {"custom_handlers", Json::array()},
  };
}

// Searches from the current directory, or from "." when that cannot be determined.
ConfigLoader::ConfigLoader(std::optional<fs::path> config_path)
    : ConfigLoader(std::move(config_path), [] {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        return ec ? fs::path(".") : cwd;
      }()) {}

// The order is required: find_file sets config_path_, load fills config_ and as_written_, and
// validate reads both. A ConfigError from validate escapes the constructor.
ConfigLoader::ConfigLoader(std::optional<fs::path> config_path, fs::path search_from) {
  find_file(config_path, search_from);
  load();
  validate();
}

void ConfigLoader::find_file(const std::optional<fs::path>& explicit_path,
                             const fs::path& search_from) {
  std::error_code ec;
  // An explicit path is used without the ownership checks; when it is missing, the defaults apply
  // and no search is made.
  if (explicit_path) {
    if (fs::exists(*explicit_path, ec)) {
      config_logger().info("Using explicit config file: " + explicit_path->string());
      config_path_ = *explicit_path;
    } else {
      config_logger().warning("Config file not found: " + explicit_path->string());
    }
    return;
  }
  config_logger().debug("Searching for quillmetry.yaml starting from: " + search_from.string());
  fs::path dir = fs::absolute(search_from, ec);
  if (ec) dir = search_from;
  while (true) {
    const fs::path candidate = dir / CONFIG_FILE_NAME;
    // A candidate that fails the ownership checks is skipped and the search goes on in the parent
    // directory.
    if (fs::exists(candidate, ec)) {
      if (const std::optional<std::string> reason = untrusted_reason(candidate)) {
        config_logger().warning("Skipping config file " + candidate.string() + ": " + *reason);
      } else {
        config_logger().info("Found config file: " + candidate.string());
        config_path_ = candidate;
        return;
      }
    }
    // Stops at the root, whose parent is itself.
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  config_logger().warning("No quillmetry.yaml found (searched from " + search_from.string() +
                          " upwards). Using defaults - git_repositories will be empty!");
}

void ConfigLoader::load() {
  // Reset first, so the defaults stand when no file was found.
  config_ = defaults();
  if (!config_path_) return;
  const std::string path = config_path_->string();
  try {
    // A configuration file may be a link, as people keep them; what it names must still be a
    // regular file under the limit.
    const std::optional<std::string> text =
        base::read_file(*config_path_, {kConfigFileLimit, /*follow_links=*/true});
    if (!text) throw ConfigError("the file no longer exists");
    // References are expanded in the raw text before parsing, so they may appear anywhere in the
    // document.
    const std::string expanded = expand_env_references(*text);
    Json document = parse_yaml(expanded);
    // An empty document parses as null and counts as an empty mapping.
    if (document.is_null()) document = Json::object();
    if (!document.is_object()) throw ConfigError("the document is not a mapping");
    // as_written_ is set only when expansion changed something; otherwise it stays empty, and
    // written_as_is takes every value as coming from the file.
    if (expanded != *text) {
      // The document as written, to tell a value from the file from one the environment gave.
      try {
        as_written_ = parse_yaml(*text);
      } catch (const std::exception&) {
        as_written_ = nullptr;
      }
    }
    config_ = merge_config(defaults(), document);
    config_logger().info("Loaded config from " + path);
  } catch (const std::exception& e) {
    config_logger().error("Error loading config from " + path + ": " + error_text(e));
    config_logger().warning("Using default configuration");
    config_ = defaults();
    as_written_.reset();
  }
}

// A source written as "${MY_KEY}" expands to something else, so the raw value differs and quoted()
// shows kNotShown instead of it.
bool ConfigLoader::written_as_is(std::string_view dotted_key, const Json& value) const {
  return !as_written_ || value_at(*as_written_, dotted_key) == value;
}

std::string ConfigLoader::quoted(std::string_view dotted_key, const Json& value) const {
  return written_as_is(dotted_key, value) ? display_text(value) : kNotShown;
}

void ConfigLoader::validate() const {
  const auto source = config_.find("api_key_source");
  if (source == config_.end() || !truthy(*source)) {
    throw ConfigError("api_key_source is required in configuration");
  }
  // A file may set sampling_rate to null, which is not a number and fails the range check.
  const Json rate = config_.contains("sampling_rate") ? config_["sampling_rate"] : Json(1.0);
  const bool in_range = rate.is_number() && rate.get<double>() >= 0.0 && rate.get<double>() <= 1.0;
  if (!in_range) {
    throw ConfigError("sampling_rate must be between 0.0 and 1.0, got " +
                      quoted("sampling_rate", rate));
  }
  // get treats null as missing, so a null tracking.mode falls back to "manual".
  const Json mode = get("tracking.mode", "manual");
  if (!(mode.is_string() && (mode == "manual" || mode == "selective" || mode == "all"))) {
    throw ConfigError("Invalid tracking mode: " + quoted("tracking.mode", mode));
  }
  // A key written directly in the file only draws a warning.
  if (config_.contains("api_key")) {
    config_logger().warning(
        "API key found directly in config! Use api_key_source with environment variables instead");
  }
}

std::string ConfigLoader::get_api_key() const {
  const auto it = config_.find("api_key_source");
  if (it == config_.end() || !truthy(*it)) throw ConfigError("No api_key_source configured");
  // Every text below that quotes the source, or a part of it, goes through `shown`: a source
  // the environment filled in may be the key itself.
  const bool as_is = written_as_is("api_key_source", *it);
  const auto shown = [&](const std::string& text) { return as_is ? text : std::string(kNotShown); };
  if (!it->is_string()) key_error("Unknown api_key_source format: " + shown(display_text(*it)));
  const std::string source = it->get<std::string>();
  auto starts = [&](std::string_view prefix) { return source.rfind(prefix, 0) == 0; };

  if (starts("env:")) {
    // For "env:NAME", an empty name or an empty value is an error, as is an unset variable.
    const std::string name = source.substr(4);
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') {
      key_error("Environment variable " + shown(name) + " not set");
    }
    return value;
  }
  if (starts("keyring:")) {
    // No system keychain is reachable from this build.
    key_error(
        "Failed to retrieve key from keyring: no system keychain reader in this build (build the "
        "client with a keychain reader, or use an env: or file: key source)");
  }
  if (starts("file:")) {
    std::string raw = source.substr(5);
    fs::path path(raw);
    // "~" and "~/..." are resolved against the home directory; without one, the path stays as
    // written. "~user" is not expanded.
    if (raw == "~" || raw.rfind("~/", 0) == 0) {
      if (auto home = base::paths::home_dir()) path = *home / raw.substr(raw.size() > 1 ? 2 : 1);
    }
    std::error_code ec;
    if (!fs::exists(path, ec)) key_error("Key file not found: " + shown(path.string()));
    struct stat st {};
    // Any permission bit for group or others draws a warning, but the file is still read.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      config_logger().warning("Key file " + shown(path.string()) +
                              " has overly permissive permissions");
    }
    std::optional<std::string> text;
    try {
      // The read is capped at 64 KiB and follows links; a read error is reported without its
      // detail.
      text = base::read_file(path, {kKeyFileLimit, /*follow_links=*/true});
    } catch (const base::FileError&) {
      key_error("Key file " + shown(path.string()) + " cannot be read");
    }
    if (!text) key_error("Key file not found: " + shown(path.string()));
    // Surrounding whitespace, such as a trailing newline, is stripped from the key.
    return std::string(strip(*text));
  }
  if (starts("aws:")) key_error("AWS Secrets Manager not yet implemented");
  if (starts("gcp:")) key_error("GCP Secret Manager not yet implemented");
  if (starts("azure:")) key_error("Azure Key Vault not yet implemented");
  // A source that begins with KEY_PREFIX is taken as the key itself.
  if (starts(KEY_PREFIX)) {
    config_logger().warning(
        "API key appears to be directly in config. Use environment variables instead!");
    return source;
  }
  key_error("Unknown api_key_source format: " + shown(source));
}

// Unlike value_at, a null anywhere along the path gives the fallback.
Json ConfigLoader::get(std::string_view dotted_key, Json fallback) const {
  const Json* node = &config_;
  std::size_t start = 0;
  while (true) {
    const auto dot = dotted_key.find('.', start);
    const std::string part(
        dotted_key.substr(start, dot == std::string_view::npos ? dotted_key.npos : dot - start));
    if (!node->is_object()) return fallback;
    const auto it = node->find(part);
    if (it == node->end() || it->is_null()) return fallback;
    node = &*it;
    if (dot == std::string_view::npos) return *node;
    start = dot + 1;
  }
}

Json ConfigLoader::get_tracking_config() const { return section_of(config_, "tracking"); }
Json ConfigLoader::get_performance_config() const { return section_of(config_, "performance"); }
Json ConfigLoader::get_export_config() const { return section_of(config_, "export"); }

// A missing value means enabled; a present one counts by truthiness.
bool ConfigLoader::is_enabled() const {
  const auto it = config_.find("enabled");
  return it == config_.end() || truthy(*it);
}

// A missing value means no auto start.
bool ConfigLoader::should_auto_start() const {
  const auto it = config_.find("auto_start");
  return it != config_.end() && truthy(*it);
}

std::string ConfigLoader::to_string() const {
  return "ConfigLoader(config_path=" +
         (config_path_ ? config_path_->string() : std::string("None")) + ")";
}

// Searches upward from the current directory unless a path is given, and throws ConfigError when
// validation fails.
ConfigLoader load_config(std::optional<fs::path> config_path) {
  return ConfigLoader(std::move(config_path));
}

}  // namespace quillmetry
