// usage_session.h
//
// UsageSession: one uninterrupted period of one frontmost application, as the monitor engine
// keeps it while it is open, and the session logic that needs no engine: the
// context fingerprint, the network location of a URL, the passive check and the ioreg idle
// reading. ContextCapture is the seam the desktop context capture plugs into; this machine has
// none, and then every snapshot is an empty object.
// Thread safety: plain values and pure functions; the engine uses a session from its loop
// thread only. Failure: nothing here throws.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace corvane {

// Provenance results older than the last this many are dropped from a session.
inline constexpr std::size_t MAX_PROVENANCE_HINTS = 10;

struct UsageSession {
  std::string app_name;
  std::string bundle_id;
  std::string url;
  std::string title;
  base::UnixMicros start_time = 0;  // wall clock, for the rows
  // The boot clock (Clock::boot_seconds) at the start: the session's length is measured on it,
  // so a step of the wall clock neither stretches nor cancels the use.
  double start_boot_seconds = 0.0;
  std::optional<base::UnixMicros> end_time;
  double duration_seconds = 0.0;
  int url_change_count = 0;
  int context_change_count = 0;
  std::set<std::string> observed_artifact_ids;  // iteration order is the sorted order stored
  std::optional<base::json::Value> last_context_snapshot;
  std::string last_context_fingerprint;
  std::deque<base::json::Value> provenance_hints;  // oldest first
  std::optional<base::UnixMicros> last_snapshot_recorded_at;
  // The page the last session start or page change stood on. The periodic duties refresh `url`
  // from the browser before the detector reports the change, so a page change takes its old
  // page from here, not from `url`.
  std::string reported_url;
};

// The context capture of the desktop system: window titles, context snapshots, provenance and
// outcome labels. Every call may throw std::exception; the engine decides what a failure means.
class ContextCapture {
 public:
  virtual ~ContextCapture() = default;
  // The frontmost window's title of `app_name`, or an empty text.
  virtual std::string capture_frontmost_window_title(const std::string& app_name) = 0;
  virtual base::json::Value build_context_snapshot(const std::string& bundle_id,
                                                   const std::string& app_name,
                                                   const std::string& url, const std::string& title,
                                                   const base::json::Value& system_state) = 0;
  virtual base::json::Value infer_interruption_provenance(
      const base::json::Value& previous_context, const base::json::Value& new_context,
      const base::json::Value& recent_system_events) = 0;
  virtual base::json::Value infer_outcome_labels(double duration_seconds, int url_change_count,
                                                 int context_change_count,
                                                 const std::vector<std::string>& artifact_ids,
                                                 const base::json::Value& final_context,
                                                 const base::json::Value& provenance_hints) = 0;
};

// The snapshot's artifact id ("artifact" -> "id"), or an empty text.
std::string snapshot_artifact_id(const base::json::Value& snapshot);
// The snapshot's "window_title", or an empty text.
std::string snapshot_window_title(const base::json::Value& snapshot);

// Empty for an empty (or non-object) snapshot; otherwise the thirteen compared values as one
// compact JSON list, so no title text can make two different contexts read alike.
std::string snapshot_fingerprint(const base::json::Value& snapshot);

// The network location exactly as written in `url` (case, user part and port kept); empty for
// an empty URL, one without "//" after its scheme, or one with unbalanced IPv6 brackets.
std::string domain_from_url(std::string_view url);

// Whether long stretches without input are normal in front of this application or page.
bool is_passive_session(const UsageSession& session);

// Seconds of idle in `ioreg -c IOHIDSystem` output: the first line on which "HIDIdleTime" is
// followed by a run of digits, that run in nanoseconds; 0.0 when there is none.
double parse_ioreg_idle_seconds(std::string_view output);

}  // namespace corvane
