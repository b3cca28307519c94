// usage_rules.h
//
// UsageRules: the user's usage rules as the session engine applies them. It builds UsageRule
// values from the store's cached rules list, matches the focus session against them (the first
// enabled rule whose lower-cased patterns occur in the url, else the title, else the bundle id),
// adds up the use in the rule's window of hours (the ended sessions of the store's record plus
// the open session, each only for its part inside the window), and drives what follows from that:
// the countdown in the menu-bar title
// (`rule_timer`) from half the limit on, at most once a minute; one warning at 85 percent (a
// limit_warning row and message); and on an exceeded limit a limit_exceeded row (on two of the
// three paths), the limit_exceeded message, a redirect of the browser tab (or `open` with the
// URL) and a notification. It also reports every rule's state (`rules_status`). Messages go out
// only with a channel; rows are written with or without one. Each check of the open session
// also tells the engine when its rule reaches the warning point or the limit
// (next_limit_check_boot_seconds), so a short limit warns, and blocks, between the engine's
// periodic checks.
//
// Windows are consecutive blocks of window_hours counted from a reference kept in the store
// (LocalActivityDB::usage_window_reference): set at the first loop start on that store (or at
// its first use, for a store that comes later or a reading before the loop) and never moved. So
// a pause, a relaunch, a crash or a reboot keeps the time already used, and the rules status,
// the countdown, the warning and the limit all read the same window. Why the store and not
// local midnight: it keeps blocks of any number of hours exact (6, 36 or 1.5 as well as 24), and
// no change of time zone or summer time can shorten, lengthen or repeat a window, where blocks
// from a local midnight shift by the hour the clocks change; and the reference sits beside the
// rows it counts, so a new store (another identity) starts its own windows with its own rows.
// When the store cannot give it, windows count from the loop's start, as a last resort.
// A window ends now: a stored session dated later (a clock that ran ahead and was set back) is
// no use yet. A session, stored or open, that began before the window's start counts only
// from that start on: its pages are placed on the wall clock from its start and their offsets.
// A url or title pattern counts the time its page was in front: from the session's start or a
// page change to the next change or the session's end (the open session keeps its pages; a
// stored one has them in the record, LocalActivityDB::ended_sessions_between). A bundle-id
// pattern, or a stored session's application name matching as a title, counts the whole
// session. A stored session counts as it would have counted as the open session. No activity
// row is read: a page report can name itself anything, the record only the monitor writes.
// All rules' patterns, lower-cased, sit in one automaton built with the list (PatternSet), and
// each distinct text of the window is lower-cased and matched once for every rule.
// One read serves every rule of a rules status: the sessions from the earliest of the rules'
// window starts up to now are read once, and each rule takes its own window's part in memory.
//
// Rule values of the wrong type fall back to what a user would expect (a limit that is not a
// number is 30 minutes, a pattern list that is not a list has no patterns, an enabled flag
// follows JSON truthiness). A redirect page that is not an absolute http(s) URL, or that holds a
// control character, is replaced by DEFAULT_REDIRECT_URL with a warning: a page set by the
// service must never make `open` start an application, a file or an option, nor a tab run
// script, and a line break must not reach the opener or the script. A rule whose window is 0 hours
// or less never matches and reports no use; a window that is not a number of hours between a
// minute and a year (MIN_WINDOW_HOURS, MAX_WINDOW_HOURS), or not finite, is the default 24 hours,
// with a warning.
//
// Scripts and tools run as plain children in a session of their own through the process runner
// (not the guarded AppleScript runner): `open` (2 s), the tab redirect (5 s) and the
// notification (2 s). Each AppleScript carries a marker comment (the *_SCRIPT_MARKER constants).
//
// Thread safety: reload_rules() (and `load_rules`) may run on the channel's reader thread; the
// rule list is replaced whole under `mu_`, which also guards the warning memory, so a check sees
// either list, never a mix. Everything else runs on the loop's thread.
// Failure: store errors of the rows and of the rules load are raised to the caller. A failed
// usage query is logged and counts the rows read before it; so is a store that cannot give the
// windows' reference (the loop's start stands in). A redirect whose `open` fails is
// logged at ERROR and never raised (the check counts as done, so a failing tool cannot make
// every pass write the row again); notification errors are ignored. base::Interrupted from the
// runner passes through.
// Logger: "corvane.monitor".
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/stop.h"
#include "base/time.h"
#include "corvane/constants.h"
#include "corvane/engine/engine_seams.h"
#include "corvane/engine/pattern_set.h"
#include "corvane/engine/usage_session.h"
#include "corvane/store/local_db.h"

