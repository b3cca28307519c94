#include "corvane/probes/platform/platform.h"

#include <sys/utsname.h>

#include "corvane/probes/platform/linux_monitor.h"
#include "corvane/probes/platform/macos_monitor.h"
#include "corvane/probes/platform/windows_monitor.h"

namespace corvane::platform {

std::string running_platform_name() {
  utsname info{};
  if (::uname(&info) != 0) return "unknown";
  std::string name = info.sysname;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

std::unique_ptr<BasePlatformMonitor> get_platform_monitor(const PlatformDeps& deps,
                                                          std::string_view platform_name) {
  if (platform_name == "darwin") {
    return std::make_unique<MacOSMonitor>(deps.bridge, deps.url_watcher, deps.processes);
  }
  if (platform_name == "win32") return std::make_unique<WindowsMonitor>();
  if (platform_name.starts_with("linux")) return std::make_unique<LinuxMonitor>();
  throw UnsupportedPlatformError("Unsupported platform: " + std::string(platform_name));
}

std::unique_ptr<BasePlatformMonitor> get_platform_monitor(const PlatformDeps& deps) {
  return get_platform_monitor(deps, running_platform_name());
}

}  // namespace corvane::platform
