#include "companions/device_probes.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <string_view>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "corvane/store/browser_health.h"
#include "corvane/store/local_db.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return std::string(text.substr(first, last - first + 1));
}

// IANA names are relative paths of letters, digits and "_+-" ("America/Argentina/Buenos_Aires",
// "Etc/GMT+3", "UTC"). Anything else (a POSIX rule such as "CET-1CEST,M3.5.0", a stray path) is
// not a name the service could use.
bool is_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') return false;
  if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos) {
    return false;
  }
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The zone name of a path inside a zoneinfo tree ("/usr/share/zoneinfo/Europe/Berlin" and its
// "posix/" and "right/" variants give "Europe/Berlin").
std::optional<std::string> zone_of_path(std::string_view path) {
  constexpr std::string_view kMarker = "zoneinfo/";
  const auto at = path.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view name = path.substr(at + kMarker.size());
  for (std::string_view variant : {"posix/", "right/"}) {
    if (name.substr(0, variant.size()) == variant) name.remove_prefix(variant.size());
  }
  if (!is_zone_name(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> zone_of_tz(std::string_view tz) {
  if (!tz.empty() && tz.front() == ':') tz.remove_prefix(1);
  tz = std::string_view(tz).substr(0, tz.find_first_of(kWhiteSpace));
  if (tz.empty()) return std::nullopt;
  if (tz.front() == '/') return zone_of_path(tz);
  if (!is_zone_name(tz)) return std::nullopt;
  return std::string(tz);
}

std::optional<std::string> zone_of_file(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  const std::string name = trim(line);
  if (!is_zone_name(name)) return std::nullopt;
  return name;
}

std::optional<std::string> zone_of_link(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  return zone_of_path(target.string());
}

}  // namespace

TimezoneSources system_timezone_sources() {
  TimezoneSources sources;
  if (const char* tz = std::getenv("TZ")) sources.tz_variable = std::string(tz);
  return sources;
}

std::string lookup_timezone_name(const TimezoneSources& sources) {
  try {
    if (sources.tz_variable) {
      if (auto name = zone_of_tz(*sources.tz_variable)) return *name;
    }
    if (auto name = zone_of_file(sources.timezone_file)) return *name;
    if (auto name = zone_of_link(sources.localtime_link)) return *name;
  } catch (const std::exception&) {
    // A probe never fails the checkpoint; the service gets the default.
  }
  return "UTC";
}

std::optional<std::string> probe_browser_extension(LocalActivityDB& db) {
  std::string state;
  try {
    // The state only compares the count with the threshold: counting further costs a year of
    // browsing on a store without a delivery, and changes nothing.
    const CaptureCounts counts = db.browser_capture_counts(STALE_AFTER_BROWSER_SESSIONS);
    state =
        std::string(classify_extension_state(counts.ever_delivered, counts.browser_sessions_since));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  try {
    Value health = Value::object();
    health["browser_extension"] = state;
    const std::optional<std::string> recommendation = describe(state);
    health["recommendation"] = recommendation ? Value(*recommendation) : Value(nullptr);
    base::write_file_atomic(base::paths::data_file("capture_health.json"),
                            base::json::write(health, base::json::Layout::kSpaced));
  } catch (const std::exception&) {
    // The menu keeps showing the previous file; the state still travels with the checkpoint.
  }
  return state;
}

bool paused_flag_present() {
  try {
    std::error_code ec;
    return fs::exists(base::paths::data_file("paused"), ec) && !ec;
  } catch (const std::exception&) {
    return false;
  }
}

std::string machine_hostname() {
  char name[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  return trim(name);
}

std::optional<bool> accessibility_trusted() {
#if defined(__APPLE__)
  void* framework =
      ::dlopen("/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices",
               RTLD_LAZY | RTLD_LOCAL);
  if (framework == nullptr) return std::nullopt;
  using TrustedFn = unsigned char (*)();
  auto trusted = reinterpret_cast<TrustedFn>(::dlsym(framework, "AXIsProcessTrusted"));
  std::optional<bool> result;
  if (trusted != nullptr) result = trusted() != 0;
  ::dlclose(framework);
  return result;
#else
  // Only macOS has the Accessibility grant; elsewhere the service is told "cannot tell".
  return std::nullopt;
#endif
}

std::string SystemDeviceProbes::get_local_timezone() {
  return lookup_timezone_name(system_timezone_sources());
}

std::optional<bool> SystemDeviceProbes::check_accessibility() { return accessibility_trusted(); }

std::optional<std::string> SystemDeviceProbes::check_browser_extension(LocalActivityDB& db) {
  return probe_browser_extension(db);
}

bool SystemDeviceProbes::check_paused() { return paused_flag_present(); }

std::string SystemDeviceProbes::get_machine_hostname() { return machine_hostname(); }

}  // namespace corvane
