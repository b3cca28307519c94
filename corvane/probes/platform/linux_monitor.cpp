#include "corvane/probes/platform/linux_monitor.h"

namespace corvane::platform {
namespace {

constexpr const char* kNotImplemented = "Linux monitoring not yet implemented";

}  // namespace

std::optional<AppIdentity> LinuxMonitor::get_frontmost_app() {
  throw NotImplementedError(kNotImplemented);
}

std::optional<PageInfo> LinuxMonitor::get_active_browser_url(const std::string& /*app_id*/) {
  throw NotImplementedError(kNotImplemented);
}

double LinuxMonitor::get_system_idle_seconds() { throw NotImplementedError(kNotImplemented); }

}  // namespace corvane::platform
