/*
 * Tests the logging facade by capturing its output: CapturedLog installs a line sink and a
 * dispatch hook that append each formatted line and each dispatched record under one mutex. When
 * it goes out of scope it restores standard error, the hook that was there before and the INFO
 * level. Most tests log through get(), cut the stamp off with kStamp and compare the rest, or
 * inspect the records the hook saw. The stamp test sets TZ and calls tzset before formatting
 * directly. The thread test instead points descriptor 2 at a temporary file, so it exercises the
 * real standard-error path.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace {

using base::log::Level;

// Matches the "YYYY-MM-DD HH:MM:SS,mmm " prefix including its trailing space, so what is left
// starts at "[name]".
const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )");

// Collects the lines and records of the log for one test and puts the defaults back after.
class CapturedLog {
 public:
  CapturedLog() {
    // Resetting the level first keeps a level set by an earlier test from filtering out records
    // this one expects.
    base::log::configure_companion(Level::kInfo);
    base::log::set_line_sink([this](const std::string& line) {
      // Lines may come from several threads at once, so they are appended under mu_, the same lock
      // the accessors take.
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    });
    // The returned hook is kept so the destructor can put it back rather than leave no hook at
    // all.
    previous_hook_ = base::log::set_dispatch_hook([this](const base::log::Record& r) {
      std::lock_guard<std::mutex> lock(mu_);
      records_.push_back(r);
    });
  }
  ~CapturedLog() {
    // An empty function sends lines to standard error again.
    base::log::set_line_sink({});
    base::log::set_dispatch_hook(previous_hook_);
    base::log::configure_companion(Level::kInfo);
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::vector<base::log::Record> records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  // A line with the stamp checked and removed.
  std::string unstamped(std::size_t i) const {
    // lines() hands back a copy taken under the lock, and at() throws if the index is past the
    // last line.
    std::string line = lines().at(i);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, kStamp)) << line;
    // On a missing stamp the failure is reported above and the whole line is returned, so the
    // caller's comparison still shows its text.
    return m.empty() ? line : line.substr(m.length(0));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<base::log::Record> records_;
  base::log::DispatchHook previous_hook_;
};

TEST(Log, LineFormatPerLevel) {
  CapturedLog captured;
  base::log::configure_companion(Level::kDebug);
  auto log = base::log::get("corvane.monitor");
  log.debug("d");
  log.info("Monitor shutdown complete");
  log.warning("w");
  log.error("e");
  log.log(Level::kCritical, "c");
  ASSERT_EQ(captured.lines().size(), 5u);
  EXPECT_EQ(captured.unstamped(0), "[corvane.monitor] DEBUG: d");
  EXPECT_EQ(captured.unstamped(1), "[corvane.monitor] INFO: Monitor shutdown complete");
  EXPECT_EQ(captured.unstamped(2), "[corvane.monitor] WARNING: w");
  EXPECT_EQ(captured.unstamped(3), "[corvane.monitor] ERROR: e");
  EXPECT_EQ(captured.unstamped(4), "[corvane.monitor] CRITICAL: c");
}

TEST(Log, StampIsLocalTimeWithTruncatedMilliseconds) {
  struct RestoreTz {
    ~RestoreTz() { ::tzset(); }
  } restore_after;  // declared first, so it runs after the variable is put back
  // Ten-digit input 1'700'000'000'123'999 µs is 22:13:20.123999 UTC; two hours east that is
  // 00:13:20 the next day, and the 999 µs are cut off, not rounded, giving ",123".
  corvane_test::ScopedEnv tz("TZ", "UTC-02:00");  // two hours east of UTC, no daylight saving
  ::tzset();
  base::log::Record r;
  r.logger = "corvane.sync";
  r.level = Level::kWarning;
  r.message = "m";
  r.time = 1'700'000'000'123'999;  // 2023-11-14 22:13:20.123999 UTC
  EXPECT_EQ(base::log::format_companion_line(r),
            "2023-11-15 00:13:20,123 [corvane.sync] WARNING: m");
  // Each line of a stack text is a record line of its own.
  r.extras = {{"exc_text", "std::runtime_error: boom\n  at one\r\n  at two\n"}};
  // The "\r\n" and the final "\n" of the stack text leave neither a visible "\r" nor an empty
  // fifth line.
  EXPECT_EQ(base::log::format_companion_line(r),
            "2023-11-15 00:13:20,123 [corvane.sync] WARNING: m\n"
            "2023-11-15 00:13:20,123 [corvane.sync] WARNING: std::runtime_error: boom\n"
            "2023-11-15 00:13:20,123 [corvane.sync] WARNING:   at one\n"
            "2023-11-15 00:13:20,123 [corvane.sync] WARNING:   at two");
}

// Names, versions and answers from outside reach messages: none may start a line of its own or
// send the reader's terminal an escape.
TEST(Log, ControlCharactersAreEscapedInEveryLine) {
  struct Case {
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {"rule\n2024-01-01 00:00:00,000 [corvane.monitor] INFO: forged",
       "rule\\n2024-01-01 00:00:00,000 [corvane.monitor] INFO: forged"},
      {"a\rb", "a\\rb"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"bell\x07 del\x7f", "bell\\x07 del\\x7f"},
      {"next line\u0085 csi\u009b2J", "next line\\u0085 csi\\u009b2J"},
      {"lone \x9b byte \xff", "lone \\x9b byte \\xff"},  // not UTF-8: the bytes
      {"tab\tkept", "tab\tkept"},
      {"\u00c9cole \u00a0caf\u00e9 \u65e5\u672c \U0001F600 \ufffd",
       "\u00c9cole \u00a0caf\u00e9 \u65e5\u672c \U0001F600 \ufffd"},  // letters and U+FFFD kept
      {"C:\\dir\\n", "C:\\dir\\n"},  // a backslash is kept as it is
  };
  CapturedLog captured;
  auto log = base::log::get("corvane.monitor");
  for (const auto& c : cases) {
    log.info(c.message);
    ASSERT_FALSE(captured.lines().empty());
    // Only the newest line is checked, so each case is matched against the line it produced.
    EXPECT_EQ(captured.unstamped(captured.lines().size() - 1),
              "[corvane.monitor] INFO: " + c.written)
        << c.written;
  }
  // One line per case proves that no message, not even the one with a forged stamp after its line
  // feed, split into two lines.
  EXPECT_EQ(captured.lines().size(), std::size(cases));
  // The observer gets the message as it was given.
  EXPECT_EQ(captured.records().at(0).message, cases[0].message);

  // The level is left at its INFO default, which is why the expected ending reads "INFO:".
  base::log::Record r;
  r.logger = "corvane.sync";
  r.message = "m";
  r.extras = {{"exc_text", "std::runtime_error: bad \x1b[2J"}};
  EXPECT_THAT(base::log::format_companion_line(r),
              ::testing::EndsWith("INFO: std::runtime_error: bad \\x1b[2J"));
}

TEST(Log, LevelFiltersBothSinksAndHook) {
  CapturedLog captured;
  auto log = base::log::get("corvane.config");
  // A record below the level reaches neither the line sink nor the hook, so both counts below
  // cover only "shown".
  log.debug("hidden at INFO");
  EXPECT_FALSE(log.enabled(Level::kDebug));
  EXPECT_TRUE(log.enabled(Level::kInfo));
  base::log::configure_companion(Level::kWarning);
  EXPECT_EQ(base::log::current_level(), Level::kWarning);
  log.info("hidden at WARNING");
  log.warning("shown");
  ASSERT_EQ(captured.lines().size(), 1u);
  ASSERT_EQ(captured.records().size(), 1u);
  EXPECT_EQ(captured.records()[0].message, "shown");
}

TEST(Log, HookSeesEveryRecordWithNameLevelTimeAndExtras) {
  CapturedLog captured;
  auto log = base::log::get("corvane.ipc_handler");
  log.log(Level::kInfo, "with extras", {{"k", 1}});
  auto records = captured.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].logger, "corvane.ipc_handler");
  EXPECT_EQ(records[0].level, Level::kInfo);
  EXPECT_EQ(records[0].message, "with extras");
  EXPECT_EQ(records[0].extras, base::json::Value({{"k", 1}}));
  // The time only has to be above a fixed bound, showing it was taken from the clock rather than
  // left at 0.
  EXPECT_GT(records[0].time, 1'600'000'000'000'000);
}

TEST(Log, HookThatLogsOrThrowsNeitherRecursesNorEscapes) {
  CapturedLog captured;
  int calls = 0;
  // This hook replaces CapturedLog's until it is put back below, so no records are collected in
  // the meantime.
  auto previous = base::log::set_dispatch_hook([&](const base::log::Record&) {
    ++calls;
    base::log::get("observer").info("logged from the hook");
    throw std::runtime_error("observer failed");
  });
  EXPECT_NO_THROW(base::log::get("corvane.monitor").info("first"));
  base::log::set_dispatch_hook(previous);
  // One call shows the record logged inside the hook was not dispatched again; two lines show it
  // still reached the sink.
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(captured.lines().size(), 2u);
  EXPECT_EQ(captured.unstamped(1), "[observer] INFO: logged from the hook");
}

TEST(Log, ExceptionCarriesTypeAndWhat) {
  CapturedLog captured;
  auto log = base::log::get("corvane.monitor");
  try {
    throw std::invalid_argument("bad value");
  } catch (...) {
    log.exception("Monitor crashed: bad value");
  }
  // Outside a handler there is no current exception, so only the message line is written.
  log.exception("outside a handler");
  ASSERT_EQ(captured.lines().size(), 3u);
  EXPECT_EQ(captured.unstamped(0), "[corvane.monitor] ERROR: Monitor crashed: bad value");
  // The exception's type and what() come out as a second line with the same name and level.
  EXPECT_EQ(captured.unstamped(1), "[corvane.monitor] ERROR: std::invalid_argument: bad value");
  EXPECT_EQ(captured.unstamped(2), "[corvane.monitor] ERROR: outside a handler");
  auto r = captured.records().at(0);
  EXPECT_EQ(r.level, Level::kError);
  EXPECT_EQ(r.extras["exc_type"], "std::invalid_argument");
  EXPECT_EQ(r.extras["exc_message"], "bad value");
}

TEST(Log, StandardErrorGetsWholeLinesFromManyThreads) {
  corvane_test::TempHome home;
  auto path = home.path() / "stderr.txt";
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // The duplicate keeps the real standard error so it can be put back after the threads finish.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  // No line sink is installed here, so lines take the standard-error path, which now leads to the
  // file.
  base::log::configure_companion(Level::kInfo);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        auto log = base::log::get("thread" + std::to_string(t));
        // Eight threads writing 200 lines each give the 1600 lines counted at the end.
        for (int i = 0; i < 200; ++i) log.info(std::string(100, static_cast<char>('a' + t)));
      });
    }
    for (auto& th : threads) th.join();
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);

  std::string text = base::read_file(path).value();
  const std::regex line_re(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[thread([0-7])\] INFO: ([a-h])\2{99})");
  std::size_t count = 0;
  for (std::size_t start = 0; start < text.size(); ++count) {
    std::size_t end = text.find('\n', start);
    // Every line, the last included, must end in a newline.
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    std::string line = text.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    // Thread t writes the letter 'a' + t, so thread 3 must own a line of 'd's.
    EXPECT_EQ(m[1].str()[0] - '0', m[2].str()[0] - 'a') << line;
    start = end + 1;
  }
  EXPECT_EQ(count, 1600u);
}

}  // namespace
