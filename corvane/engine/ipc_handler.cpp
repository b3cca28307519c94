/*
 * Implements both directions of the channel. LineReader cuts raw reads of the input descriptor
 * into bounded lines. read_loop then strips each line and checks it for UTF-8, JSON and an object
 * before calling the handler under handler_mu. send wraps data as a type/data object and writes it
 * as one line through the shared writer. The reader thread and the object share only the Shared
 * block, held by shared_ptr, and stop() clears the flag and the handler under the same mutex the
 * reader holds while calling.
 */
#include "corvane/engine/ipc_handler.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/utf8.h"

namespace corvane {

using base::json::Value;

namespace {

const base::log::Logger& ipc_handler_logger() {
  static const base::log::Logger log("corvane.ipc_handler");
  return log;
}

// Splits what read() gives into lines at "\n", dropping one "\r" before it; a last line without
// "\n" still counts. A line longer than IPCHandler::kMaxLineBytes is skipped up to its end
// without being kept.
class LineReader final {
 public:
  enum class Status { kLine, kTooLong, kEnd };

  explicit LineReader(int fd) : fd_(fd) {}

  // Throws std::system_error on a failed read.
  Status next(std::string& line) {
    // Stays set across refills once the current line passes the limit, so the rest of that line is
    // discarded up to its newline.
    bool too_long = false;
    for (;;) {
      const std::size_t newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        // The length excludes the newline. With buffer "ab\r\ncd" and start_ 0, the newline sits
        // at 3, so length is 3 and the line is "ab\r"; finish trims it to "ab".
        const std::size_t length = newline - start_;
        too_long = too_long || length > IPCHandler::kMaxLineBytes;
        // A line over the limit is never copied into `line`.
        if (!too_long) line.assign(buffer_, start_, length);
        start_ = newline + 1;
        scanned_ = start_;
        return too_long ? Status::kTooLong : finish(line);
      }
      // Reached only when no newline was found. More than kMaxLineBytes of unterminated bytes can
      // never form an accepted line, so they are dropped at once and memory stays bounded.
      if (buffer_.size() - start_ > IPCHandler::kMaxLineBytes) {
        // Only the line's end matters from here on.
        too_long = true;
        buffer_.clear();
        start_ = 0;
      }
      compact();
      // Everything up to the current end has been searched, so the next find looks only at newly
      // read bytes.
      scanned_ = buffer_.size();
      if (!fill()) {
        // At the end of input an unterminated last line is still returned once. Emptying the
        // buffer makes the next call report kEnd, because fill keeps returning false once ended_
        // is set.
        const bool has_rest = start_ < buffer_.size();
        if (!too_long && has_rest) line.assign(buffer_, start_, std::string::npos);
        buffer_.clear();
        start_ = scanned_ = 0;
        if (too_long) return Status::kTooLong;
        return has_rest ? finish(line) : Status::kEnd;
      }
    }
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;

  static Status finish(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return Status::kLine;
  }

  // Drops the lines already handed out, once they are most of the buffer.
  void compact() {
    // With a buffer of 100 bytes, start_ 40 is kept, while start_ 60 erases 60 bytes and shifts
    // scanned_ down by 60. Skipping small prefixes avoids moving the buffer after every line.
    if (start_ == 0 || start_ < buffer_.size() / 2) return;
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }

  // False at the end of input.
  bool fill() {
    if (ended_) return false;
    const std::size_t old_size = buffer_.size();
    // Grows the string by one chunk and reads straight into its tail, then trims the string to the
    // bytes actually read.
    buffer_.resize(old_size + kChunk);
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data() + old_size, kChunk);
      // A read interrupted by a signal is retried rather than reported as an error.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int error = errno;
        buffer_.resize(old_size);
        throw std::system_error(error, std::generic_category(), "read");
      }
      buffer_.resize(old_size + static_cast<std::size_t>(n));
      // Zero bytes means end of input; ended_ keeps later calls from reading the descriptor again.
      if (n == 0) ended_ = true;
      return n > 0;
    }
  }

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // no "\n" in [start_, scanned_)
  bool ended_ = false;
};

