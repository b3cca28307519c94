// testing_log.h
//
// RecordedLog: for tests, captures every log record (at DEBUG and above) while it lives and
// keeps the lines off standard error; restores the previous level, hook and sink afterwards.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace quillmetry::testing {

class RecordedLog final {
 public:
  RecordedLog() : previous_level_(base::log::current_level()) {
    base::log::configure_companion(base::log::Level::kDebug);
    base::log::set_line_sink([](const std::string&) {});
    previous_hook_ = base::log::set_dispatch_hook([this](const base::log::Record& r) {
      std::lock_guard<std::mutex> lock(mu_);
      records_.push_back(r);
    });
  }
  ~RecordedLog() {
    base::log::set_dispatch_hook(previous_hook_);
    base::log::set_line_sink({});
    base::log::configure_companion(previous_level_);
  }
  RecordedLog(const RecordedLog&) = delete;
  RecordedLog& operator=(const RecordedLog&) = delete;

  std::vector<base::log::Record> records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  // "LEVEL logger: message" of each record, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      out.push_back(std::string(base::log::level_name(r.level)) + " " + r.logger + ": " +
                    r.message);
    }
    return out;
  }
  bool contains(const std::string& line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }
  // True when some record's message contains `fragment`.
  bool mentions(const std::string& fragment) const {
    for (const auto& r : records()) {
      if (r.message.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

 private:
  base::log::Level previous_level_;
  base::log::DispatchHook previous_hook_;
  mutable std::mutex mu_;
  std::vector<base::log::Record> records_;  // guarded by mu_
};

}  // namespace quillmetry::testing
