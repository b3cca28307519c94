// scoped_env.h
//
// ScopedEnv: sets or unsets one environment variable for the lifetime of the object and puts the
// previous state (value or absence) back afterwards. Tests in one binary share the process
// environment, so every change a test makes must be undone this way.
// Thread safety: none; the environment is process-wide, use it from the test's own thread only.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace corvane_test {

class ScopedEnv final {
 public:
  // `value` nullopt unsets the variable.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = std::string(old);
    apply(value);
  }
  ~ScopedEnv() { apply(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  static ScopedEnv unset(std::string name) { return ScopedEnv(std::move(name), std::nullopt); }

 private:
  void apply(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace corvane_test
