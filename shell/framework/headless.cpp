/*
 * Implements the headless backend, which keeps each UI call as data and, given a state directory,
 * appends it as one JSON line to events.jsonl and mirrors status items into tray.json. Each write
 * goes through follow_directory first, which compares the open journal and the control socket
 * against the files on disk and restores them once the directory is back. start opens
 * control.sock; its per-connection threads parse lines in control and pass them to the core's
 * BackendEvents or to the dialog and fault state kept here. Three mutexes split the state: mu_ for
 * the journal, dialogs and faults, tray_mu_ for status items and tray.json, and dir_mu_ for the
 * socket and directory recovery.
 */
#include "shell/framework/headless.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/url.h"
#include "shell/framework/socket_server.h"
#include "shell/framework/unix_socket.h"

namespace fw {
namespace {

// Longest command line read from a client, 65536 bytes, handed to read_line as its limit.
constexpr std::size_t kMaxControlLine = 1 << 16;
// A client that sends no whole command for this long is disconnected; a command that runs (a
// dialog waiting for its answer) does not count as idle.
constexpr int kControlIdleMs = 60 * 1000;
constexpr std::size_t kMaxControlConnections = 64;

// Function-local statics: each logger is built once, on first use, even when several threads get
// there together.
const base::log::Logger& headless_logger() {
  static const base::log::Logger l("fw::headless");
  return l;
}

// What an unobserved backend logs in place of notifications and status-item titles keeps the
// framework's target.
const base::log::Logger& fw_logger() {
  static const base::log::Logger l("fw");
  return l;
}

using base::json::Value;

// Compact layout keeps each journal entry and the tray text on a single line.
std::string compact_text(const Value& value) {
  return base::json::write(value, base::json::Layout::kCompact, base::json::Escape::kUtf8);
}

// Links of the application's own scheme carry credentials in their query: the journal shows
// every URL in its log form (scheme, host and path).
Value without_queries(const std::vector<std::string>& urls) {
  Value list = Value::array();
  for (const std::string& url : urls) list.push_back(base::url::log_form(url));
  return list;
}

// The text journaled for each title bar style; the return after the switch covers a value outside
// the enum.
const char* title_bar_text(TitleBarStyle style) {
  switch (style) {
    case TitleBarStyle::kVisible:
      return "visible";
    case TitleBarStyle::kTransparent:
      return "transparent";
    case TitleBarStyle::kOverlay:
      return "overlay";
  }
  return "visible";
}

// O_APPEND puts every write at the current end of the file; mode 0600 applies only when the file
// is created. Returns -1 on failure, which callers read as no journal.
int open_journal(const std::filesystem::path& dir) {
  return ::open((dir / "events.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

}  // namespace

// An unset or empty CORVANE_UI_DIR gives a backend without a directory, keeping everything in
// memory.
std::unique_ptr<Backend> make_backend(const Context&) {
  std::optional<std::filesystem::path> dir;
  if (const char* env = std::getenv("CORVANE_UI_DIR"); env != nullptr && *env != '\0') {
    dir = std::filesystem::path(env);
  }
  return std::make_unique<HeadlessUi>(std::move(dir));
}

HeadlessUi::HeadlessUi(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {
  if (!dir_) return;
  // A failed creation is only logged; open_journal then fails too and leaves journal_fd_ at -1.
  try {
    base::create_directories(*dir_, base::kPrivateDirMode);
  } catch (const std::exception& e) {
    headless_logger().error(std::string("UI state directory unusable: ") + e.what());
  }
  journal_fd_ = open_journal(*dir_);
#if defined(CORVANE_TEST_HOOKS)
  try {
    // Each non-empty line of the file becomes a standing fault; when read_file yields nothing, no
    // fault is added.
    if (auto faults = base::read_file(*dir_ / "fail")) {
      std::istringstream lines(*faults);
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) standing_faults_.insert(line);
      }
    }
  } catch (const std::exception& e) {
    headless_logger().error(std::string("cannot read the fault list: ") + e.what());
  }
#endif
}

HeadlessUi::~HeadlessUi() {
  if (journal_fd_ >= 0) ::close(journal_fd_);
  // The control socket stays open: its accept loop is detached and may still serve a client.
}

// Takes mu_ itself because journal() writes through journal_fd_ under mu_. A link count of zero
// means the open file was unlinked.
bool HeadlessUi::journal_lost() {
  std::lock_guard<std::mutex> lock(mu_);
  if (journal_fd_ < 0) return false;  // never opened: nothing to restore
  struct stat st {};
  // Removed with its directory: the descriptor still writes, but to a file nobody can read.
  return ::fstat(journal_fd_, &st) != 0 || st.st_nlink == 0;
}

// Compares the device and inode of whatever now holds the name with those recorded at listen time;
// a missing name and a different file both count as lost.
bool HeadlessUi::control_socket_lost() const {
  if (!socket_identity_) return false;  // never made: nothing to restore
  struct stat st {};
  if (::stat((*dir_ / "control.sock").c_str(), &st) != 0) return true;
  return socket_identity_ != FileIdentity{st.st_dev, st.st_ino};
}

void HeadlessUi::follow_directory() {
  if (!dir_) return;
  // dir_mu_ serializes recoveries, so two writers that both see a loss do not each open a journal
  // or a socket.
  std::lock_guard<std::mutex> lock(dir_mu_);
  const bool journal_gone = journal_lost();
  const bool socket_gone = control_socket_lost();
  if (!journal_gone && !socket_gone) return;
  struct stat st {};
  // No directory (or not a directory now): writes fail quietly until one is back.
  if (::stat(dir_->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::vector<std::string> restored;
  if (journal_gone) {
    // Opened before mu_ is taken, so a concurrent journal write waits only for the swap; the old
    // descriptor, still on the unlinked file, is closed here.
    const int journal_fd = open_journal(*dir_);
    if (journal_fd >= 0) {
      std::lock_guard<std::mutex> journal_lock(mu_);
      if (journal_fd_ >= 0) ::close(journal_fd_);
      journal_fd_ = journal_fd;
      restored.emplace_back("events.jsonl reopened");
    }
  }
  if (socket_gone) {
    // The stop flag handed to the old accept loop as options.stopped is set first; then this copy
    // is shut down and closed, while the loop keeps its own duplicate.
    if (control_fd_ >= 0) {
      // Its file is gone (or another took its name): nobody can reach this socket any more.
      control_stopped_->store(true);
      ::shutdown(control_fd_, SHUT_RDWR);
      ::close(control_fd_);
      control_fd_ = -1;
    }
    // On success listen_for_control records a new socket identity; on failure control_fd_ stays -1
    // and the next write tries again.
    listen_for_control();
    if (control_fd_ >= 0) restored.emplace_back("control.sock listening again");
  }
  // Neither the reopen nor the listen worked: tray.json is not rewritten and nothing is logged.
  if (restored.empty()) return;
  {
    std::lock_guard<std::mutex> tray_lock(tray_mu_);
    // Reset before rewriting, so that if the rewrite fails no stale match makes write_tray skip
    // the next call.
    written_tray_.reset();
    if (tray_text_) {
      store_tray(*tray_text_);
    }
  }
  // At most two restorations exist, so front and back name both, e.g. "events.jsonl reopened,
  // control.sock listening again".
  std::string what = restored.front();
  if (restored.size() > 1) what += ", " + restored.back();
  headless_logger().warning("UI state restored in " + dir_->string() + ": " + what);
}

void HeadlessUi::journal(std::string_view name, const base::json::Value& fields) {
  if (!dir_) return;
  // Called with no lock held, as follow_directory requires; the entry is built outside mu_ and
  // only the write holds it.
  follow_directory();
  base::json::Value entry = base::json::Value::object();
  entry["event"] = std::string(name);
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) entry[it.key()] = it.value();
  }
  entry["t"] = static_cast<std::int64_t>(std::time(nullptr));
  const std::string line = compact_text(entry) + "\n";
  std::lock_guard<std::mutex> lock(mu_);
  // No journal (never opened, or reopening failed): the entry is dropped without a word.
  if (journal_fd_ < 0) return;
  // O_APPEND with one write per entry: a reader never sees two entries interleaved.
  [[maybe_unused]] const ssize_t n = ::write(journal_fd_, line.data(), line.size());
}

void HeadlessUi::write_tray(const Value& tray) {
  if (!dir_) return;
  // Serialized before follow_directory and before tray_mu_, because follow_directory takes
  // tray_mu_ itself when it rewrites.
  std::string text = compact_text(tray);
  follow_directory();
  std::lock_guard<std::mutex> lock(tray_mu_);
  // Kept even when not written, so follow_directory can write the latest text into a directory
  // that came back.
  tray_text_ = text;
  // Unchanged text is not written again: a title set every second to the same value costs no file
  // write.
  if (written_tray_ && *written_tray_ == text) return;
  store_tray(text);
}

void HeadlessUi::store_tray(const std::string& text) {
  try {
    // A view of state, rewritten at every change: the rename keeps it whole for a reader, and
    // nothing is lost if a power cut takes it, so it is not flushed to the disk.
    base::write_file_atomic(*dir_ / "tray.json", text, base::kPrivateFileMode,
                            base::Flush::kWholeOnly);
    // Recorded only after the write succeeded, so write_tray skips only text that tray.json really
    // holds.
    written_tray_ = text;
    if (tray_write_failing_) {
      tray_write_failing_ = false;
      headless_logger().warning("tray.json written again in " + dir_->string());
    }
  } catch (const std::exception& e) {
    // Forgotten on failure so the same text is tried again at the next call instead of being
    // skipped.
    written_tray_.reset();
    // The title is set every second: a directory that refuses writes would fill the log.
    if (!tray_write_failing_) {
      tray_write_failing_ = true;
      headless_logger().error(std::string("cannot write tray.json: ") + e.what() +
                              " (logged once until a write works again)");
    }
  }
}

// A standing fault fails every call of its operation; otherwise the first matching one-shot fault
// is used up and fails this call alone. The throw comes after mu_ is released. Without
// CORVANE_TEST_HOOKS the body is empty and no call fails here.
void HeadlessUi::check_fault([[maybe_unused]] std::string_view operation) {
#if defined(CORVANE_TEST_HOOKS)
  {
    std::lock_guard<std::mutex> lock(mu_);
    // std::less<> lets the set be searched with the string_view without building a string.
    if (standing_faults_.find(operation) == standing_faults_.end()) {
      auto it = std::find(next_faults_.begin(), next_faults_.end(), operation);
      if (it == next_faults_.end()) return;
      next_faults_.erase(it);
    }
  }
  throw Error(std::string(operation) + " failed");
#endif
}

// Repeats queue up: `fail dialog` sent twice fails the next two dialogs, one each.
void HeadlessUi::add_fault(std::string operation) {
  std::lock_guard<std::mutex> lock(mu_);
  next_faults_.push_back(std::move(operation));
}

// With no dialog waiting, the answer is stored, replacing any stored earlier; otherwise the oldest
// slot is filled and dequeued. notify_all runs after the lock is released and wakes every waiter,
// but each checks only its own slot.
void HeadlessUi::set_dialog_answer(bool yes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (open_dialogs_.empty()) {
      dialog_answer_ = yes;
      return;
    }
    *open_dialogs_.front() = yes;
    open_dialogs_.pop_front();
  }
  dialog_answered_.notify_all();
}

std::optional<bool> HeadlessUi::dialog_answer(bool may_wait) {
  std::unique_lock<std::mutex> lock(mu_);
  // A stored answer wins and std::exchange uses it up, so it answers one dialog only.
  if (dialog_answer_) return std::exchange(dialog_answer_, std::nullopt);
  if (!dir_) return false;
  if (!may_wait) return std::nullopt;
  // Shared so set_dialog_answer can fill the slot after dequeuing it; wait releases mu_ while
  // blocked and has no timeout.
  auto slot = std::make_shared<std::optional<bool>>();
  open_dialogs_.push_back(slot);
  dialog_answered_.wait(lock, [&] { return slot->has_value(); });
  return *slot;
}

// Only the first call takes effect; events_ is kept for the listen_for_control calls that follow a
// directory's return.
void HeadlessUi::start(std::weak_ptr<BackendEvents> events) {
  if (!dir_) return;
  std::lock_guard<std::mutex> lock(dir_mu_);
  if (started_) return;
  started_ = true;
  events_ = std::move(events);
  listen_for_control();
}

void HeadlessUi::listen_for_control() {
  // served is the close-on-exec duplicate handed to the accept loop; on any failure both
  // descriptors made so far are closed and control_fd_ is left at -1.
  int served = -1;
  try {
    control_fd_ = unix_socket::listen_at(*dir_ / "control.sock");
    served = ::fcntl(control_fd_, F_DUPFD_CLOEXEC, 0);
    if (served < 0) throw std::system_error(errno, std::generic_category(), "dup");
    struct stat st {};
    // The socket file's device and inode are recorded so control_socket_lost can tell it from a
    // new file of the same name.
    if (::stat((*dir_ / "control.sock").c_str(), &st) != 0) {
      throw std::system_error(errno, std::generic_category(), "stat control.sock");
    }
    socket_identity_ = FileIdentity{st.st_dev, st.st_ino};
  } catch (const std::exception& e) {
    if (served >= 0) ::close(served);
    if (control_fd_ >= 0) ::close(control_fd_);
    control_fd_ = -1;
    // Once in a row: a directory that stays unusable is tried again at every write.
    if (!control_failed_)
      headless_logger().error(std::string("control socket unavailable: ") + e.what());
    // Logged only on the first failure after a success or at start, so repeated tries stay quiet.
    control_failed_ = true;
    return;
  }
  control_failed_ = false;
  // A fresh flag for each socket, so stopping an old accept loop leaves the new one running.
  control_stopped_ = std::make_shared<std::atomic<bool>>(false);
  unix_socket::ServeOptions options;
  options.name = "ui-control";
  options.max_connections = kMaxControlConnections;
  options.stopped = control_stopped_;
  // The accept loop owns a duplicate, so this one can shut the socket down and close it at any
  // time without touching a descriptor another thread may have reused.
  // One thread per connection: a command that waits (a dialog) holds only its own client. A
  // connection may outlive the application: each line first makes sure it is still there, and
  // holding the core keeps this backend, which it owns, alive too.
  unix_socket::serve_connections(served, std::move(options), [this, events = events_](int fd) {
    // The loop ends once read_line yields nothing, with the 65536-byte limit and the 60 s idle
    // time, or once a reply cannot be written.
    while (auto line = unix_socket::read_line(fd, kMaxControlLine, kControlIdleMs)) {
      // A trailing carriage return is dropped so lines ending in CRLF match; blank lines get no
      // reply.
      if (!line->empty() && line->back() == '\r') line->pop_back();
      if (line->empty()) continue;
      std::string reply = "error the application is gone";
      // events is the weak pointer copied at listen time; once the core is gone every command gets
      // the error reply.
      if (std::shared_ptr<BackendEvents> core = events.lock()) reply = control(*core, *line);
      if (!unix_socket::write_all(fd, reply + "\n")) break;
    }
  });
}

// The first word is the command and the rest of the line, leading spaces skipped, its argument. An
// fw::Error thrown while handling becomes an "error" reply; other exceptions are not caught here.
std::string HeadlessUi::control(BackendEvents& events, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  std::string rest;
  std::getline(in >> std::ws, rest);
  try {
    if (cmd == "dialog-answer") {
      // Only exact words: "dialog-answer yes" replies ok, "dialog-answer Yes" is rejected.
      if (rest != "yes" && rest != "no") return "error dialog-answer takes yes or no";
      set_dialog_answer(rest == "yes");
      return "ok";
    }
#if defined(CORVANE_TEST_HOOKS)
    if (cmd == "fail") {
      if (rest.empty()) return "error fail takes an operation";
      add_fault(rest);
      return "ok";
    }
#endif
    if (cmd == "click") {
      events.on_menu_click(rest);
    } else if (cmd == "invoke") {
      std::istringstream words(rest);
      Invocation inv;
      // Three words, then the rest as JSON arguments: `invoke main local open {"path":"a"}` gives
      // window main, origin local, command open. Without JSON, inv.args keeps its default.
      words >> inv.window >> inv.origin >> inv.command;
      std::string json;
      std::getline(words >> std::ws, json);
      // Fewer than three words leave the command empty, rejected before the core is called.
      if (inv.command.empty()) return "error invoke takes a window, an origin and a command";
      if (!json.empty()) {
        auto parsed = base::json::parse(json);
        if (!parsed) return "error arguments are not JSON";
        inv.args = std::move(*parsed);
      }
      const InvokeOutcome out = events.on_invoke(inv);
      // The outcome's value follows "ok " on the same line as compact JSON.
      return out.ok ? "ok " + compact_text(out.value) : "error " + out.error;
    } else if (cmd == "close-window") {
      events.on_window_close(rest);
    } else if (cmd == "deep-link") {
      auto parsed = base::json::parse(rest);
      if (!parsed || !parsed->is_array()) return "error deep-link takes a JSON list";
      std::vector<std::string> urls;
      // Entries that are not strings are skipped: ["a", 1] passes only "a".
      for (const Value& v : *parsed) {
        if (v.is_string()) urls.push_back(v.get<std::string>());
      }
      events.on_deep_links(std::move(urls));
    } else if (cmd == "request-exit") {
      std::optional<int> code;
      if (!rest.empty()) {
        try {
          // std::stoi reads a leading number and ignores what follows, so "3x" gives 3; a status
          // with no leading number, or one outside int range, is rejected.
          code = std::stoi(rest);
        } catch (const std::exception&) {
          return "error request-exit takes a status";
        }
      }
      events.on_exit_request(code);
    } else if (cmd == "request-restart") {
      events.on_restart_request();
    } else {
      return "error unknown command " + cmd;
    }
    return "ok";
  } catch (const Error& e) {
    return std::string("error ") + e.what();
  }
}

// ---- the status item ----
Value HeadlessUi::tray_json(const std::string& id, const Tray& t) {
  // Separators become {"separator":true} with no id or label; every other item keeps its id, label
  // and enabled flag.
  Value menu = Value::array();
  for (const MenuItem& item : t.menu.items) {
    if (item.separator) {
      menu.push_back(Value{{"separator", true}});
    } else {
      Value entry = Value::object();
      entry["id"] = item.id;
      entry["label"] = item.label;
      entry["enabled"] = item.enabled;
      menu.push_back(entry);
    }
  }
  Value out = Value::object();
  out["id"] = id;
  out["visible"] = t.visible;
  out["tooltip"] = t.tooltip;
  // A cleared title is written as JSON null rather than left out.
  out["title"] = t.title ? Value(*t.title) : Value(nullptr);
  Value icon = Value::object();
  icon["w"] = t.icon_width;
  icon["h"] = t.icon_height;
  icon["template"] = t.icon_as_template;
  out["icon"] = icon;
  out["menu"] = menu;
  return out;
}

void HeadlessUi::create_status_item(const StatusItemSpec& spec) {
  // The fault check comes first, so a failed call changes, journals and writes nothing.
  check_fault("status_item");
  Tray tray;
  tray.icon_width = spec.icon.width;
  tray.icon_height = spec.icon.height;
  tray.icon_as_template = spec.icon_as_template;
  tray.tooltip = spec.tooltip;
  tray.menu = spec.menu;
  // The snapshot is taken before the tray is moved into the map; an existing id is replaced.
  Value snapshot = tray_json(spec.id, tray);
  {
    std::lock_guard<std::mutex> lock(tray_mu_);
    trays_[spec.id] = std::move(tray);
  }
  journal("tray", Value{{"call", "create"}, {"value", spec.id}});
  write_tray(snapshot);
}

void HeadlessUi::tray_call(const std::string& id, const char* call, const Value& value,
                           const std::function<void(Tray&)>& change) {
  // The change and the snapshot happen under tray_mu_, but journal and write_tray run after it is
  // released, since follow_directory inside them takes tray_mu_ itself. An unknown id throws
  // before anything is changed or journaled.
  check_fault("status_item");
  Value snapshot;
  {
    std::lock_guard<std::mutex> lock(tray_mu_);
    auto it = trays_.find(id);
    if (it == trays_.end()) throw Error("no status item " + id);
    change(it->second);
    snapshot = tray_json(id, it->second);
  }
  journal("tray", Value{{"call", call}, {"value", value}});
  write_tray(snapshot);
}

void HeadlessUi::set_status_item_visible(const std::string& id, bool visible) {
  tray_call(id, "set_visible", visible, [&](Tray& t) { t.visible = visible; });
}

void HeadlessUi::set_status_item_title(const std::string& id,
                                       const std::optional<std::string>& title) {
  // Logged only without a directory, where nothing else records it; clearing the title is not
  // logged.
  if (!observed() && title) fw_logger().info("status item title: " + *title);
  tray_call(id, "set_title", title ? Value(*title) : Value(nullptr),
            [&](Tray& t) { t.title = title; });
}

void HeadlessUi::set_status_item_tooltip(const std::string& id, const std::string& tooltip) {
  tray_call(id, "set_tooltip", tooltip, [&](Tray& t) { t.tooltip = tooltip; });
}

void HeadlessUi::set_status_item_menu(const std::string& id, const Menu& menu) {
  // The journal gets only the item ids, null for separators; the whole menu goes to tray.json.
  Value ids = Value::array();
  for (const MenuItem& item : menu.items)
    ids.push_back(item.separator ? Value(nullptr) : Value(item.id));
  tray_call(id, "set_menu", ids, [&](Tray& t) { t.menu = menu; });
}

// Nothing of the menu is kept; only a queued or standing fault makes this call fail.
void HeadlessUi::build_menu(const std::vector<MenuItem>&) { check_fault("menu"); }

// ---- windows and the page bridge ----
void HeadlessUi::build_window(const WindowSpec& spec, const std::string& url) {
  check_fault("window");
  Value fields = Value::object();
  fields["label"] = spec.label;
  fields["url"] = url;
  fields["title"] = spec.title;
  fields["width"] = spec.width;
  fields["height"] = spec.height;
  fields["resizable"] = spec.resizable;
  fields["centered"] = spec.centered;
  fields["focused"] = spec.focused;
  fields["title_bar"] = title_bar_text(spec.title_bar);
  fields["title_hidden"] = spec.title_hidden;
  journal("window_built", fields);
}

void HeadlessUi::close_window(const std::string& label) {
  journal("window_closed", Value{{"label", label}});
}

// Only the routing and the allowed and ok flags are journaled, not the arguments or the result.
void HeadlessUi::invoked(const Invocation& inv, const InvokeOutcome& outcome) {
  Value fields = Value::object();
  fields["window"] = inv.window;
  fields["origin"] = inv.origin;
  fields["command"] = inv.command;
  fields["allowed"] = outcome.allowed;
  fields["ok"] = outcome.ok;
  journal("invoke", fields);
}

// ---- notifications, dialogs, the activation policy ----
void HeadlessUi::notify(const std::string& title, const std::string& body) {
  check_fault("notification");
  // After the fault check, so a failed notification is neither logged nor journaled.
  if (!observed()) fw_logger().info("notification: " + title);
  journal("notification", Value{{"title", title}, {"body", body}});
}

std::optional<bool> HeadlessUi::ask(const std::string& title, const std::string& message,
                                    bool may_wait) {
  check_fault("dialog");
  // Journaled before waiting, so an observer sees the dialog open and can then send dialog-answer;
  // a nullopt answer is journaled as null.
  journal("dialog", Value{{"title", title}, {"message", message}});
  const std::optional<bool> answer = dialog_answer(may_wait);
  journal("dialog_answered",
          Value{{"answer", answer ? Value(*answer ? "yes" : "no") : Value(nullptr)}});
  return answer;
}

void HeadlessUi::set_activation_policy(ActivationPolicy policy) {
  journal("activation_policy",
          Value{{"policy", policy == ActivationPolicy::kAccessory ? "accessory" : "regular"}});
}

// ---- milestones ----
void HeadlessUi::ready() { journal("ready", Value{{"pid", static_cast<int>(::getpid())}}); }

void HeadlessUi::exit_requested(std::optional<int> code, bool restart, bool prevented) {
  Value fields = Value::object();
  // A request without a status is journaled with a null code.
  fields["code"] = code ? Value(*code) : Value(nullptr);
  fields["restart"] = restart;
  fields["prevented"] = prevented;
  journal("exit_requested", fields);
}

void HeadlessUi::exiting(int code) { journal("exit", Value{{"code", code}}); }

void HeadlessUi::restarting() { journal("restart", Value::object()); }

void HeadlessUi::menu_event(const std::string& id) { journal("menu_event", Value{{"id", id}}); }

void HeadlessUi::deep_links(const std::vector<std::string>& urls) {
  journal("deep_link", Value{{"urls", without_queries(urls)}});
}

// Arguments go through the same log form as deep links before being journaled.
void HeadlessUi::second_instance(const std::vector<std::string>& args, const std::string& cwd) {
  journal("second_instance", Value{{"args", without_queries(args)}, {"cwd", cwd}});
}

}  // namespace fw
