// platform.h
//
// get_platform_monitor: a new BasePlatformMonitor for a system, by the system's platform name
// ("darwin", "win32", or one starting with "linux"). Any other name throws
// UnsupportedPlatformError("Unsupported platform: <name>"). The running system's name comes from
// running_platform_name(); tests pass a name of their own.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/process.h"
#include "corvane/probes/native_bridge.h"
#include "corvane/probes/platform/base_platform_monitor.h"
#include "corvane/probes/url_watcher.h"

namespace corvane::platform {

class UnsupportedPlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the macOS implementation is built on; the references must outlive the monitor made.
struct PlatformDeps {
  NativeBridge& bridge;
  UrlWatcher& url_watcher;
  base::ProcessRunner& processes;
};

// The running system's platform name: the kernel's name in lower case ("linux", "darwin").
std::string running_platform_name();

std::unique_ptr<BasePlatformMonitor> get_platform_monitor(const PlatformDeps& deps,
                                                          std::string_view platform_name);
std::unique_ptr<BasePlatformMonitor> get_platform_monitor(const PlatformDeps& deps);

}  // namespace corvane::platform
