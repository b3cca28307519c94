// usage_session.h
//
// UsageSession: one uninterrupted period of one frontmost application, as the monitor engine
// keeps it while it is open, and the session logic that needs no engine: the
// context fingerprint, the network location of a URL, the passive check and the ioreg idle
// reading.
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
  // The title written with that start or change (its row's window_title).
  std::string reported_title;
  // The pages left by the page changes so far, oldest first, each as its start or change put it
  // in front and with its time in front on the boot clock: the usage rules count a url or title
  // pattern only for the time of its page. The present page is `url` and `title`.
  struct Page {
    std::string url;
    std::string title;
    double seconds = 0.0;
  };
  std::vector<Page> earlier_pages;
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
