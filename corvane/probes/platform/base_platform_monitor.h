// base_platform_monitor.h
//
// BasePlatformMonitor: the four probes a monitor needs from any desktop system. An application
// is identified by its bundle identifier on macOS and by its executable's path elsewhere.
// Implementations: MacOSMonitor (complete, on the foreground probes), LinuxMonitor and
// WindowsMonitor (placeholders that name their browsers and throw NotImplementedError from every
// other probe). get_platform_monitor (platform.h) picks one.
// Thread safety: as the implementation's dependencies allow; none guards itself.
#pragma once

#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "corvane/probes/url_watcher.h"

namespace corvane::platform {

// A probe this system has no implementation of yet.
class NotImplementedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The focused application; either part may be missing.
struct AppIdentity {
  std::optional<std::string> app_id;
  std::optional<std::string> display_name;
  bool operator==(const AppIdentity&) const = default;
};

class BasePlatformMonitor {
 public:
  virtual ~BasePlatformMonitor() = default;
  // The focused application, or none when detection fails.
  virtual std::optional<AppIdentity> get_frontmost_app() = 0;
  // The active browser tab's URL and title, or none when `app_id` is no browser or detection
  // fails.
  virtual std::optional<PageInfo> get_active_browser_url(const std::string& app_id) = 0;
  // Seconds since the last keyboard or mouse input; 0.0 when it cannot be told.
  virtual double get_system_idle_seconds() = 0;
  // The identifiers this implementation knows as browsers.
  virtual std::set<std::string> get_browser_ids() const = 0;
};

}  // namespace corvane::platform
