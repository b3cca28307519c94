// process_driver.h
//
// ChildProcess: runs a built program the way the desktop application or a user would, for
// black-box tests. The child gets the argv and environment it is given (nothing of the test's
// own environment leaks in unless asked), pipes on stdin, stdout and stderr, default signal
// dispositions, an empty signal mask and a process group of its own. Output is collected by a
// reader thread; tests wait for text with a time-out, write to stdin, send signals and wait for
// the exit status with a time-out. On a time-out, and when the object goes away with the child
// still running, the whole process group is killed with SIGKILL, so no test leaves a program
// behind.
// Thread safety: use one ChildProcess from one test thread; the reader thread is internal.
// Failure: a spawn failure throws std::runtime_error; time-outs record a test failure.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane_test {

// A program in the build's output directory (CORVANE_BIN_DIR).
std::filesystem::path bin(std::string_view name);

using Environment = std::map<std::string, std::string>;

// An environment for a child program: HOME set to `home`, PATH with `tools_dir` (when given)
// before the test's own PATH, and the locale, time-zone and sanitizer settings of the test
// process. No CORVANE_* or QUILLMETRY_* variables unless the test adds them.
Environment child_environment(const std::filesystem::path& home,
                              const std::optional<std::filesystem::path>& tools_dir = std::nullopt);

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path (no PATH lookup)
  Environment env;
};

class ChildProcess final {
 public:
  explicit ChildProcess(const ProcessSpec& spec);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // True once the collected stdout (stderr) contains `text`; false (with a test failure naming
  // what was collected) after `timeout_seconds`, or when the stream ended without it.
  bool wait_for_stdout(std::string_view text, double timeout_seconds = 10.0);
  bool wait_for_stderr(std::string_view text, double timeout_seconds = 10.0);

  // The next complete stdout line (without its "\n"), or nullopt after the time-out or at end of
  // output.
  std::optional<std::string> next_stdout_line(double timeout_seconds = 10.0);

  // Everything collected so far.
  std::string stdout_text() const;
  std::string stderr_text() const;

  // Writes to the child's stdin; false when it is closed or the child stopped reading.
  bool write_stdin(std::string_view text);
  void close_stdin();

  void signal(int sig);

  // The exit status, or 128 + the signal number when a signal ended the child. After
  // `timeout_seconds` the group is killed, a test failure recorded, and -1 returned.
  int wait(double timeout_seconds = 10.0);

  // Waits until both output streams reached end of file (every writer, grandchildren included,
  // closed them). False after the time-out.
  bool wait_for_output_end(double timeout_seconds = 10.0);

 private:
  bool wait_for_text(int stream, std::string_view text, double timeout_seconds);
  void read_output();
  void kill_group();

  pid_t pid_ = -1;
  std::optional<int> status_;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};  // ends the reader thread at destruction

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;                 // guarded by mu_
  std::string err_;                 // guarded by mu_
  std::size_t out_lines_read_ = 0;  // guarded by mu_: offset of the next unread stdout line
  bool out_ended_ = false;          // guarded by mu_
  bool err_ended_ = false;          // guarded by mu_
  std::thread reader_;
};

// True when no process `pid` runs any more (gone, or a zombie nobody reaped yet).
bool process_gone(pid_t pid);

}  // namespace corvane_test
