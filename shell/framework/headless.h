// headless.h
//
// HeadlessUi: the backend that keeps the status item, menus, windows, notifications and dialogs
// as data. With a state directory (CORVANE_UI_DIR, created 0700) it makes them observable:
// tray.json is rewritten atomically after every tray call that changed it (and not flushed to the
// disk: it is a view), events.jsonl is an append-only journal (one compact JSON object a line,
// "event" first and "t", Unix seconds, last), and control.sock takes one command a line and
// answers each after it ran (at most 64 clients at once, each on a thread of its own; one that
// sends no whole line for 60 s is disconnected). A file `fail` in the
// directory, one operation a line, is read once at start and fails those operations always;
// `fail <operation>` on the socket fails the next one. A dialog takes the answer given to it
// beforehand (`dialog-answer`, kept until a dialog takes it; a later one replaces it), or else
// waits for the next answer, as a real dialog waits for a click; open dialogs take answers
// oldest first. Without a directory everything stays in memory and dialogs answer No at once.
// Thread safety: every member is safe from any thread. Failure: writes to the state directory
// that fail are ignored (the application must not die because an observer's directory went away).
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace fw {

class HeadlessUi final {
 public:
  explicit HeadlessUi(std::optional<std::filesystem::path> dir);
  ~HeadlessUi();
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  bool observed() const { return dir_.has_value(); }

  // Appends {"event":name, fields..., "t":now}; `fields` is an object (or null).
  void journal(std::string_view name, const base::json::Value& fields = nullptr);
  void write_tray(const base::json::Value& tray);

  // True when `operation` is to fail now (a standing fault, or a one-shot one, which is used up).
  bool consume_fault(std::string_view operation);
  void add_fault(std::string operation);

  // Answers the oldest dialog that waits, or else keeps the answer for the next dialog.
  void set_dialog_answer(bool yes);
  // The answer for a dialog that just opened: the one given beforehand; No without a directory;
  // otherwise, with `may_wait`, the next one given (blocking), and without it nullopt.
  std::optional<bool> dialog_answer(bool may_wait);

  // Serves control.sock: each line goes to `handler`, whose result is written back with "\n".
  // Connections from other users are closed unanswered. No-op without a directory.
  using ControlHandler = std::function<std::string(const std::string& line)>;
  void serve_control(ControlHandler handler);

 private:
  std::optional<std::filesystem::path> dir_;
  std::mutex mu_;
  std::set<std::string, std::less<>> standing_faults_;  // guarded by mu_
  std::vector<std::string> next_faults_;                // guarded by mu_
  std::optional<bool> dialog_answer_;                   // guarded by mu_
  // Dialogs waiting for an answer, oldest first; each slot is filled once.
  std::deque<std::shared_ptr<std::optional<bool>>> open_dialogs_;  // guarded by mu_
  std::condition_variable dialog_answered_;
  int journal_fd_ = -1;                                 // writes guarded by mu_
  std::mutex tray_mu_;
  std::optional<std::string> written_tray_;  // tray.json as last written; guarded by tray_mu_
  int control_fd_ = -1;
};

}  // namespace fw
