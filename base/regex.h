// regex.h
//
// Regex: one compiled regular expression (PCRE2, Perl syntax) for the text patterns the system
// applies to outside input (scrubbing, rules). Patterns and subjects are UTF-8 and matched as
// Unicode: `\w`, `\d`, `\s` and `\b` follow the Unicode properties, `.` and classes take whole
// code points (so `[—-]` holds two characters), and case-insensitive matching folds Unicode case.
//
// Failure: a pattern that does not compile raises RegexError, naming the pattern and the PCRE2
// message. Matching never throws for any subject (apart from std::bad_alloc): a subject that is
// not well-formed UTF-8 gives RegexStatus::bad_input (callers repair outside text first, see
// base/utf8.h), and a match that runs into the backtracking limits gives RegexStatus::limit, so
// each caller decides what a pathological subject means to it.
//
// Thread safety: a compiled Regex is immutable; any number of threads may match with the same
// object (or copies of it, which share the compiled code) at once. Each call uses its own match
// data. Positions are byte offsets into the subject.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// A pattern that does not compile. what() reads: regex "<pattern>": <PCRE2 message> at offset N.
class RegexError : public std::runtime_error {
 public:
  RegexError(std::string pattern, const std::string& message, std::size_t offset);
  const std::string& pattern() const noexcept { return pattern_; }
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::string pattern_;
  std::size_t offset_;
};

struct RegexOptions {
  bool case_insensitive = false;
  bool multiline = false;  // ^ and $ also match at line breaks
  bool dotall = false;     // . also matches a line break
  bool extended = false;   // white space and # comments in the pattern are ignored
  // Bounds on the work of one match attempt (PCRE2's match and depth limits). A subject that
  // needs more gives RegexStatus::limit instead of running for minutes on catastrophic
  // backtracking.
  std::uint32_t match_limit = 1'000'000;
  std::uint32_t depth_limit = 10'000;
};

enum class RegexStatus {
  matched,    // at least one match
  no_match,   // the whole subject was searched; nothing matched
  limit,      // a match attempt hit the match or depth limit; the search stopped there
  bad_input,  // the subject is not well-formed UTF-8 (or PCRE2 refused it otherwise)
};

const char* to_string(RegexStatus status);

struct RegexSpan {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t begin = npos;
  std::size_t end = npos;
  bool matched() const { return begin != npos; }
  std::size_t size() const { return matched() ? end - begin : 0; }
};

class Regex;
namespace detail {
struct RegexCompiled;
}

// The outcome of one match: its status and, when matched, the spans of group 0 (the whole match)
// and of every capturing group. Holds views into the subject, which must outlive it; it shares
// the compiled pattern (for group names), so the Regex itself may go first.
class RegexMatch {
 public:
  RegexMatch() = default;

  RegexStatus status() const { return status_; }
  explicit operator bool() const { return status_ == RegexStatus::matched; }

  // Group 0 and the capturing groups; zero when not matched.
  std::size_t group_count() const { return spans_.size(); }
  // The span of a group; an unmatched group (or an index past the last) gives an empty span.
  RegexSpan span(std::size_t group = 0) const;
  // The text of a group, or nullopt when it did not take part in the match.
  std::optional<std::string_view> group(std::size_t index) const;
  // By name; raises std::invalid_argument for a name the pattern does not define.
  std::optional<std::string_view> group(std::string_view name) const;
  // The text of the whole match (empty when not matched).
  std::string_view text() const;

 private:
  friend class Regex;
  RegexStatus status_ = RegexStatus::no_match;
  std::string_view subject_;
  std::vector<RegexSpan> spans_;
  std::shared_ptr<const detail::RegexCompiled> compiled_;
};

// All non-overlapping matches, left to right. On limit or bad_input the matches found before the
// stop are kept and `status` says why the search ended.
struct RegexMatches {
  RegexStatus status = RegexStatus::no_match;
  std::vector<RegexMatch> matches;
};

// The result of a substitution. On limit or bad_input `text` is the subject unchanged and `count`
// is 0: a half-replaced text is never handed out.
struct RegexSubstitution {
  RegexStatus status = RegexStatus::no_match;
  std::string text;
  std::size_t count = 0;
};

class Regex {
 public:
  using Replacer = std::function<std::string(const RegexMatch&)>;

  // Compiles once (JIT-compiled too where PCRE2 supports it). Raises RegexError.
  explicit Regex(std::string_view pattern, RegexOptions options = {});

  const std::string& pattern() const;
  // Number of capturing groups (group 0 not counted).
  std::size_t capture_count() const;
  // Index of a named group, or nullopt.
  std::optional<std::size_t> group_index(std::string_view name) const;

  // A match that starts exactly at `start` (it need not reach the end of the subject).
  RegexMatch match(std::string_view subject, std::size_t start = 0) const;
  // The first match at or after `start`.
  RegexMatch search(std::string_view subject, std::size_t start = 0) const;
  // Every non-overlapping match; an empty match right after another match is kept, and the
  // search then moves on by one code point.
  RegexMatches findall(std::string_view subject) const;
  // Replaces every match by `replacement`, taken literally (no group references).
  RegexSubstitution sub(std::string_view subject, std::string_view replacement) const;
  // Replaces every match by what `replacer` returns for it.
  RegexSubstitution sub(std::string_view subject, const Replacer& replacer) const;

 private:
  RegexMatch run(std::string_view subject, std::size_t start, std::uint32_t flags) const;

  std::shared_ptr<const detail::RegexCompiled> compiled_;
};

}  // namespace base
