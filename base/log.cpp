#include "base/log.h"

#include <cxxabi.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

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
      target_(std::string(msg.payload.data(), msg.payload.size()));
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

std::string format_companion_line(const Record& record) {
  std::string line = log_stamp_local(record.time);
  line += " [";
  line += record.logger;
  line += "] ";
  std::string_view name = level_name(record.level);
  if (name == "UNKNOWN") {
    line += "Level " + std::to_string(static_cast<int>(record.level));
  } else {
    line += name;
  }
  line += ": ";
  line += record.message;
  if (record.extras.is_object()) {
    auto it = record.extras.find("exc_text");
    if (it != record.extras.end() && it->is_string() &&
        !it->get_ref<const std::string&>().empty()) {
      line += '\n';
      line += it->get_ref<const std::string&>();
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
