#include "corvane/probes/url_watcher.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <vector>

#include "base/text.h"
#include "corvane/probes/native_memory.h"

namespace corvane {
namespace {

constexpr std::string_view kPageSeparator = "|SEPARATOR|";

// Reads one number of a bounds answer as a decimal (optional sign, digits, point, exponent)
// and cuts it to a whole number. Infinities, NaN and values past the integer range are not
// numbers here.
std::optional<long long> parse_whole_number(std::string_view text) {
  text = base::text::strip(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  const double whole = std::trunc(value);
  // 2^63 is exactly representable; every double below it in magnitude fits a long long.
  if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) return std::nullopt;
  return static_cast<long long>(whole);
}

// A page answer: "<url>|SEPARATOR|<title>", or a URL alone.
PageInfo split_page(const std::string& answer) {
  const std::size_t at = answer.find(kPageSeparator);
  if (at == std::string::npos) return PageInfo{answer, ""};
  return PageInfo{answer.substr(0, at), answer.substr(at + kPageSeparator.size())};
}

}  // namespace

std::string page_display_string(std::string_view url, std::string_view title) {
  std::string out(url);
  if (!title.empty()) {
    out += " [Page Title: ";
    out += title;
    out += "]";
  }
  return out;
}

std::string format_browser_info(std::string_view /*browser_name*/, std::string_view url,
                                std::string_view title) {
  if (!url.empty()) return page_display_string(url, title);
  if (!title.empty()) return "[Page Title: " + std::string(title) + "]";
  return {};
}

std::optional<WindowRect> parse_window_bounds(std::string_view text) {
  if (text.find(',') == std::string_view::npos) return std::nullopt;
  std::vector<long long> numbers;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const auto number = parse_whole_number(text.substr(start, comma - start));
    if (!number) return std::nullopt;
    numbers.push_back(*number);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (numbers.size() != 4) return std::nullopt;
  return WindowRect{numbers[0], numbers[1], numbers[2], numbers[3]};
}

std::string frontmost_script() {
  std::string s(FRONTMOST_SCRIPT_MARKER);
  s += R"(
tell application "System Events"
  set frontProcess to first application process whose frontmost is true
  set bundleId to bundle identifier of frontProcess
  if bundleId is missing value then set bundleId to ""
  set appName to name of frontProcess
  if appName is missing value then set appName to ""
  return bundleId & "|" & appName
end tell)";
  return s;
}

std::string window_bounds_script(std::string_view process_name) {
  std::string s(WINDOW_BOUNDS_SCRIPT_MARKER);
  s += "\nset processName to " + base::text::applescript_string_literal(process_name);
  s += R"(
tell application "System Events"
  if not (exists process processName) then return ""
  tell process processName
    set targetWindow to missing value
    repeat with candidate in windows
      try
        if value of attribute "AXMain" of candidate is true then
          set targetWindow to contents of candidate
          exit repeat
        end if
      end try
    end repeat
    if targetWindow is missing value then
      if (count of windows) is 0 then return ""
      set targetWindow to window 1
    end if
    try
      set {posX, posY} to position of targetWindow
      set {sizeW, sizeH} to size of targetWindow
      return (posX as text) & "," & (posY as text) & "," & (sizeW as text) & "," & (sizeH as text)
    on error
      return ""
    end try
  end tell
end tell)";
  return s;
}

std::string safari_page_script() {
  std::string s(SAFARI_PAGE_SCRIPT_MARKER);
  s += R"(
tell application "Safari"
  try
    set pageTab to current tab of front window
    set pageUrl to URL of pageTab
    set pageName to name of pageTab
  on error
    try
      set pageUrl to URL of front document
      set pageName to name of front document
    on error
      return ""
    end try
  end try
end tell
if pageUrl is missing value then set pageUrl to ""
if pageName is missing value then set pageName to ""
return pageUrl & "|SEPARATOR|" & pageName)";
  return s;
}

std::string safari_window_match_script(const WindowRect& bounds) {
  std::string s(SAFARI_WINDOW_MATCH_SCRIPT_MARKER);
  s += R"(
on distanceBetween(a, b)
  if a > b then return a - b
  return b - a
end distanceBetween
)";
  s += "set wantX to " + std::to_string(bounds.x) + "\n";
  s += "set wantY to " + std::to_string(bounds.y) + "\n";
  s += "set wantW to " + std::to_string(bounds.width) + "\n";
  s += "set wantH to " + std::to_string(bounds.height);
  // Safari gives a window's bounds as left, top, right, bottom; System Events gave position and
  // size. Either reading of the last two numbers is accepted.
  s += R"(
