// bounds.h
//
// The safety functions every report passes through. They make a bounded, plain copy of any
// value, render values and exceptions as short texts and a traceback as lines, and mark a
// thread in which nothing may be captured. All bounds hold before any work is done on a value:
// a copy visits at most its node budget, goes at most 6 levels deep, keeps at most 50 items of
// one container and copies at most max_length characters (code points) of a text.
// Thread safety: pure functions; the suppression flag is per thread. Failure: never throw
// (beyond std::bad_alloc).
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "quillmetry/value.h"

namespace quillmetry {

inline constexpr std::size_t DEFAULT_MAX_LENGTH = 1000;
inline constexpr long DEFAULT_NODE_BUDGET = 256;
inline constexpr int MAX_DEPTH = 6;
inline constexpr std::size_t MAX_CONTAINER_ITEMS = 50;
inline constexpr std::size_t MAX_INTEGER_BITS = 4096;  // a magnitude needs fewer to be copied
inline constexpr std::size_t MAX_TRACEBACK_FRAMES = 32;

// The bounded copy: only null, bool, integers, floats, texts, lists and text-keyed maps remain.
// One node budget serves the whole call; a node past the budget or deeper than 6 levels becomes
// "<truncated>"; an integer of 4096 bits or more "<large integer>"; a longer text its first
// max_length characters and "..."; bytes a printable rendering of their first max_length/4
// bytes (and "..."); a set a list; a non-text key "<{type} key>"; an exception a map with
// "type" and "args"; an opaque "<{type} object>". Equal keys after cutting keep the first
// position and the last value.
Value bounded_value(const Value& value, std::size_t max_length = DEFAULT_MAX_LENGTH,
                    long node_budget = DEFAULT_NODE_BUDGET);

// A one-line printed form of the bounded copy (texts quoted, lists in brackets, maps in braces),
// never longer than max_length characters: a longer one keeps its first max_length - 3 and ends
// in "...".
std::string safe_repr(const Value& value, std::size_t max_length = DEFAULT_MAX_LENGTH);

// One text argument: that text cut to max_length characters; otherwise the printed form of the
// argument list.
std::string exception_message(const ExceptionValue& exception,
                              std::size_t max_length = DEFAULT_MAX_LENGTH);

// One frame of a traceback, outermost first in a list.
struct TraceFrame {
  std::string file;
  int line = 0;
  std::string function;
};

// The traceback as lines, each ending in "\n": at most the 32 outermost frames as
// "  File {file}, line {line}, in {function}", then "{type}: {message}".
std::vector<std::string> safe_traceback(std::string_view type, const ExceptionValue& exception,
                                        const std::vector<TraceFrame>& frames);

// The exception as the client reports it: the demangled type name of a std::exception and
// [what()] as its arguments; for other thrown objects their type name and no arguments.
ExceptionValue exception_value(const std::exception_ptr& error);

// While one is alive on a thread, nothing is captured on that thread: queues refuse pushes.
class SuppressCapture final {
 public:
  SuppressCapture();
  ~SuppressCapture();
  SuppressCapture(const SuppressCapture&) = delete;
  SuppressCapture& operator=(const SuppressCapture&) = delete;

 private:
  bool previous_;
};

bool capture_suppressed() noexcept;

}  // namespace quillmetry
