// url_watcher.h
//
// The foreground probes: which application is frontmost, and what Safari shows. The browser
// tables here are the probe's own (the constants table's browser lists serve other scripts).
//
// UrlWatcher asks the window list of the native bridge first (no child process, no permission)
// and falls back to a System Events script when the bridge has no window list or application
// registry, or when they give no answer; Safari's page comes from AppleScript only. Every script
// runs through the shared OsascriptRunner and carries a marker comment (the *_SCRIPT_MARKER
// constants) so that test doubles can tell the scripts apart. Outside values enter scripts only
// as AppleScript string literals or as whole numbers.
// Warnings ("WARNING: ...") are printed as plain lines through the given line writer, the one
// the channel writes to, so they never split a channel line.
// Thread safety: a UrlWatcher keeps no state of its own beyond its references; it may be used
// from several threads when its bridge and writer may.
// Failure: no probe throws (base::Interrupted from the runner aside); a probe that cannot answer
// gives none or empty texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/line_writer.h"
#include "corvane/constants.h"
#include "corvane/probes/native_bridge.h"
#include "corvane/probes/osascript_util.h"

namespace corvane {

// Bundle identifier to display name, in the order written.
inline constexpr constants::StringMap<4> CHROME_LIKE{{{
    {"com.google.Chrome", "Google Chrome"},
    {"com.brave.Browser", "Brave Browser"},
    {"com.vivaldi.Vivaldi", "Vivaldi"},
    {"com.operasoftware.Opera", "Opera"},
}}};

inline constexpr constants::StringMap<2> ACCESSIBILITY_BROWSERS{{{
    {"org.mozilla.firefox", "Firefox"},
    {"com.microsoft.edgemac", "Microsoft Edge"},
}}};

inline constexpr constants::StringMap<7> ALL_BROWSERS{{{
    {"com.google.Chrome", "Google Chrome"},
    {"com.brave.Browser", "Brave Browser"},
    {"com.vivaldi.Vivaldi", "Vivaldi"},
    {"com.operasoftware.Opera", "Opera"},
    {"com.apple.Safari", "Safari"},
    {"org.mozilla.firefox", "Firefox"},
    {"com.microsoft.edgemac", "Microsoft Edge"},
}}};

// The browsers the browser extension covers: every browser but Safari.
inline constexpr constants::StringMap<6> EXTENSION_BROWSERS{{{
    {"com.google.Chrome", "Google Chrome"},
    {"com.brave.Browser", "Brave Browser"},
    {"com.vivaldi.Vivaldi", "Vivaldi"},
    {"com.operasoftware.Opera", "Opera"},
    {"org.mozilla.firefox", "Firefox"},
    {"com.microsoft.edgemac", "Microsoft Edge"},
}}};

// The browsers whose page is read by AppleScript.
inline constexpr constants::StringMap<1> OSASCRIPT_BROWSERS{{{
    {"com.apple.Safari", "Safari"},
}}};

// Bundle identifier to the browser key the extension reports under. The Chromium family and Edge
// share one key, so any of them gets the page the extension last reported from any of them.
inline constexpr constants::StringMap<6> EXTENSION_CACHE_KEYS{{{
    {"com.google.Chrome", "chrome"},
    {"com.brave.Browser", "chrome"},
    {"com.vivaldi.Vivaldi", "chrome"},
    {"com.operasoftware.Opera", "chrome"},
    {"com.microsoft.edgemac", "chrome"},
    {"org.mozilla.firefox", "firefox"},
}}};

// Owners whose windows are never taken for the frontmost application.
inline constexpr constants::StringSet<6> SYSTEM_WINDOW_OWNERS{{
    "Window Server",
    "Control Center",
    "Notification Center",
    "Dock",
    "Spotlight",
    "WindowManager",
}};

inline constexpr std::string_view SAFARI_BUNDLE_ID = "com.apple.Safari";

// The marker comment each script starts with.
inline constexpr std::string_view FRONTMOST_SCRIPT_MARKER = "-- corvane:frontmost";
inline constexpr std::string_view WINDOW_BOUNDS_SCRIPT_MARKER = "-- corvane:window-bounds";
inline constexpr std::string_view SAFARI_PAGE_SCRIPT_MARKER = "-- corvane:safari-page";
inline constexpr std::string_view SAFARI_WINDOW_MATCH_SCRIPT_MARKER =
    "-- corvane:safari-window-match";

// Time-outs of the probe's scripts.
inline constexpr double FRONTMOST_SCRIPT_TIMEOUT_SECONDS = 1.0;
inline constexpr double SAFARI_SCRIPT_TIMEOUT_SECONDS = 2.0;

// The frontmost application; either part may be missing.
struct FrontmostApp {
  std::optional<std::string> bundle_id;
  std::optional<std::string> name;
  bool operator==(const FrontmostApp&) const = default;
};

// A window's position and size in whole points.
struct WindowRect {
  long long x = 0;
  long long y = 0;
  long long width = 0;
  long long height = 0;
  bool operator==(const WindowRect&) const = default;
};

// A browser page; empty texts when unknown.
struct PageInfo {
  std::string url;
  std::string title;
  bool operator==(const PageInfo&) const = default;
};

// Browser information: the browser's display name and the page's display string.
struct BrowserInfo {
  std::string browser_name;
  std::string display;
  bool operator==(const BrowserInfo&) const = default;
};

// The page's display string: the URL, then " [Page Title: <title>]" when there is a title.
std::string page_display_string(std::string_view url, std::string_view title);

// The platform seam's form: like page_display_string, but a title without a URL gives
// "[Page Title: <title>]" with no leading blank, and nothing gives an empty text.
// `browser_name` is not used.
std::string format_browser_info(std::string_view browser_name, std::string_view url,
                                std::string_view title);

// "x,y,width,height" as a script prints it: exactly four numbers, each read as a decimal and cut
// to a whole number; anything else gives none.
std::optional<WindowRect> parse_window_bounds(std::string_view text);

// The scripts, for the probe and for tests that check what reaches osascript.
std::string frontmost_script();
std::string window_bounds_script(std::string_view process_name);
std::string safari_page_script();
std::string safari_window_match_script(const WindowRect& bounds);

class UrlWatcher final {
 public:
  // Prints "Warning: AppKit/Quartz not available. Using AppleScript fallback for app detection."
  // once when the bridge has no window list or no application lookup by pid. All references
  // must outlive the watcher.
  UrlWatcher(NativeBridge& bridge, OsascriptRunner& runner, base::LineWriter& out);
  UrlWatcher(const UrlWatcher&) = delete;
  UrlWatcher& operator=(const UrlWatcher&) = delete;

