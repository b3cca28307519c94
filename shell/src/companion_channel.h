// companion_channel.h
//
// The desktop application's end of the monitor channel: the VellumMessage line the shell writes
// to the monitor's standard input, the reading rules for the monitor's standard output, and
// handle_companion_message, which parses one CompanionMessage line and carries out its effect (a
// change of AppState, a refresh of the status item, a notification or a log record).
// Log target corvane_lib::companion_bridge.
// Thread safety: the functions keep no state of their own; handle_companion_message takes the
// AppState lock only for field work, never while it refreshes the tray or notifies.
// Failure: nothing here throws to its caller for bad input; bad lines are logged and skipped.
// A poisoned AppState lock ends the calling thread by the fatal-error path.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "shell/framework/app.h"
#include "shell/framework/poison_mutex.h"
#include "shell/src/app_state.h"

namespace corvane_lib {

// One VellumMessage line: {"type":...} or {"type":...,"data":...} in compact JSON (the data's
// object members in ascending byte order of their keys, non-ASCII written as it is) and "\n".
// Throws base::json::JsonError for data with no JSON form (NaN, infinities).
std::string vellum_line(std::string_view type, const std::optional<base::json::Value>& data);

// What a message may do to the application; the application's own effects come from the handle,
// tests record them.
class ChannelEffects {
 public:
  virtual ~ChannelEffects() = default;
  virtual fw::PoisonMutex<AppState>& state() = 0;
  // A desktop notification; a failure to show it is swallowed by the implementation.
  virtual void notify(const std::string& title, const std::string& body) = 0;
  virtual void refresh_tray() = 0;
};

// Parses one line of the monitor's standard output (as read, not trimmed) and carries out its
// effect: the managed AppState, update_tray and the framework's notifications. A notification's
// title and body come without control characters (as base::text::drop_control_chars drops
// them from labels), except that the body keeps its line feeds.
void handle_companion_message(const fw::AppHandle& app, const std::string& line);
void handle_companion_message(ChannelEffects& effects, std::string_view line);

// Validates one element of a `rules` array; nullopt when it lacks a member or holds one of
// another JSON type (limit_minutes must be a JSON integer from 0 to 2^32 - 1).
std::optional<RuleStatus> rule_status_from(const nlohmann::json& element);

// Splits the monitor's standard output into lines by the reading rules: at line feeds, one
// carriage return just before a line feed removed, a last line without a line feed kept, lines that
// are empty or only Unicode white space skipped. A line that is not valid UTF-8 is logged at
// error level as "Monitor stdout error: ..." and skipped; the lines after it still count. So is a
// line longer than kMaxMonitorLineBytes (without its line feed): it is never held whole.
inline constexpr std::size_t kMaxMonitorLineBytes = 1024 * 1024;

class MonitorLineSplitter final {
 public:
  using LineHandler = std::function<void(const std::string& line)>;
  explicit MonitorLineSplitter(LineHandler handler) : handler_(std::move(handler)) {}

  void feed(std::string_view bytes);
  // The end of the stream: a last line without its line feed is passed on.
  void finish();

 private:
  void emit(std::string_view line, bool ended_by_lf);
  LineHandler handler_;
  std::string pending_;
  bool skipping_ = false;  // inside a line that was too long, until its line feed
};

// Reads `fd` through an 8 KiB buffer until the end of the stream or a read error (logged at
// error level as "Monitor stdout error: {}" with the system's text), passing each line the
// splitter lets through to `handler`, in order.
void read_monitor_output(int fd, const MonitorLineSplitter::LineHandler& handler);

}  // namespace corvane_lib
