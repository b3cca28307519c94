#include "corvane/store/browser_health.h"

namespace corvane {

std::string_view classify_extension_state(bool ever_delivered, long long browser_sessions_since) {
  // Too little browsing since the last report is no evidence of a fault: a fresh install is ok.
  if (browser_sessions_since < STALE_AFTER_BROWSER_SESSIONS) return EXTENSION_OK;
  return ever_delivered ? EXTENSION_STALE : EXTENSION_ABSENT;
}

std::optional<std::string> describe(std::string_view state) {
  if (state == EXTENSION_STALE) {
    return "The corvane browser extension stopped responding. Reload it in your browser.";
  }
  if (state == EXTENSION_ABSENT) {
    return "Install the corvane browser extension to see where your browser time goes.";
  }
  return std::nullopt;
}

}  // namespace corvane