  // The shared runner, with its default time-out.
  std::string run_osascript(std::string_view script,
                            double timeout_seconds = OsascriptRunner::DEFAULT_TIMEOUT_SECONDS);

  // The process id of the frontmost ordinary window's owner, from the window list; none without
  // the window list, when no window qualifies, or when the list cannot be read.
  std::optional<long long> quartz_frontmost_pid();

  // The frontmost application: from the window list and the application registry when the
  // bridge has them and they answer (their values as they are), else from System Events.
  FrontmostApp frontmost_bundle_and_name();

  // The position and size of `process_name`'s main window (else its first), through System
  // Events; none when there is no such process, window or answer.
  std::optional<WindowRect> get_focused_window_bounds(std::string_view process_name);

  // Safari's page: the front window's current tab, else the page of the window that lies at
  // `bounds`; empty texts when not found.
  PageInfo get_safari_url_and_title_for_focused_window(const WindowRect& bounds);

  // Safari's page when Safari is frontmost, else empty texts. Up to three scripts per call
  // (four without the window list): callers limit the rate.
  PageInfo safari_url_and_title();

  // ("Safari", format_browser_info of Safari's page) when the page has a URL or a title.
  std::optional<BrowserInfo> active_browser_url();

 private:
  // As quartz_frontmost_pid, but a failure of the bridge is thrown.
  std::optional<long long> quartz_frontmost_pid_or_throw();

  NativeBridge& bridge_;
  OsascriptRunner& runner_;
  base::LineWriter& out_;
};

}  // namespace corvane
