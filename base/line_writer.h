// line_writer.h
//
// One locked writer of whole lines to a descriptor (standard output by default). Every line the
// monitor prints (channel messages, probe warnings, the banner) goes through it, so two threads
// can never split each other's lines, and the telemetry client's console integration can observe
// them. Thread safety: write_line is thread-safe. Failure: returns false (EPIPE, closed stdout);
// never throws; SIGPIPE must be ignored by the program.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace base {

class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes `line` and a "\n" as one buffer, under the lock (one write() unless the descriptor
  // takes it in pieces). False on failure; `error` gets the strerror text when given.
  bool write_line(std::string_view line, std::string* error = nullptr);
  // Writes text as it stands (it may hold several lines).
  bool write_raw(std::string_view text, std::string* error = nullptr);

  // Tests redirect the output: the capture gets the exact bytes (with the "\n" of a line) in
  // place of the descriptor, under the lock. An empty function restores the descriptor.
  void set_capture(std::function<void(std::string_view)> capture);
  // Observers see every text written, after it was written and outside the lock (so an observer
  // may print): a line without its "\n", raw text as it stands. Not called on failure.
  void set_observer(std::function<void(std::string_view)> observer);

 private:
  using Observer = std::function<void(std::string_view)>;
  // Writes `text` and then `tail` (empty for raw text); the observer sees `text`.
  bool write_text(std::string_view text, std::string_view tail, std::string* error);

  std::mutex mu_;
  int fd_;                                         // guarded by mu_ for writes
  std::function<void(std::string_view)> capture_;  // guarded by mu_
  std::shared_ptr<const Observer> observer_;       // guarded by mu_; called outside it
};

// The process's standard output writer.
LineWriter& stdout_writer();

}  // namespace base