namespace corvane {

inline constexpr std::string_view REDIRECT_TAB_SCRIPT_MARKER = "-- corvane:redirect-tab";
inline constexpr std::string_view LIMIT_NOTIFICATION_SCRIPT_MARKER =
    "-- corvane:limit-notification";

inline constexpr double OPEN_TIMEOUT_SECONDS = 2.0;
inline constexpr double REDIRECT_TAB_TIMEOUT_SECONDS = 5.0;
inline constexpr double LIMIT_NOTIFICATION_TIMEOUT_SECONDS = 2.0;
// A window above 0 hours must hold between a minute and a year; others take the default.
inline constexpr double MIN_WINDOW_HOURS = 1.0 / 60.0;
inline constexpr double MAX_WINDOW_HOURS = 8760.0;
inline constexpr double DEFAULT_WINDOW_HOURS = 24.0;
// The least time between two countdown messages of the same rule.
inline constexpr double RULE_TIMER_RESEND_SECONDS = 60.0;

inline constexpr std::array<std::string_view, 4> LIMIT_NOTIFICATION_MESSAGES = {
    "Ah ah ah! You didn't say the magic word!",
    "Time limit exceeded. Access denied.",
    "You've spent enough time here. Time for a break!",
    "Digital wellness activated. Redirecting...",
};

struct UsageRule {
  std::string name;
  std::vector<std::string> patterns;
  // A JSON number as the service sent it (30 and 30.0 stay apart in what is echoed).
  base::json::Value time_limit_minutes = 30;
  double window_hours = DEFAULT_WINDOW_HOURS;
  std::string redirect_url{constants::DEFAULT_REDIRECT_URL};
  bool is_enabled = true;

  double limit_minutes() const { return time_limit_minutes.get<double>(); }
  double limit_seconds() const { return limit_minutes() * 60.0; }
  // time_limit_minutes x 60 as a JSON number: an integer for an integer limit, null where the
  // product is not finite (a limit of -1e308 minutes), since no JSON writer takes infinity.
  base::json::Value limit_seconds_value() const;
  // False for a window of 0 hours or less: such a rule never matches.
  bool has_window() const { return window_hours > 0.0; }
};

// Builds the rules from the cached rules list, in its order, with the fallbacks above. Elements
// that are not objects are skipped; a value that is not a list gives no rules. With
// `warn` the skipped elements, replaced redirect pages and rules without a window are logged.
std::vector<UsageRule> rules_from_json(const base::json::Value& rules_json, bool warn = true);

// Whether `url` is an absolute http:// or https:// URL with a host part and no control
// character (C0, DEL, C1).
bool is_http_url(std::string_view url);

// One element of the `rules` list of `rules_status`.
struct RuleStatus {
  std::string name;
  base::json::Value limit_minutes;  // the rule's time_limit_minutes, unchanged
  double used_minutes = 0.0;        // rounded to one decimal
  double remaining_minutes = 0.0;   // not below 0, rounded to one decimal
  bool exceeded = false;

  // Keys name, limit_minutes, used_minutes, remaining_minutes, exceeded.
  base::json::Value to_json() const;
};

// The short label of the countdown in the menu-bar title (at most four characters), made from
// the name without its control characters.
std::string short_rule_name(std::string_view name);

// The first of `count` (> 0) choices.
using RandomChoice = std::function<std::size_t(std::size_t count)>;

struct UsageRulesDeps {
  const base::Clock& clock;
  base::ProcessRunner& processes;
  RulesHost& host;
  EngineChannel* channel = nullptr;       // none outside IPC mode
  RandomChoice choose = {};               // empty: a std::mt19937 seeded from std::random_device
  const base::StopToken* stop = nullptr;  // interrupts the children
};

class UsageRules final : public SessionRules {
 public:
  // Loads the rules from the host's store. The references in `deps` must outlive the object.
  explicit UsageRules(UsageRulesDeps deps);
  UsageRules(const UsageRules&) = delete;
  UsageRules& operator=(const UsageRules&) = delete;

  // --- SessionRules ---
  void check_rule_at_session_start(const UsageSession& session) override;
  // Also forgets when the next check falls due: the session it was planned for has ended.
  void clear_rule_timer() override;
  void check_current_session_limits(UsageSession* session) override;
  void check_page_change(const UsageSession& session, const std::string& url,
                         const std::string& title) override;
  // Remembers the loop's start and settles the store's window reference (the start, when the
  // store has none yet). A store error is logged, never raised.
  void on_loop_start(base::UnixMicros now) override;
  void reload_rules() override { load_rules(); }
  void broadcast_rules_status() override;
  // Set by each check of the open session (at its start, at a page change, the periodic one)
  // that finds its rule within the limit: when the session's use reaches the rule's warning
  // point (LIMIT_WARNING_THRESHOLD of the limit) while that warning has not fired (now, when
  // the use is past it already), else its limit. Use grows by a second a second while the
  // session stays on the matched page or application, so the time is never late; if the
  // session left it, the early check finds that.
  std::optional<double> next_limit_check_boot_seconds() const override { return next_check_due_; }

