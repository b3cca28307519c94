/*
 * Tests the monitor's command line and its stop sequence. The parser cases check parsed options,
 * rejected input with usage text and status 2, and help output with status 0. The stop-sequence
 * tests route log lines into a vector and compare exact text and exit status after
 * run_until_stopped.
 */
#include "companions/monitor_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/stop.h"

namespace corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The program name is put in front as argv[0], so each case lists only the options.
MonitorCommandLine parse_monitor_args(std::vector<const char*> args) {
  args.insert(args.begin(), "corvane-monitor");
  return parse_monitor_command_line(static_cast<int>(args.size()), args.data());
}

TEST(MonitorCommandLine, ReadsTheOptions) {
  struct Case {
    std::vector<const char*> args;
    std::optional<std::string> config;
    bool ipc, screenshot, debug;
  };
  // A repeated --config keeps the last value. A repeated --ipc is accepted, not rejected as a
  // duplicate. --config=value reads the same as --config value.
  const Case cases[] = {
      {{}, std::nullopt, false, false, false},
      {{"--ipc"}, std::nullopt, true, false, false},
      {{"--config", "/tmp/c.json", "--screenshot", "--debug"}, "/tmp/c.json", false, true, true},
      {{"--config=/tmp/c.json"}, "/tmp/c.json", false, false, false},
      {{"--config", "a.json", "--config", "b.json"}, "b.json", false, false, false},
      {{"--ipc", "--ipc"}, std::nullopt, true, false, false},
  };
  for (const auto& c : cases) {
    const MonitorCommandLine result = parse_monitor_args(c.args);
    ASSERT_TRUE(result.options) << result.err;
    EXPECT_EQ(result.options->config_path, c.config);
    EXPECT_EQ(result.options->ipc, c.ipc);
    EXPECT_EQ(result.options->screenshot, c.screenshot);
    EXPECT_EQ(result.options->debug, c.debug);
  }
}

// Rejected input: an unknown long or short flag, --config with no value, a flag taken as the
// value, a positional word, and a value given to a plain flag. The usage line goes to err and out
// stays empty.
TEST(MonitorCommandLine, BadCommandLinesEndWithUsageAndTwo) {
  const std::vector<std::vector<const char*>> cases = {
      {"--bogus"}, {"--config"}, {"--config", "--ipc"}, {"extra"}, {"--ipc=no"}, {"-x"}};
  for (const auto& args : cases) {
    const MonitorCommandLine result = parse_monitor_args(args);
    EXPECT_FALSE(result.options) << args[0];
    EXPECT_EQ(result.exit_status, 2) << args[0];
    EXPECT_THAT(result.err, StartsWith("usage: corvane-monitor [-h] [--config CONFIG]")) << args[0];
    EXPECT_THAT(result.err, HasSubstr("corvane-monitor: error: ")) << args[0];
    EXPECT_THAT(result.out, IsEmpty());
  }
}

TEST(MonitorCommandLine, HelpListsTheOptions) {
  // Help wins over options parsed before it: no options come back, the status is 0, and the text
  // goes to out, not err.
  for (const char* flag : {"-h", "--help"}) {
    const MonitorCommandLine result = parse_monitor_args({"--ipc", flag});
    EXPECT_FALSE(result.options);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_THAT(result.err, IsEmpty());
    for (const char* text :
         {"Corvane Activity Monitor", "--config", "Path to config file",
          "JSON-lines IPC mode (for Vellum)", "Enable screenshots", "Enable debug logging"}) {
      EXPECT_THAT(result.out, HasSubstr(text)) << flag;
    }
  }
}

class StopSequence : public ::testing::Test {
 protected:
  // Logging is set up at INFO so the INFO shutdown line is captured. The sink drops the first 24
  // characters of each line, so lines compare from the bracketed logger name onwards.
  StopSequence() {
    base::log::configure_companion(base::log::Level::kInfo);
    base::log::set_line_sink(
        [this](const std::string& line) { lines_.push_back(line.substr(24)); });
  }
  // Clearing the sink keeps later tests from writing into this fixture's vector after it is
  // destroyed.
  ~StopSequence() override { base::log::set_line_sink({}); }

  std::vector<std::string> lines_;
  base::StopToken stop_;
};

TEST_F(StopSequence, StopsAreOrderlyAndErrorsAreCrashes) {
  struct Case {
    const char* name;
    std::function<void()> loop;
    int status;
    std::vector<std::string> lines;
  };
  const std::string shutdown = "[corvane.monitor] INFO: Monitor shutdown complete";
  const Case cases[] = {
      {"loop returns", [] {}, 0, {shutdown}},
      {"interrupted", [] { throw base::Interrupted{SIGTERM}; }, 0, {shutdown}},
      {"error escapes",
       [] { throw std::runtime_error("disk I/O error"); },
       1,
       {"[corvane.monitor] ERROR: Monitor crashed: disk I/O error",
        "[corvane.monitor] ERROR: std::runtime_error: disk I/O error", shutdown}},
  };
  for (const auto& c : cases) {
    // The captured lines are cleared for each case, while the one stop_ is never requested here.
    lines_.clear();
    EXPECT_EQ(run_until_stopped(c.loop, stop_), c.status) << c.name;
    EXPECT_EQ(lines_, c.lines) << c.name;
  }
}

TEST_F(StopSequence, AStopBeforeTheLoopSkipsIt) {
  stop_.request_stop(SIGTERM);
  bool ran = false;
  // Because the stop is already requested, the loop is never entered, yet the status is still 0
  // and the shutdown line is still written.
  EXPECT_EQ(run_until_stopped([&] { ran = true; }, stop_), 0);
  EXPECT_FALSE(ran);
  EXPECT_THAT(lines_, ElementsAre("[corvane.monitor] INFO: Monitor shutdown complete"));
}

}  // namespace
}  // namespace corvane
