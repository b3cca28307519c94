// engine_seams.h
//
// The seams between the session engine (CorvaneMonitor) and the parts that plug into it: the
// usage-rule checks the engine triggers (SessionRules), what those checks read of the engine
// (RulesHost), and the messages sent to the desktop application over the JSON-lines channel
// (EngineChannel), the desktop context capture (ContextCapture) and the workspace observer that
// wakes the loop (SystemObserver). Real implementations: UsageRules (usage_rules.h),
// CorvaneMonitor itself (RulesHost), IPCHandler (ipc_handler.h), and the desktop context layer
// (corvane/context/), which the entry builds only when the native bridge offers a capability;
// this machine has none, and then every snapshot is an empty object. Tests plug in fakes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "corvane/engine/usage_session.h"
#include "corvane/probes/url_watcher.h"

namespace corvane {

class LocalActivityDB;

// The usage-rule checks the engine triggers, on the loop's thread. May throw (store errors).
// reload_rules() is also called from the channel's reader thread.
class SessionRules {
 public:
  virtual ~SessionRules() = default;
  // A session has just started and its session_start row is written.
  virtual void check_rule_at_session_start(const UsageSession& session) = 0;
  // The countdown of a rule, if one is shown, no longer applies (`update_rule_timer` with none).
  virtual void clear_rule_timer() = 0;
  // The periodic limit duty. For a browser it stores the freshly read url and title in the
  // session.
  virtual void check_current_session_limits(UsageSession* session) = 0;
  // A page change in an open session (no row is written on this path).
  virtual void check_page_change(const UsageSession& session, const std::string& url,
                                 const std::string& title) = 0;
  // The loop started at `now`: the usage windows' reference when the store holds none yet.
  virtual void on_loop_start(base::UnixMicros now) = 0;
  virtual void reload_rules() = 0;
  virtual void broadcast_rules_status() = 0;
  // The boot-clock time (base::Clock::boot_seconds) at which, as the last check found it, the
  // open session's rule reaches its next point (its warning, then its limit) if the session
  // stays on what that rule matched; none when no point lies ahead. The engine runs its limit
  // duty once that time has come, ahead of the duty's period. Rules that never tell leave the
  // period alone.
  virtual std::optional<double> next_limit_check_boot_seconds() const { return std::nullopt; }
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

// The workspace observer, started when the loop starts and stopped in its stop work, on the
// loop's thread. While it runs it calls the engine's on_app_activation() from a thread of its
// own; once stop() returned it calls it no more. Neither call throws.
class SystemObserver {
 public:
  virtual ~SystemObserver() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// What the rule checks read of the engine, on the loop's thread.
class RulesHost {
 public:
  virtual ~RulesHost() = default;
  // The store in use now (it changes on an identity change).
  virtual std::shared_ptr<LocalActivityDB> rules_store() = 0;
  // The open session, or null.
  virtual const UsageSession* open_session() = 0;
  virtual FrontmostApp frontmost_app() = 0;
  // The page now shown by `bundle_id` (url and title), with the fallbacks when it cannot tell.
  virtual std::pair<std::string, std::string> app_context(const std::string& bundle_id,
                                                          const std::string& app_name,
                                                          const std::string& fallback_url,
                                                          const std::string& fallback_title) = 0;
};

// The messages the engine sends to the desktop application, when it runs with a channel.
// Builders never throw: a message that cannot be written is logged and dropped.
// Numbers given as base::json::Value go out as they are (an integer stays an integer); the
// `double` minutes are rounded to one decimal by the builder.
class EngineChannel {
 public:
  virtual ~EngineChannel() = default;
  virtual void send_status(bool is_monitoring) = 0;
  virtual void send_app_switch(const std::string& from_app, const std::string& to_app,
                               const std::string& url) = 0;
  virtual void send_config_warning(const std::string& message) = 0;
  // The values as the service sent them (or their defaults).
  virtual void send_moment(const base::json::Value& id, const base::json::Value& moment_type,
                           const base::json::Value& title, const base::json::Value& message,
                           const base::json::Value& priority) = 0;
  // `rules`: a list of RuleStatus objects (possibly empty).
  virtual void send_rules_status(const base::json::Value& rules) = 0;
  // `remaining_minutes` a float is rounded to one decimal; the clearing message passes the
  // integers 0 and 0.
  virtual void send_rule_timer(const std::string& rule, const base::json::Value& remaining_minutes,
                               const base::json::Value& limit_minutes, bool active) = 0;
  virtual void send_limit_warning(const std::string& rule, double usage_minutes,
                                  const base::json::Value& limit_minutes,
                                  double remaining_minutes) = 0;
  virtual void send_limit_exceeded(const std::string& rule, double usage_minutes,
                                   const base::json::Value& limit_minutes) = 0;
};

}  // namespace corvane
