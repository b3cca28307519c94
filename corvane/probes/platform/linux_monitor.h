// linux_monitor.h
//
// LinuxMonitor: a placeholder that knows the Linux browsers by executable name; every other
// probe throws NotImplementedError("Linux monitoring not yet implemented").
#pragma once

#include "corvane/probes/platform/base_platform_monitor.h"

namespace corvane::platform {

class LinuxMonitor final : public BasePlatformMonitor {
 public:
  static inline const std::set<std::string> BROWSER_EXES{"brave-browser", "google-chrome", "opera",
                                                         "firefox", "chromium"};

  std::optional<AppIdentity> get_frontmost_app() override;
  std::optional<PageInfo> get_active_browser_url(const std::string& app_id) override;
  double get_system_idle_seconds() override;
  std::set<std::string> get_browser_ids() const override { return BROWSER_EXES; }
};

}  // namespace corvane::platform