  // --- the operations ---
  // Rebuilds the list from the cached rules (none cached: no rules), forgets the warnings of
  // names no longer present, logs "Loaded {count} rules". A list the same as the one in force
  // keeps the list and its automaton (the same objects), and with them the window's kept sums:
  // only a changed list is built anew.
  void load_rules();
  // False for an empty text; else whether any lower-cased pattern occurs in the lower-cased text.
  static bool check_url_against_patterns(std::string_view url,
                                         const std::vector<std::string>& patterns);
  static bool check_title_against_patterns(std::string_view title,
                                           const std::vector<std::string>& patterns);
  static bool check_bundle_against_patterns(std::string_view bundle_id,
                                            const std::vector<std::string>& patterns);
  // The first enabled rule (with a window) whose patterns match the url, else the title, else
  // the bundle identifier.
  std::optional<UsageRule> get_matching_rule(const std::string& bundle_id,
                                             const std::string& url = "",
                                             const std::string& title = "") const;
  // The start of the current block of `hours` counted from the window reference (now when
  // there is none); none for 0 hours or less.
  std::optional<base::UnixMicros> get_current_window_start(double hours);
  // Seconds used in the rule's current window (0 for a rule without a window).
  double get_usage_in_window(const UsageRule& rule);
  // The same for every rule of `rules`, in order, from one read of the store.
  std::vector<double> get_usage_in_windows(const std::vector<UsageRule>& rules);
  bool is_limit_exceeded(const UsageRule& rule);
  // True when it fired the warning.
  bool check_limit_warning(const UsageRule& rule, double usage_seconds);
  // Sends or clears the countdown (only with a channel); `rule` null clears.
  void update_rule_timer(const UsageRule* rule, double usage_seconds = 0.0);
  RuleStatus rule_status(const UsageRule& rule);
  void redirect_browser(const std::string& url);
  bool redirect_current_tab(const std::string& bundle_id, const std::string& url);
  void send_limit_notification();

  // --- state ---
  // The list in force (never null).
  std::shared_ptr<const std::vector<UsageRule>> rules() const;
  // The list in force with the automaton of its patterns, taken together.
  struct RuleSnapshot {
    std::shared_ptr<const std::vector<UsageRule>> rules;
    std::shared_ptr<const PatternSet> patterns;
  };
  RuleSnapshot snapshot() const;
  // The windows' reference: the store's (read once per store), else the loop's start, else none.
  std::optional<base::UnixMicros> window_reference_time();
  const std::string& active_rule_name() const { return active_rule_name_; }
  base::UnixMicros last_rule_timer_update() const { return last_rule_timer_update_; }
  // Rule name to the usage (seconds) at which its warning fired.
  std::map<std::string, double> warned_rules() const;

 private:
  base::UnixMicros now() const { return deps_.clock.now_utc(); }
  void write_limit_exceeded_row(const std::string& app_name, base::json::Value metadata);
  static RuleStatus status_from_usage(const UsageRule& rule, double usage_seconds);
  // The place in the list of the first enabled rule (with a window) that matches.
  static std::optional<std::size_t> matching_rule_index(const RuleSnapshot& snap,
                                                        const std::string& bundle_id,
                                                        const std::string& url,
                                                        const std::string& title);
  // Every rule's use in its window, from one read of the store.
  std::vector<double> usage_in_windows(const RuleSnapshot& snap);
  // Plans next_check_due_ for the open session's rule at `usage` seconds (none: no rule).
  void plan_next_check(const UsageRule* rule, double usage_seconds);
  // The store's reference, set to `if_unset` when it has none; else the loop's start.
  std::optional<base::UnixMicros> reference_time_or(base::UnixMicros if_unset);
  base::RunResult run_tool(std::vector<std::string> argv, double timeout_seconds);

  UsageRulesDeps deps_;
  std::mt19937 random_;

  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<UsageRule>> rules_;  // guarded by mu_
  std::shared_ptr<const PatternSet> patterns_;           // guarded by mu_; rules_'s automaton
  std::map<std::string, double> warned_rules_;           // guarded by mu_
  // Guarded by mu_; what the list in force was built from (none before the first load).
  std::optional<base::json::Value> last_rules_json_;

  // Loop thread only.
  std::optional<base::UnixMicros> loop_start_time_;
  std::optional<base::UnixMicros> store_reference_time_;  // read from reference_store_
  std::weak_ptr<LocalActivityDB> reference_store_;
  std::string active_rule_name_;
  base::UnixMicros last_rule_timer_update_ = 0;
  std::optional<double> next_check_due_;
  // The stored sessions' sums per rule of the last read, for as long as the store's mark of
  // the window's sessions, the rule list and the windows stay as they were (and none of them
  // reached past the present).
  struct StoredUse {
    std::weak_ptr<LocalActivityDB> store;
    std::shared_ptr<const PatternSet> patterns;
    std::vector<std::optional<base::UnixMicros>> starts;
    UsageRowsMark mark;
    std::vector<double> totals;
  };
  std::optional<StoredUse> stored_use_;
};

}  // namespace corvane
