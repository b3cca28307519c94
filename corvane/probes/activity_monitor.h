// activity_monitor.h
//
// The browser URL policy and the foreground change detector.
//
// UrlPolicy is the one place that decides where a browser's page comes from. The browsers the
// extension covers get the page the extension last reported, whatever its age, and never cost
// a child process; Safari is read by AppleScript at most once every SAFARI_URL_POLL_SECONDS,
// and between reads the last answer stands (so the page does not blink out and read as a change);
// any other application has no page. One policy per process, built by the program and shared by
// reference (the detector and the session engine must share its Safari poll state).
//
// UnifiedActivityMonitor turns the frontmost application and page into change reports, one per
// monitor-loop tick: "[HH:MM:SS] ACTIVATED - Name (bundle) | extra" lines (DEACTIVATED first on
// a switch, URL CHANGED for a new page of the same browser). Failed detections are counted, warned
// about on the third and reset on the fifth.
//
// Thread safety: neither class is guarded; both are used from the monitor loop's thread only.
// Failure: nothing here throws (base::Interrupted from a wait or a child aside): a lookup or
// probe that fails gives no page or counts as a failed detection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/line_writer.h"
#include "base/time.h"
#include "corvane/probes/url_watcher.h"

namespace corvane {

inline constexpr double SAFARI_URL_POLL_SECONDS = 5.0;

// The event words of report lines.
inline constexpr std::string_view EVENT_ACTIVATED = "ACTIVATED";
inline constexpr std::string_view EVENT_DEACTIVATED = "DEACTIVATED";
inline constexpr std::string_view EVENT_URL_CHANGED = "URL CHANGED";

inline constexpr double APP_DETECTION_RETRY_SECONDS = 0.1;
inline constexpr int APP_DETECTION_WARN_FAILURES = 3;
inline constexpr int APP_DETECTION_RESET_FAILURES = 5;

// The seam over the browser receiver's cache of the last page per browser key.
class BrowserEventCache {
 public:
  virtual ~BrowserEventCache() = default;
  // The last page reported under `browser_key` ("chrome", "firefox"), or empty texts. May throw;
  // the policy takes a failure for no page.
  virtual PageInfo latest_page(const std::string& browser_key) const = 0;
};

class UrlPolicy final {
 public:
  // The references must outlive the policy. The poll interval is measured on the clock's
  // steady time.
  UrlPolicy(UrlWatcher& watcher, const BrowserEventCache& cache, const base::Clock& clock);
  UrlPolicy(const UrlPolicy&) = delete;
  UrlPolicy& operator=(const UrlPolicy&) = delete;

  // The page of the browser `bundle_id` as the policy decides; `force` makes Safari read anew
  // even within the poll interval.
  PageInfo browser_url_and_title(std::string_view bundle_id, bool force = false);

  // The browser information of that page (display name from ALL_BROWSERS, "browser" for any
  // other bundle identifier), or none when the page has neither URL nor title.
  std::optional<BrowserInfo> browser_url_info(std::string_view bundle_id, bool force = false);

 private:
  PageInfo safari_url_and_title(bool force);

  UrlWatcher& watcher_;
  const BrowserEventCache& cache_;
  const base::Clock& clock_;
  std::optional<double> last_safari_read_at_;  // steady seconds of the last real read
  PageInfo last_safari_result_;
};

// What one look at the foreground found.
struct ChangeReport {
  enum class Kind { kNone, kActivation, kPageChange };
  bool changed = false;
  std::optional<std::string> report;  // one or two lines; none when nothing changed
  // The event word of the report's last line, known here without reading it back from text
  // (titles are free text).
  Kind kind = Kind::kNone;
};

class UnifiedActivityMonitor final {
 public:
  // The references must outlive the monitor. `sleeper` serves the short wait before the retry;
  // `clock` gives the report times (local time) and the session start.
  UnifiedActivityMonitor(UrlWatcher& watcher, UrlPolicy& policy, const base::Clock& clock,
                         base::Sleeper& sleeper, base::LineWriter& out);
  UnifiedActivityMonitor(const UnifiedActivityMonitor&) = delete;
  UnifiedActivityMonitor& operator=(const UnifiedActivityMonitor&) = delete;

  // The frontmost application, asked once more after 0.1 s when the bundle identifier or the
  // name is missing (an empty text counts as missing).
  FrontmostApp get_current_app_info();

  // One report line: "[HH:MM:SS] <event_type> - <app_name> (<bundle_id>)", then " | " and
  // `extra_info` when that is not empty.
  std::string format_app_event(std::string_view bundle_id, std::string_view app_name,
                               std::string_view event_type, std::string_view extra_info = "") const;

  // Called once per monitor-loop tick.
  ChangeReport detect_app_changes();

  // "Session: H:MM:SS[.ffffff] | App switches: N", the time since construction.
  std::string get_session_stats() const;

  // The detector's state. The owner may set the current application (and then also
  // last_browser_info, so that an unchanged page is not reported).
  std::optional<std::string> current_app_bundle;
  std::optional<std::string> current_app_name;
  std::optional<BrowserInfo> last_browser_info;
  base::UnixMicros session_start = 0;
  int app_switches = 0;
  int consecutive_failures = 0;

 private:
  UrlWatcher& watcher_;
  UrlPolicy& policy_;
  const base::Clock& clock_;
  base::Sleeper& sleeper_;
  base::LineWriter& out_;
};

}  // namespace corvane