// Null and empty objects, arrays or strings count as no content, so send leaves out "data".
// Numbers and booleans, including 0 and false, always count.
bool has_content(const Value& data) {
  if (data.is_null()) return false;
  if (data.is_object() || data.is_array() || data.is_string()) return !data.empty();
  return true;
}

std::string kind_of(const Value& value) { return value.type_name(); }

}  // namespace

struct IPCHandler::Shared {
  Shared(MessageHandler on_message, int fd) : input_fd(fd), handler(std::move(on_message)) {}

  const int input_fd;
  std::atomic<bool> running{false};
  // Held for each handler call and by whoever replaces the handler, so a handler that was
  // cleared is never running or called afterwards.
  std::mutex handler_mu;
  MessageHandler handler;  // guarded by handler_mu
};

IPCHandler::IPCHandler(MessageHandler on_message, int input_fd, base::LineWriter& output)
    : shared_(std::make_shared<Shared>(std::move(on_message), input_fd)), output_(output) {}

void IPCHandler::set_message_handler(MessageHandler on_message) {
  const std::lock_guard lock(shared_->handler_mu);
  shared_->handler = std::move(on_message);
}

void IPCHandler::start() {
  shared_->running.store(true);
  std::shared_ptr<Shared> shared = shared_;
  // The lambda holds its own shared_ptr copy, so Shared stays alive after the IPCHandler is
  // destroyed while the detached thread is still blocked in read().
  base::spawn_thread("corvane-ipc", [shared] { read_loop(shared); }).detach();
  ipc_handler_logger().info("IPC handler started");
}

void IPCHandler::stop() {
  shared_->running.store(false);
  // Waits for a handler call in progress; the reader checks the flag before the next one.
  const std::lock_guard lock(shared_->handler_mu);
  shared_->handler = nullptr;
}

bool IPCHandler::running() const { return shared_->running.load(); }

void IPCHandler::read_loop() {
  shared_->running.store(true);
  read_loop(shared_);
}

void IPCHandler::read_loop(const std::shared_ptr<Shared>& shared) {
  LineReader reader(shared->input_fd);
  std::string line;
  try {
    // The flag is checked before each read, but a blocked read() returns only with input or at the
    // end of input.
    while (shared->running.load()) {
      const LineReader::Status status = reader.next(line);
      if (status == LineReader::Status::kEnd) {
        ipc_handler_logger().debug("IPC input closed");
        return;
      }
      if (status == LineReader::Status::kTooLong) {
        ipc_handler_logger().warning("Invalid IPC message: line longer than " +
                                     std::to_string(kMaxLineBytes) + " bytes");
        continue;
      }
      // A line of only white space is skipped without a warning.
      const std::string_view text = base::text::strip(line);
      if (text.empty()) continue;
      if (!base::utf8::is_valid(text)) {
        ipc_handler_logger().warning("Invalid IPC message: line is not valid UTF-8");
        continue;
      }
      std::string parse_error;
      std::optional<Value> message = base::json::parse(text, &parse_error);
      if (!message) {
        ipc_handler_logger().warning("Invalid IPC message: " + parse_error);
        continue;
      }
      // Valid JSON that is not an object ends the reader for good, unlike the lines skipped above.
      if (!message->is_object()) {
        ipc_handler_logger().error("IPC read error: message is a JSON " + kind_of(*message) +
                                   ", not an object");
        return;
      }
      // The flag is checked again under the mutex because stop() may have cleared it during the
      // read. Since stop() takes the same lock, no handler call can start after stop() returned.
      const std::lock_guard lock(shared->handler_mu);
      if (!shared->running.load()) return;
      if (shared->handler) shared->handler(*message);
    }
  } catch (const std::exception& e) {
    // Catches a failed read and any std::exception thrown by the handler; either one ends the
    // reader.
    ipc_handler_logger().error(std::string("IPC read error: ") + e.what());
  }
}

