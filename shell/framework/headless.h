// headless.h
//
// HeadlessUi: the backend this machine runs (CORVANE_UI_BACKEND=headless). It keeps the status
// items, menus, windows, notifications and dialogs as data. With a state directory (created 0700;
// make_backend takes CORVANE_UI_DIR) it makes them observable: tray.json is rewritten atomically
// after every status-item call (and not flushed to the disk: it is a view), events.jsonl is an
// append-only journal of the calls and milestones (one compact JSON object a line, "event" first
// and "t", Unix seconds, last), and control.sock takes one command a line and answers each after
// it ran (at most 64 clients at once, each on a thread of its own; one that sends no whole line
// for 60 s is disconnected): click, invoke, close-window, deep-link, request-exit and
// request-restart go to the core's BackendEvents; dialog-answer and fail stay here. Builds with
// CORVANE_TEST_HOOKS only (tests make the application meet a failing desktop with them; what
// users run has neither): a file `fail` in the directory, one operation a line, is read at
// construction and fails those operations always; `fail <operation>` on the socket fails the
// next one; the operations are status_item, menu, window, notification and dialog, and a failed
// one throws fw::Error("<operation> failed").
// A dialog takes the answer given to it beforehand (`dialog-answer`, kept until a dialog takes
// it; a later one replaces it), or else waits for the next answer, as a real dialog waits for a
// click; open dialogs take answers oldest first. Without a directory everything stays in memory,
// dialogs answer No at once, and notifications and status-item titles are logged instead.
// The directory may be removed and made again while the application runs (it often lives where
// cleaners empty it): before each write the backend checks that the journal it writes is still
// linked and that control.sock is still the socket it made; once the directory is there again,
// it reopens events.jsonl, listens on a new control.sock (the old socket stops serving), writes
// tray.json again and logs it once. While no directory is there, writes fail quietly.
// Only tests and the factory include this header; the application sees fw::Backend alone.
// Thread safety: every member is safe from any thread. Failure: writes to the state directory
// that fail are ignored (the application must not die because an observer's directory went away);
// a failing tray.json write is logged once, and once more when a write works again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "shell/framework/backend.h"

namespace fw {

class HeadlessUi final : public Backend {
 public:
  explicit HeadlessUi(std::optional<std::filesystem::path> dir);
  ~HeadlessUi() override;

  void start(std::weak_ptr<BackendEvents> events) override;

  void create_status_item(const StatusItemSpec& spec) override;
  void set_status_item_visible(const std::string& id, bool visible) override;
  void set_status_item_title(const std::string& id,
                             const std::optional<std::string>& title) override;
  void set_status_item_tooltip(const std::string& id, const std::string& tooltip) override;
  void set_status_item_menu(const std::string& id, const Menu& menu) override;
  void build_menu(const std::vector<MenuItem>& items) override;

  void build_window(const WindowSpec& spec, const std::string& url) override;
  void close_window(const std::string& label) override;
  void invoked(const Invocation& invocation, const InvokeOutcome& outcome) override;

  void notify(const std::string& title, const std::string& body) override;
  std::optional<bool> ask(const std::string& title, const std::string& message,
                          bool may_wait) override;
  void set_activation_policy(ActivationPolicy policy) override;

  void ready() override;
  void exit_requested(std::optional<int> code, bool restart, bool prevented) override;
  void exiting(int code) override;
  void restarting() override;
  void menu_event(const std::string& id) override;
  void deep_links(const std::vector<std::string>& urls) override;
  void second_instance(const std::vector<std::string>& args, const std::string& cwd) override;

 private:
  // What tray.json shows of a status item.
  struct Tray {
    unsigned icon_width = 0;
    unsigned icon_height = 0;
    bool icon_as_template = false;
    std::string tooltip;
    Menu menu;
    bool visible = false;
    std::optional<std::string> title;
  };

  bool observed() const { return dir_.has_value(); }
  // Appends {"event":name, fields..., "t":now}; `fields` is an object (or null).
  void journal(std::string_view name, const base::json::Value& fields = nullptr);
  static base::json::Value tray_json(const std::string& id, const Tray& tray);
  void write_tray(const base::json::Value& tray);
  // Writes tray.json; a failure is logged once, until a write works again (which is logged too).
  // The caller holds tray_mu_.
  void store_tray(const std::string& text);
  void tray_call(const std::string& id, const char* call, const base::json::Value& value,
                 const std::function<void(Tray&)>& change);

  // Throws fw::Error when `operation` is to fail now (a standing fault, or a one-shot one,
  // which is used up).
  void check_fault(std::string_view operation);
  void add_fault(std::string operation);

  // Answers the oldest dialog that waits, or else keeps the answer for the next dialog.
  void set_dialog_answer(bool yes);
  // The answer for a dialog that just opened: the one given beforehand; No without a directory;
  // otherwise, with `may_wait`, the next one given (blocking), and without it nullopt.
  std::optional<bool> dialog_answer(bool may_wait);

  // One line of control.sock and its answer.
  std::string control(BackendEvents& events, const std::string& line);

  // Listens on control.sock in the directory and serves it; the caller holds dir_mu_.
  void listen_for_control();
  // Follows a state directory that was made again (see the header comment); call it holding
  // none of mu_, tray_mu_ and dir_mu_.
  void follow_directory();
  // Whether events.jsonl and control.sock are the ones this backend made; the caller holds
  // dir_mu_.
  bool journal_lost();
  bool control_socket_lost() const;

  std::optional<std::filesystem::path> dir_;
  std::mutex mu_;
  std::set<std::string, std::less<>> standing_faults_;  // guarded by mu_
  std::vector<std::string> next_faults_;                // guarded by mu_
  std::optional<bool> dialog_answer_;                   // guarded by mu_
  // Dialogs waiting for an answer, oldest first; each slot is filled once.
  std::deque<std::shared_ptr<std::optional<bool>>> open_dialogs_;  // guarded by mu_
  std::condition_variable dialog_answered_;
  int journal_fd_ = -1;  // writes guarded by mu_
  std::mutex tray_mu_;
  std::map<std::string, Tray> trays_;        // guarded by tray_mu_
  std::optional<std::string> written_tray_;  // tray.json as last written; guarded by tray_mu_
  std::optional<std::string> tray_text_;     // tray.json as last asked for; guarded by tray_mu_
  bool tray_write_failing_ = false;          // the last write failed; guarded by tray_mu_

  // A file by device and inode.
  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  std::mutex dir_mu_;
  std::weak_ptr<BackendEvents> events_;          // set by start(); guarded by dir_mu_
  bool started_ = false;                         // guarded by dir_mu_
  std::optional<FileIdentity> socket_identity_;  // control.sock as made; guarded by dir_mu_
  bool control_failed_ = false;  // the last try to listen failed; guarded by dir_mu_
  // The listening control socket (its accept loop serves a duplicate of it) and the flag that
  // stops that loop; guarded by dir_mu_.
  int control_fd_ = -1;
  std::shared_ptr<std::atomic<bool>> control_stopped_;
};

}  // namespace fw