tell application "Safari"
  repeat with candidate in windows
    try
      set {leftEdge, topEdge, rightEdge, bottomEdge} to bounds of candidate
      set nearOrigin to (my distanceBetween(leftEdge, wantX) is not greater than 30) and (my distanceBetween(topEdge, wantY) is not greater than 30)
      set sizeLike to (my distanceBetween(rightEdge, wantW) is not greater than 30) and (my distanceBetween(bottomEdge, wantH) is not greater than 30)
      set cornerLike to (my distanceBetween(rightEdge, wantX + wantW) is not greater than 30) and (my distanceBetween(bottomEdge, wantY + wantH) is not greater than 30)
      if nearOrigin and (sizeLike or cornerLike) then
        try
          set pageTab to current tab of candidate
          set pageUrl to URL of pageTab
          set pageName to name of pageTab
        on error
          set pageUrl to URL of front document
          set pageName to name of front document
        end try
        if pageUrl is missing value then set pageUrl to ""
        if pageName is missing value then set pageName to ""
        if pageUrl is not "" then return pageUrl & "|SEPARATOR|" & pageName
      end if
    end try
  end repeat
end tell
return "")";
  return s;
}

UrlWatcher::UrlWatcher(NativeBridge& bridge, OsascriptRunner& runner, base::LineWriter& out)
    : bridge_(bridge), runner_(runner), out_(out) {
  if (bridge_.window_list() == nullptr || bridge_.running_application_by_pid() == nullptr) {
    out_.write_line(
        "Warning: AppKit/Quartz not available. Using AppleScript fallback for app detection.");
  }
}

std::string UrlWatcher::run_osascript(std::string_view script, double timeout_seconds) {
  return runner_.run_osascript(script, timeout_seconds);
}

std::optional<long long> UrlWatcher::quartz_frontmost_pid_or_throw() {
  native::WindowList* list = bridge_.window_list();
  if (list == nullptr) return std::nullopt;
  const auto pool = autorelease_pool(bridge_);
  for (const WindowInfo& window : list->on_screen_windows()) {
    if (window.layer.value_or(-1) != 0) continue;
    if (window.owner_name && SYSTEM_WINDOW_OWNERS.contains(*window.owner_name)) continue;
    if (window.owner_pid.value_or(0) != 0) return window.owner_pid;
  }
  return std::nullopt;
}

std::optional<long long> UrlWatcher::quartz_frontmost_pid() {
  try {
    return quartz_frontmost_pid_or_throw();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

FrontmostApp UrlWatcher::frontmost_bundle_and_name() {
  native::RunningApplicationByPid* registry = bridge_.running_application_by_pid();
  if (bridge_.window_list() != nullptr && registry != nullptr) {
    try {
      if (const auto pid = quartz_frontmost_pid_or_throw()) {
        if (auto app = registry->running_application_with_pid(*pid)) {
          return FrontmostApp{std::move(app->bundle_identifier), std::move(app->localized_name)};
        }
      }
    } catch (const std::exception& e) {
      out_.write_line(std::string("WARNING: Quartz frontmost failed (") + e.what() +
                      "); falling back to AppleScript");
    }
  }

  const std::string answer = run_osascript(frontmost_script(), FRONTMOST_SCRIPT_TIMEOUT_SECONDS);
  const std::size_t bar = answer.find('|');
  if (bar != std::string::npos) return FrontmostApp{answer.substr(0, bar), answer.substr(bar + 1)};
  if (answer.empty()) {
    out_.write_line("WARNING: AppleScript returned empty result - app detection failed");
  }
  return FrontmostApp{};
}

std::optional<WindowRect> UrlWatcher::get_focused_window_bounds(std::string_view process_name) {
  const std::string answer =
      run_osascript(window_bounds_script(process_name), SAFARI_SCRIPT_TIMEOUT_SECONDS);
  return parse_window_bounds(answer);
}

PageInfo UrlWatcher::get_safari_url_and_title_for_focused_window(const WindowRect& bounds) {
  std::string answer = run_osascript(safari_page_script(), SAFARI_SCRIPT_TIMEOUT_SECONDS);
  if (answer.empty()) {
    answer = run_osascript(safari_window_match_script(bounds), SAFARI_SCRIPT_TIMEOUT_SECONDS);
    if (answer.empty()) return PageInfo{};
  }
  return split_page(answer);
}

PageInfo UrlWatcher::safari_url_and_title() {
  if (frontmost_bundle_and_name().bundle_id != SAFARI_BUNDLE_ID) return PageInfo{};
  const auto bounds = get_focused_window_bounds("Safari");
  if (!bounds) return PageInfo{};
  return get_safari_url_and_title_for_focused_window(*bounds);
}

std::optional<BrowserInfo> UrlWatcher::active_browser_url() {
  const PageInfo page = safari_url_and_title();
  if (page.url.empty() && page.title.empty()) return std::nullopt;
  return BrowserInfo{"Safari", format_browser_info("Safari", page.url, page.title)};
}

}  // namespace corvane