void IPCHandler::send(std::string_view type, const std::optional<Value>& data) noexcept {
  try {
    Value message = Value::object();
    message["type"] = std::string(type);
    // A data value without content is left out, so the line carries only "type".
    if (data.has_value() && has_content(*data)) message["data"] = *data;
    const std::string line =
        base::json::write(message, base::json::Layout::kSpaced, base::json::Escape::kAscii);
    std::string error;
    if (!output_.write_line(line, &error)) ipc_handler_logger().error("IPC send error: " + error);
  } catch (const std::exception& e) {
    ipc_handler_logger().error(std::string("IPC send error: ") + e.what());
  } catch (...) {
    ipc_handler_logger().error("IPC send error: unknown error");
  }
}

void IPCHandler::send_status(bool is_monitoring) {
  Value data = Value::object();
  data["is_monitoring"] = is_monitoring;
  // This message always sends an empty current_app and an unsynced_count of 0; send_sync_status
  // carries the real count.
  data["current_app"] = "";
  data["unsynced_count"] = 0;
  send("status", data);
}

void IPCHandler::send_app_switch(const std::string& from_app, const std::string& to_app,
                                 const std::string& url) {
  Value data = Value::object();
  data["from"] = from_app;
  data["to"] = to_app;
  data["url"] = url;
  send("app_switch", data);
}

void IPCHandler::send_config_warning(const std::string& message) {
  Value data = Value::object();
  data["message"] = message;
  send("config_warning", data);
}

void IPCHandler::send_moment(const Value& id, const Value& moment_type, const Value& title,
                             const Value& message, const Value& priority) {
  Value data = Value::object();
  data["id"] = id;
  data["moment_type"] = moment_type;
  data["title"] = title;
  data["message"] = message;
  data["priority"] = priority;
  send("moment", data);
}

void IPCHandler::send_rules_status(const Value& rules) {
  Value data = Value::object();
  data["rules"] = rules;
  send("rules_status", data);
}

void IPCHandler::send_rule_timer(const std::string& rule, const Value& remaining_minutes,
                                 const Value& limit_minutes, bool active) {
  Value data = Value::object();
  data["rule"] = rule;
  // A countdown value is rounded; the clearing message's integer 0 stays an integer.
  data["remaining_minutes"] =
      remaining_minutes.is_number_float()
          ? Value(base::text::round_one_decimal(remaining_minutes.get<double>()))
          : remaining_minutes;
  data["limit_minutes"] = limit_minutes;
  data["active"] = active;
  send("rule_timer", data);
}

void IPCHandler::send_limit_warning(const std::string& rule, double usage_minutes,
                                    const Value& limit_minutes, double remaining_minutes) {
  Value data = Value::object();
  data["rule"] = rule;
  // Usage and remaining minutes are rounded to one decimal, while limit_minutes goes out as given,
  // so an integer limit stays an integer.
  data["usage_minutes"] = base::text::round_one_decimal(usage_minutes);
  data["limit_minutes"] = limit_minutes;
  data["remaining_minutes"] = base::text::round_one_decimal(remaining_minutes);
  send("limit_warning", data);
}

void IPCHandler::send_limit_exceeded(const std::string& rule, double usage_minutes,
                                     const Value& limit_minutes) {
  Value data = Value::object();
  data["rule"] = rule;
  data["usage_minutes"] = base::text::round_one_decimal(usage_minutes);
  data["limit_minutes"] = limit_minutes;
  send("limit_exceeded", data);
}

void IPCHandler::send_sync_status(long long unsynced_count,
                                  const std::optional<std::string>& last_error) {
  Value data = Value::object();
  data["unsynced_count"] = unsynced_count;
  // A missing error is sent as an explicit null. The data object still has keys, so has_content
  // keeps it.
  data["last_error"] = last_error.has_value() ? Value(*last_error) : Value(nullptr);
  send("sync_status", data);
}

}  // namespace corvane
