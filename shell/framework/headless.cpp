#include "shell/framework/headless.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/thread.h"
#include "shell/framework/socket_server.h"
#include "shell/framework/unix_socket.h"

namespace fw {
namespace {

constexpr std::size_t kMaxControlLine = 1 << 16;
// A client that sends no whole command for this long is disconnected; a command that runs (a
// dialog waiting for its answer) does not count as idle.
constexpr int kControlIdleMs = 60 * 1000;
constexpr std::size_t kMaxControlConnections = 64;

const base::log::Logger& logger() {
  static const base::log::Logger l("fw::headless");
  return l;
}

std::string compact(const base::json::Value& value) {
  return base::json::write(value, base::json::Layout::kCompact, base::json::Escape::kUtf8);
}

}  // namespace

HeadlessUi::HeadlessUi(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {
  if (!dir_) return;
  try {
    base::create_directories(*dir_, base::kPrivateDirMode);
  } catch (const std::exception& e) {
    logger().error(std::string("UI state directory unusable: ") + e.what());
  }
  journal_fd_ =
      ::open((*dir_ / "events.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  try {
    if (auto faults = base::read_file(*dir_ / "fail")) {
      std::istringstream lines(*faults);
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) standing_faults_.insert(line);
      }
    }
  } catch (const std::exception& e) {
    logger().error(std::string("cannot read the fault list: ") + e.what());
  }
}

HeadlessUi::~HeadlessUi() {
  if (journal_fd_ >= 0) ::close(journal_fd_);
  // control_fd_ stays open: its serving thread is detached and may still use it.
}

void HeadlessUi::journal(std::string_view name, const base::json::Value& fields) {
  if (!dir_) return;
  base::json::Value entry = base::json::Value::object();
  entry["event"] = std::string(name);
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) entry[it.key()] = it.value();
  }
  entry["t"] = static_cast<std::int64_t>(std::time(nullptr));
  const std::string line = compact(entry) + "\n";
  std::lock_guard<std::mutex> lock(mu_);
  if (journal_fd_ < 0) return;
  // O_APPEND with one write per entry: a reader never sees two entries interleaved.
  [[maybe_unused]] const ssize_t n = ::write(journal_fd_, line.data(), line.size());
}

void HeadlessUi::write_tray(const base::json::Value& tray) {
  if (!dir_) return;
  std::string text = compact(tray);
  std::lock_guard<std::mutex> lock(tray_mu_);
  if (written_tray_ && *written_tray_ == text) return;
  try {
    // A view of state, rewritten at every change: the rename keeps it whole for a reader, and
    // nothing is lost if a power cut takes it, so it is not flushed to the disk.
    base::write_file_atomic(*dir_ / "tray.json", text, base::kPrivateFileMode,
                            base::Flush::kWholeOnly);
    written_tray_ = std::move(text);
  } catch (const std::exception& e) {
    written_tray_.reset();
    logger().error(std::string("cannot write tray.json: ") + e.what());
  }
}

bool HeadlessUi::consume_fault(std::string_view operation) {
  std::lock_guard<std::mutex> lock(mu_);
  if (standing_faults_.find(operation) != standing_faults_.end()) return true;
  auto it = std::find(next_faults_.begin(), next_faults_.end(), operation);
  if (it == next_faults_.end()) return false;
  next_faults_.erase(it);
  return true;
}

void HeadlessUi::add_fault(std::string operation) {
  std::lock_guard<std::mutex> lock(mu_);
  next_faults_.push_back(std::move(operation));
}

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
  if (dialog_answer_) return std::exchange(dialog_answer_, std::nullopt);
  if (!dir_) return false;
  if (!may_wait) return std::nullopt;
  auto slot = std::make_shared<std::optional<bool>>();
  open_dialogs_.push_back(slot);
  dialog_answered_.wait(lock, [&] { return slot->has_value(); });
  return *slot;
}

void HeadlessUi::serve_control(ControlHandler handler) {
  if (!dir_ || control_fd_ >= 0) return;
  try {
    control_fd_ = unix_socket::listen_at(*dir_ / "control.sock");
  } catch (const std::exception& e) {
    logger().error(std::string("control socket unavailable: ") + e.what());
    return;
  }
  auto shared = std::make_shared<ControlHandler>(std::move(handler));
  unix_socket::ServeOptions options;
  options.name = "ui-control";
  options.max_connections = kMaxControlConnections;
  // One thread per connection: a command that waits (a dialog) holds only its own client.
  unix_socket::serve_connections(control_fd_, std::move(options), [shared](int fd) {
    while (auto line = unix_socket::read_line(fd, kMaxControlLine, kControlIdleMs)) {
      if (!line->empty() && line->back() == '\r') line->pop_back();
      if (line->empty()) continue;
      if (!unix_socket::write_all(fd, (*shared)(*line) + "\n")) break;
    }
  });
}

}  // namespace fw
