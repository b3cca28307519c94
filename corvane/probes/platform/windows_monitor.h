// windows_monitor.h
//
// WindowsMonitor: a placeholder that knows the Windows browsers by executable name; every other
// probe throws NotImplementedError("Windows monitoring not yet implemented").
#pragma once

#include "corvane/probes/platform/base_platform_monitor.h"

namespace corvane::platform {

class WindowsMonitor final : public BasePlatformMonitor {
 public:
  static inline const std::set<std::string> BROWSER_EXES{"brave.exe", "opera.exe", "chrome.exe",
                                                         "msedge.exe", "firefox.exe"};

  std::optional<AppIdentity> get_frontmost_app() override;
  std::optional<PageInfo> get_active_browser_url(const std::string& app_id) override;
  double get_system_idle_seconds() override;
  std::set<std::string> get_browser_ids() const override { return BROWSER_EXES; }
};

}  // namespace corvane::platform
