#include "corvane/probes/platform/windows_monitor.h"

namespace corvane::platform {
namespace {

constexpr const char* kWindowsNotImplemented = "Windows monitoring not yet implemented";

}  // namespace

std::optional<AppIdentity> WindowsMonitor::get_frontmost_app() {
  throw NotImplementedError(kWindowsNotImplemented);
}

std::optional<PageInfo> WindowsMonitor::get_active_browser_url(const std::string& /*app_id*/) {
  throw NotImplementedError(kWindowsNotImplemented);
}

double WindowsMonitor::get_system_idle_seconds() {
  throw NotImplementedError(kWindowsNotImplemented);
}

}  // namespace corvane::platform
