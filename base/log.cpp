#include "base/log.h"

#include <cxxabi.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "base/utf8.h"

namespace base::log {
namespace {

// The records reach spdlog already formatted (the companions' layout is ours, down to the level
// names); this sink only adds the line end and writes the whole line in one call under its lock,
// so lines from several threads never interleave.
class CompanionSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  CompanionSink() {
    set_formatter_(std::make_unique<spdlog::pattern_formatter>(
        "%v", spdlog::pattern_time_type::local, std::string("\n")));
  }

  void set_target(std::function<void(const std::string&)> target) {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = std::move(target);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (target_) {
      // One call per line: escaping leaves no line end inside a line, only between the lines of
      // a record with a stack text.
      const std::string_view payload(msg.payload.data(), msg.payload.size());
      for (std::size_t start = 0;;) {
        const std::size_t end = payload.find('\n', start);
        target_(std::string(payload.substr(start, end - start)));
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
      return;
    }
    spdlog::memory_buf_t buffer;
    formatter_->format(msg, buffer);
    write_stderr(buffer.data(), buffer.size());
  }
  void flush_() override {}

 private:
  static void write_stderr(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::write(STDERR_FILENO, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a closed or broken standard error must not stop the program
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  std::function<void(const std::string&)> target_;  // guarded by mutex_
};

struct State {
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::shared_ptr<CompanionSink> sink = std::make_shared<CompanionSink>();
  std::shared_ptr<spdlog::logger> logger;
  std::mutex hook_mu;
  std::shared_ptr<const DispatchHook> hook;  // guarded by hook_mu
};

// Never destroyed: detached threads may still log while the process's statics are torn down.
State& state() {
  static State* s = [] {
    auto* created = new State();
    created->logger = std::make_shared<spdlog::logger>("corvane", created->sink);
    created->logger->set_level(spdlog::level::trace);
    created->logger->set_error_handler([](const std::string&) {});
    return created;
  }();
  return *s;
}

// Set while this thread runs the dispatch hook: a record the hook itself logs still reaches the
// sinks but is not dispatched again, so an observer that logs cannot recurse without end.
thread_local bool in_dispatch = false;

spdlog::level::level_enum to_spdlog(Level level) {
  int n = static_cast<int>(level);
  if (n < static_cast<int>(Level::kInfo)) return spdlog::level::debug;
  if (n < static_cast<int>(Level::kWarning)) return spdlog::level::info;
  if (n < static_cast<int>(Level::kError)) return spdlog::level::warn;
  if (n < static_cast<int>(Level::kCritical)) return spdlog::level::err;
  return spdlog::level::critical;
}

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex_byte(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

// Whether `text` needs no escaping at all: printable ASCII and tabs only, the common case.
bool plain_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c < 0x7F) || c == '\t';
  });
}

std::string demangle(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = (status == 0 && readable != nullptr) ? readable : name;
  std::free(readable);
  return result;
}

void dispatch(const Record& record) {
  if (in_dispatch) return;
  std::shared_ptr<const DispatchHook> hook;
  {
    std::lock_guard<std::mutex> lock(state().hook_mu);
    hook = state().hook;
  }
  if (!hook || !*hook) return;
  in_dispatch = true;
  try {
    (*hook)(record);
  } catch (...) {
    // An observer's failure must not reach the code that logged.
  }
  in_dispatch = false;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarning:
      return "WARNING";
    case Level::kError:
      return "ERROR";
    case Level::kCritical:
      return "CRITICAL";
  }
  return "UNKNOWN";
}

