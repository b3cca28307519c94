// ipc_handler.h
//
// IPCHandler: the monitor's end of the JSON-lines channel to the desktop application. It writes
// one message per line on standard output, {"type": ..., "data": {...}} in the spaced layout
// with non-ASCII characters as \u escapes, and reads the desktop application's commands from
// standard input on the detached reader thread "corvane-ipc", handing each parsed object to the
// message handler (the engine's handle_ipc_message) and waiting for it before reading on.
//
// Lines go out through one locked LineWriter (by default the process's standard output writer,
// which the probes' warning lines share), so lines from different threads never interleave.
//
// Thread safety: send() and the builders may be called from any thread. set_message_handler()
// and stop() may be called while the reader runs; stop() waits for a handler call in progress
// and the reader calls no handler after it, so the handler's target may go away once stop()
// returned; a handler must therefore not call stop() or set_message_handler() itself. While the
// handler runs (a start_monitoring runs a whole loop in it) no further line is read. The reader
// keeps its own state, so it may outlive the object (the process ends with it blocked in read()).
// Failure: send() never throws; a message that cannot be written is logged at ERROR as
// "IPC send error: {e}" and dropped. On input, a line that is not JSON (also one that is not
// UTF-8 or longer than kMaxLineBytes) is logged at WARNING as "Invalid IPC message: {e}" and
// skipped; a JSON value that is not an object, an error raised by the handler or a failed read
// is logged at ERROR as "IPC read error: {e}" and ends the reader for good. The end of input
// ends it too. Logger: "corvane.ipc_handler".
#pragma once

#include <unistd.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/line_writer.h"
#include "corvane/engine/engine_seams.h"

namespace corvane {

class IPCHandler final : public EngineChannel {
 public:
  using MessageHandler = std::function<void(const base::json::Value&)>;

  // The desktop application is a trusted peer, but one line must not be able to take all memory.
  static constexpr std::size_t kMaxLineBytes = 1024 * 1024;

  // `input_fd` is read by the reader thread (never closed here); `output` must outlive every
  // send().
  explicit IPCHandler(MessageHandler on_message = nullptr, int input_fd = STDIN_FILENO,
                      base::LineWriter& output = base::stdout_writer());
  IPCHandler(const IPCHandler&) = delete;
  IPCHandler& operator=(const IPCHandler&) = delete;

  void set_message_handler(MessageHandler on_message);

  // Sets the running flag and starts the reader thread. Call once.
  void start();
  // Clears the running flag: the reader reads no further command. A read in progress is not
  // interrupted.
  void stop();
  bool running() const;

  // The reader on the calling thread: sets the running flag and reads lines until the end of
  // input, a read error, a fatal line or stop(). start() runs the same reader on its thread.
  void read_loop();

  // One message line; `data` is left out when absent, null or empty.
  void send(std::string_view type,
            const std::optional<base::json::Value>& data = std::nullopt) noexcept;

  // --- the builders (EngineChannel) ---
  void send_status(bool is_monitoring) override;
  void send_app_switch(const std::string& from_app, const std::string& to_app,
                       const std::string& url) override;
  void send_config_warning(const std::string& message) override;
  void send_moment(const base::json::Value& id, const base::json::Value& moment_type,
                   const base::json::Value& title, const base::json::Value& message,
                   const base::json::Value& priority) override;
  void send_rules_status(const base::json::Value& rules) override;
  void send_rule_timer(const std::string& rule, const base::json::Value& remaining_minutes,
                       const base::json::Value& limit_minutes, bool active) override;
  void send_limit_warning(const std::string& rule, double usage_minutes,
                          const base::json::Value& limit_minutes,
                          double remaining_minutes) override;
  void send_limit_exceeded(const std::string& rule, double usage_minutes,
                           const base::json::Value& limit_minutes) override;
  void send_sync_status(long long unsynced_count,
                        const std::optional<std::string>& last_error = std::nullopt);

 private:
  struct Shared;  // what the reader thread shares with the object
  static void read_loop(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  base::LineWriter& output_;
};

}  // namespace corvane
