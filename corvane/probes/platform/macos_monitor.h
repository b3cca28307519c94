// macos_monitor.h
//
// MacOSMonitor: the platform seam on the foreground probes and the native bridge. The frontmost
// application comes from the workspace's record when the bridge has one (an error of that call
// reaches the caller), else from the foreground probe; the browser page is Safari's (only when
// Safari is frontmost); idle time comes from the bridge's input-idle reading, else from ioreg.
// The references given must outlive the monitor.
#pragma once

#include "base/process.h"
#include "corvane/probes/native_bridge.h"
#include "corvane/probes/platform/base_platform_monitor.h"
#include "corvane/probes/url_watcher.h"

namespace corvane::platform {

inline constexpr double IOREG_TIMEOUT_SECONDS = 2.0;

// The idle seconds in `ioreg -c IOHIDSystem` output: on the first line that contains
// "HIDIdleTime", the first run of digits after that word, in nanoseconds; 0.0 when there is
// no such line or no digits on it.
double parse_hid_idle_seconds(std::string_view ioreg_output);

class MacOSMonitor final : public BasePlatformMonitor {
 public:
  static inline const std::set<std::string> BROWSER_IDS{
      "com.apple.Safari",          "com.brave.Browser",     "com.google.Chrome",
      "org.mozilla.firefox",       "com.microsoft.edgemac", "com.operasoftware.Opera",
      "company.thebrowser.Browser"};

  MacOSMonitor(NativeBridge& bridge, UrlWatcher& watcher, base::ProcessRunner& processes);

  std::optional<AppIdentity> get_frontmost_app() override;
  // `app_id` is not used: the page is Safari's when Safari is frontmost.
  std::optional<PageInfo> get_active_browser_url(const std::string& app_id) override;
  double get_system_idle_seconds() override;
  std::set<std::string> get_browser_ids() const override { return BROWSER_IDS; }

 private:
  double ioreg_idle_seconds();

  NativeBridge& bridge_;
  UrlWatcher& watcher_;
  base::ProcessRunner& processes_;
};

}  // namespace corvane::platform
