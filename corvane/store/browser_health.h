// browser_health.h
//
// Health of the browser extension, judged from the store's evidence: "ok" while fewer than
// STALE_AFTER_BROWSER_SESSIONS focus periods in extension-capable browsers have ended since the
// extension's last event; otherwise "absent" when it never delivered one and "stale" when it
// stopped. The event kinds and browser names are also what the store counts by. The evidence
// stops at the present (LocalActivityDB::browser_capture_counts): a row dated ahead of now, as a
// clock that ran ahead leaves them, is neither the extension's last event nor browsing since it.
// Pure functions and constants; thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view EXTENSION_OK = "ok";
inline constexpr std::string_view EXTENSION_ABSENT = "absent";
inline constexpr std::string_view EXTENSION_STALE = "stale";

inline constexpr int STALE_AFTER_BROWSER_SESSIONS = 20;

inline constexpr std::array<std::string_view, 2> EXTENSION_EVENT_TYPES = {"browser_navigation",
                                                                          "browser_tab_change"};

inline constexpr std::array<std::string_view, 6> EXTENSION_BROWSER_APP_NAMES = {
    "Google Chrome", "Brave Browser", "Vivaldi", "Opera", "Microsoft Edge", "Firefox"};

// The state text for the evidence.
std::string_view classify_extension_state(bool ever_delivered, long long browser_sessions_since);

// The recommendation sentence for "stale" and "absent"; nullopt for any other text.
std::optional<std::string> describe(std::string_view state);

}  // namespace corvane
