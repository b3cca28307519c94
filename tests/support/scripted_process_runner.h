// scripted_process_runner.h
//
// ScriptedProcessRunner: an in-process base::ProcessRunner that starts nothing. A run is answered
// by the first rule whose key occurs in one of its arguments (a script's marker comment, a
// tool's name); each rule plays its answers in order and repeats the last one. A run that no rule
// matches fails to spawn with ENOENT, as a tool missing from PATH would. Every run is recorded.
// Thread safety: none; one test thread.
#pragma once

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"

namespace corvane_test {

class ScriptedProcessRunner final : public base::ProcessRunner {
 public:
  struct Answer {
    base::RunResult::Outcome outcome = base::RunResult::Outcome::kExited;
    int exit_code = 0;
    std::string out;
  };
  static Answer output(std::string out) { return Answer{{}, 0, std::move(out)}; }
  static Answer exit_status(int code, std::string out = "") {
    return Answer{base::RunResult::Outcome::kExited, code, std::move(out)};
  }
  static Answer timed_out() { return Answer{base::RunResult::Outcome::kTimedOut, -1, ""}; }
  static Answer spawn_failure() { return Answer{base::RunResult::Outcome::kSpawnFailed, -1, ""}; }

  // Replaces the rule for `key` (or adds it after the others).
  void on(const std::string& key, std::vector<Answer> answers) {
    for (auto& rule : rules_) {
      if (rule.key == key) {
        rule.answers = std::move(answers);
        rule.next = 0;
        return;
      }
    }
    rules_.push_back(Rule{key, std::move(answers), 0});
  }

  base::RunResult run(const base::RunOptions& options) override {
    runs_.push_back(options);
    base::RunResult result;
    for (auto& rule : rules_) {
      if (rule.answers.empty() || !matches(rule.key, options)) continue;
      const Answer& answer = rule.answers[std::min(rule.next, rule.answers.size() - 1)];
      ++rule.next;
      result.outcome = answer.outcome;
      result.exit_code = answer.exit_code;
      result.out = answer.out;
      if (answer.outcome == base::RunResult::Outcome::kSpawnFailed) result.spawn_errno = ENOENT;
      return result;
    }
    result.outcome = base::RunResult::Outcome::kSpawnFailed;
    result.spawn_errno = ENOENT;
    return result;
  }

  const std::vector<base::RunOptions>& runs() const { return runs_; }
  // The runs whose arguments contain `key`.
  std::vector<base::RunOptions> runs_with(const std::string& key) const {
    std::vector<base::RunOptions> found;
    for (const auto& run : runs_) {
      if (matches(key, run)) found.push_back(run);
    }
    return found;
  }
  void clear_runs() { runs_.clear(); }

 private:
  struct Rule {
    std::string key;
    std::vector<Answer> answers;
    std::size_t next = 0;
  };
  static bool matches(const std::string& key, const base::RunOptions& options) {
    for (const auto& arg : options.argv) {
      if (arg.find(key) != std::string::npos) return true;
    }
    return false;
  }

  std::vector<Rule> rules_;
  std::vector<base::RunOptions> runs_;
};

}  // namespace corvane_test
