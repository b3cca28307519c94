// log_capture.h
//
// LogCapture: every formatted log line while the object lives, kept off standard error; with a
// level, records from that level up are logged meanwhile (the previous level comes back after).
// Thread safety: safe from any thread.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"

namespace corvane_test {

class LogCapture final {
 public:
  explicit LogCapture(std::optional<base::log::Level> level = std::nullopt)
      : previous_(base::log::current_level()) {
    if (level) base::log::configure_companion(*level);
    base::log::set_line_sink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() {
    base::log::set_line_sink({});
    base::log::configure_companion(previous_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // How many lines contain `text`.
  long count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }

 private:
  base::log::Level previous_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace corvane_test