namespace {

// Appends `text` with its control characters escaped (see log.h).
void append_escaped(std::string& out, std::string_view text) {
  if (plain_ascii(text)) {
    out += text;
    return;
  }
  out.reserve(out.size() + text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      ++pos;
      if (byte == '\n') {
        out += "\\n";
      } else if (byte == '\r') {
        out += "\\r";
      } else if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
        append_hex_byte(out, byte);
      } else {
        out += static_cast<char>(byte);
      }
      continue;
    }
    const std::size_t start = pos;
    const char32_t code_point = utf8::next(text, pos);
    const std::string_view bytes = text.substr(start, pos - start);
    if (code_point == utf8::kReplacement && bytes != "\xEF\xBF\xBD") {
      // Ill-formed: each byte as it is, since a lone 0x9B is a control to some terminals.
      for (const char b : bytes) append_hex_byte(out, static_cast<unsigned char>(b));
    } else if (code_point >= 0x80 && code_point <= 0x9F) {
      out += "\\u00";
      out += kHexDigits[code_point >> 4];
      out += kHexDigits[code_point & 0xF];
    } else {
      out += bytes;
    }
  }
}

}  // namespace

std::string format_companion_line(const Record& record) {
  std::string header = log_stamp_local(record.time);
  header += " [";
  append_escaped(header, record.logger);
  header += "] ";
  std::string_view name = level_name(record.level);
  if (name == "UNKNOWN") {
    header += "Level " + std::to_string(static_cast<int>(record.level));
  } else {
    header += name;
  }
  header += ": ";
  std::string line = header;
  append_escaped(line, record.message);
  if (record.extras.is_object()) {
    auto it = record.extras.find("exc_text");
    if (it != record.extras.end() && it->is_string() &&
        !it->get_ref<const std::string&>().empty()) {
      // A stack text spans lines of its own: each is a record line with the same stamp, name
      // and level, so every line of the log starts as one of ours.
      const std::string_view stack = it->get_ref<const std::string&>();
      for (std::size_t start = 0; start < stack.size();) {
        std::size_t end = stack.find('\n', start);
        if (end == std::string_view::npos) end = stack.size();
        std::string_view part = stack.substr(start, end - start);
        if (part.ends_with('\r')) part.remove_suffix(1);
        line += '\n';
        line += header;
        append_escaped(line, part);
        start = end + 1;
      }
    }
  }
  return line;
}

void configure_companion(Level level) {
  state().level.store(static_cast<int>(level), std::memory_order_relaxed);
}

void set_line_sink(std::function<void(const std::string& line)> sink) {
  state().sink->set_target(std::move(sink));
}

DispatchHook set_dispatch_hook(DispatchHook hook) {
  auto next = hook ? std::make_shared<const DispatchHook>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> lock(state().hook_mu);
  auto previous = std::move(state().hook);
  state().hook = std::move(next);
  return previous ? *previous : DispatchHook{};
}

Level current_level() { return static_cast<Level>(state().level.load(std::memory_order_relaxed)); }

bool Logger::enabled(Level level) const {
  return static_cast<int>(level) >= state().level.load(std::memory_order_relaxed);
}

void Logger::log(Level level, std::string_view message, json::Value extras) const {
  if (!enabled(level)) return;
  try {
    Record record;
    record.logger = name_;
    record.level = level;
    record.message = std::string(message);
    record.time = system_clock().now_utc();
    record.extras = std::move(extras);
    const std::string line = format_companion_line(record);
    state().logger->log(spdlog::source_loc{}, to_spdlog(level),
                        spdlog::string_view_t(line.data(), line.size()));
    dispatch(record);
  } catch (...) {
    // Logging never fails its caller; a record that cannot be built is dropped.
  }
}

void Logger::exception(std::string_view m) const {
  json::Value extras = nullptr;
  try {
    if (std::exception_ptr current = std::current_exception()) {
      const std::type_info* type = abi::__cxa_current_exception_type();
      std::string type_name = type != nullptr ? demangle(type->name()) : "unknown exception";
      std::string what;
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      extras = json::Value::object();
      extras["exc_type"] = type_name;
      extras["exc_message"] = what;
      extras["exc_text"] = what.empty() ? type_name : type_name + ": " + what;
    }
  } catch (...) {
    extras = nullptr;
  }
  log(Level::kError, m, std::move(extras));
}

Logger get(std::string name) { return Logger(std::move(name)); }

}  // namespace base::log
