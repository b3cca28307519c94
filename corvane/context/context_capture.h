// context_capture.h
//
// MacOSContextCapture: the desktop context capture, the engine's ContextCapture. It describes
// what the user is looking at more deeply than an application name and a URL: the window title
// (through Accessibility in process where it can, else a System Events script), the artifact
// record (ArtifactResolver), a task context, meeting and media state (the player and page
// scripts), the window layout, and the system state the caller passes. It also infers why the
// user arrived at a context (interruption provenance) and labels a finished focus session
// (outcome labels). Snapshots travel to the web service, so their keys, key order and values
// are fixed: see the record builders below.
//
// Best effort and passive: no probe fails a snapshot. A probe that throws keeps its defaults
// (the window layout adds `error`), a script answer that is not a JSON object is no answer, and
// scripts run only through the shared OsascriptRunner (time-out, process-group kill, breaker),
// at most two a snapshot (window title, media). Outside values enter scripts only as
// AppleScript string literals; the page script is a constant and carries no page or user data;
// of a page's answer only the documented keys, each of its documented type, are kept. A
// terminal directory read from a title is only text: nothing opens, lists or stats it.
// base::Interrupted from the runner passes through.
//
// Built by the entry only when the native bridge offers a capability. All references given to
// the constructor must outlive the object.
// Thread safety: called from the monitor loop's thread only; keeps no state besides its
// resolver.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "corvane/context/artifact_resolver.h"
#include "corvane/engine/engine_seams.h"
#include "corvane/probes/native_bridge.h"
#include "corvane/probes/osascript_util.h"
#include "corvane/probes/url_watcher.h"

namespace corvane {

inline constexpr int CONTEXT_VERSION = 1;

inline constexpr std::string_view WINDOW_TITLE_SCRIPT_MARKER = "-- corvane:window-title";
inline constexpr std::string_view MEDIA_PLAYER_SCRIPT_MARKER = "-- corvane:media-player";
inline constexpr std::string_view PAGE_MEDIA_SCRIPT_MARKER = "-- corvane:page-media";

inline constexpr double WINDOW_TITLE_SCRIPT_TIMEOUT_SECONDS = 2.0;
inline constexpr double MEDIA_PLAYER_SCRIPT_TIMEOUT_SECONDS = 2.0;
inline constexpr double PAGE_MEDIA_SCRIPT_TIMEOUT_SECONDS = 3.0;

// The scripts, for the capture and for tests that check what reaches osascript.
// System Events: the title of `process_name`'s main, else focused, else first visible, else
// first window; empty without such a process or on any error.
std::string window_title_script(std::string_view process_name);
// The player of `app_name` ("Spotify" or "Music") reports its state as a JSON object; an empty
// text when it is not running (it is never launched).
std::string media_player_script(std::string_view app_name);
// The page answer of the front tab of `bundle_id`'s browser (Safari, else the chrome-like
// browser it names, else Google Chrome); an empty text on any error.
std::string page_media_script(std::string_view bundle_id);
// The constant page JavaScript that the page script runs.
std::string page_media_javascript();

// The focused (else main) window title of the application `app_name` through Accessibility:
// with `pid`, that process; without, the workspace's frontmost application when it has that
// localized name and is running, else the first running application of that name. Empty
// without the Accessibility capability (or the application registry when no pid is given),
// for an empty name, and on any error. Spawns no process.
std::string ax_window_title(NativeBridge& bridge, std::string_view app_name,
                            std::optional<long long> pid = std::nullopt);

// The clock's current UTC time as "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00".
std::string now_iso(const base::Clock& clock);

class MacOSContextCapture final : public ContextCapture {
 public:
  MacOSContextCapture(NativeBridge& bridge, UrlWatcher& watcher, OsascriptRunner& osascript,
                      const base::Clock& clock);
  MacOSContextCapture(const MacOSContextCapture&) = delete;
  MacOSContextCapture& operator=(const MacOSContextCapture&) = delete;

  // --- ContextCapture ---
  // Empty for an empty name. The frontmost window's process serves only when its localized name
  // is `app_name` (else the title of the next application could be taken for this one's);
  // otherwise the application is looked up by name. Then the System Events script.
  std::string capture_frontmost_window_title(const std::string& app_name) override;
  // Keys: captured_at, context_version, window_title, artifact, task_context, meeting, media,
  // window_topology, system_state (the object given, {} for anything else),
  // interaction_intensity.
  base::json::Value build_context_snapshot(const std::string& bundle_id,
                                           const std::string& app_name, const std::string& url,
                                           const std::string& title,
                                           const base::json::Value& system_state) override;
  // Keys: primary, confidence, reasons. Missing (null or non-object) snapshots count as {};
  // only the last of the events (objects with `event_type`) matters.
  base::json::Value infer_interruption_provenance(
      const base::json::Value& from_context, const base::json::Value& to_context,
      const base::json::Value& recent_system_events) override;
  base::json::Value infer_outcome_labels(double duration_seconds, int url_change_count,
                                         int context_change_count,
                                         const std::vector<std::string>& artifact_ids,
                                         const base::json::Value& final_context,
                                         const base::json::Value& provenance_hints) override;

  // --- the snapshot's records ---
  // available, display_count, total_visible_windows, front_app_window_count, focused_bounds,
  // is_fullscreen_like, and `error` when the reading failed. `app_name` takes no part.
  base::json::Value capture_window_topology(std::string_view app_name = "");
  // is_meeting, provider, kind, title, room_hint, allows_multitasking. `artifact` null gives an
  // empty room_hint.
  base::json::Value capture_meeting_semantics(std::string_view bundle_id, std::string_view app_name,
                                              std::string_view url, std::string_view title,
                                              const base::json::Value* artifact = nullptr);
  // The heuristic record, with the player's or the page's answer merged over it.
  base::json::Value capture_media_state(std::string_view bundle_id, std::string_view app_name,
                                        std::string_view url, std::string_view title);
  std::optional<base::json::Value> capture_native_media_state(std::string_view bundle_id);
  std::optional<base::json::Value> capture_browser_media_state(std::string_view bundle_id);
  base::json::Value task_context(std::string_view bundle_id, std::string_view app_name,
                                 std::string_view url, std::string_view title,
                                 const base::json::Value& artifact);

  const ArtifactResolver& artifacts() const { return artifacts_; }
  std::string now_iso() const { return corvane::now_iso(clock_); }

 private:
  // The records from inputs already repaired and worked out (the domain, the clean title).
  base::json::Value meeting_record(const std::string& app_name, const std::string& domain,
                                   const std::string& clean_title,
                                   const base::json::Value* artifact);
  base::json::Value media_record(std::string_view bundle_id, const std::string& app_name,
                                 const std::string& domain, const std::string& title);
  base::json::Value task_record(const std::string& app_name, const std::string& domain,
                                const std::string& clean_title, const base::json::Value& artifact);

  NativeBridge& bridge_;
  UrlWatcher& watcher_;
  OsascriptRunner& osascript_;
  const base::Clock& clock_;
  ArtifactResolver artifacts_;
};

// The documented keys of a page's answer, each kept only with its documented type, in the
// answer's order; none for anything but an object. `is_media` false when missing.
std::optional<base::json::Value> filter_page_answer(const base::json::Value& answer);

}  // namespace corvane
