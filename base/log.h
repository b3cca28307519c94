// log.h
//
// A thin facade over spdlog: named loggers, the numeric levels of the companions (DEBUG 10,
// INFO 20, WARNING 30, ERROR 40, CRITICAL 50), records that may carry extras, and one dispatch
// hook that observes every record after the sinks ran (the telemetry client's logging
// integration).
// The companions' format is "YYYY-MM-DD HH:MM:SS,mmm [name] LEVEL: message" in local time on
// standard error; one whole line per record, written under a lock. A record whose extras hold a
// non-empty "exc_text" (a stack text) carries each of its lines on a line of its own after the
// message, with the record's stamp, name and level, written in the same call.
// Text from outside reaches messages (rule names, versions, answers), so the sink escapes every
// control character in the name, the message and each stack line: no text can start a line of
// its own or send a terminal an escape. Line feed and carriage return are written as \n and \r;
// the other C0 controls (tab aside, which is kept) and DEL as \xHH (lower-case hex, "\x1b" for
// ESC, "\x00" for NUL); the C1 controls U+0080 to U+009F as \u0080 to \u009f; each byte of
// text that is not well-formed UTF-8 as \xHH. Backslashes and everything else are kept as they
// are. Records handed to the dispatch hook keep their text unescaped.
// Records a dispatch hook logs itself reach the sinks but are not dispatched again.
// Thread safety: everything is thread-safe. Failure: logging never throws.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"

namespace base::log {

enum class Level : int { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40, kCritical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(Level level);

struct Record {
  std::string logger;  // e.g. "corvane.monitor"
  Level level = Level::kInfo;
  std::string message;
  UnixMicros time = 0;
  json::Value extras;  // null, or an object of extra fields ("exc_text" holds a stack text)
};

// Formats a record in the companions' format, escaped as above: one line, and one more per line
// of a stack text, joined by '\n' with no newline at the end.
std::string format_companion_line(const Record& record);

// Configures the process's logging: records at `level` and above go to standard error in the
// companions' format. May be called again (tests, --debug).
void configure_companion(Level level);

// Redirects every formatted line (without its newline) to `sink` instead of standard error
// (tests), one call per line; an empty function restores standard error. The sink runs under the
// output lock and must not log.
void set_line_sink(std::function<void(const std::string& line)> sink);

// Observes every emitted record (after the sinks). Returns the previous hook.
using DispatchHook = std::function<void(const Record&)>;
DispatchHook set_dispatch_hook(DispatchHook hook);

Level current_level();

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  void log(Level level, std::string_view message, json::Value extras = nullptr) const;
  void debug(std::string_view m) const { log(Level::kDebug, m); }
  void info(std::string_view m) const { log(Level::kInfo, m); }
  void warning(std::string_view m) const { log(Level::kWarning, m); }
  void error(std::string_view m) const { log(Level::kError, m); }
  // ERROR with the current exception's description and, where one was captured, a stack text.
  void exception(std::string_view m) const;
  bool enabled(Level level) const;

 private:
  std::string name_;
};

Logger get(std::string name);

}  // namespace base::log
