/*
 * Wraps the 8-bit PCRE2 API. The constructor compiles with UTF and Unicode properties plus the
 * chosen options, tries JIT, builds a match context carrying the work limits, and reads the
 * capture count and name table into a RegexCompiled shared through shared_ptr. run() is the single
 * matching path, used by match (anchored), search and findall. It turns PCRE2 return codes into
 * RegexStatus and copies the ovector into spans. findall repeats run() and handles empty matches;
 * sub splices replacements between findall's spans. Each RegexMatch keeps the compiled pattern
 * alive, so named lookups work after the Regex is gone.
 */
#include "base/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <map>
#include <utility>

namespace base {
namespace {

// pcre2_get_error_message returns the message length, or a negative code when the error number is
// unknown or the buffer is too small; then only the number is reported.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

std::string error_text(const std::string& pattern, const std::string& message, std::size_t offset) {
  return "regex \"" + pattern + "\": " + message + " at offset " + std::to_string(offset);
}

// Lets unique_ptr free the match data on every return path of run(), including a thrown exception.
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Only these three codes become RegexStatus::limit; run() reports any other negative code as
// bad_input.
bool is_limit(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
         rc == PCRE2_ERROR_HEAPLIMIT;
}

// Moves past the code point at `pos` of text already known to be well-formed UTF-8.
std::size_t next_code_point(std::string_view text, std::size_t pos) {
  // UTF-8 continuation bytes have the form 10xxxxxx. For example, with "é" (C3 A9) at pos 0: pos
  // becomes 1, and A9 & 0xC0 is 0x80, so pos moves on to 2.
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

RegexError::RegexError(std::string pattern, const std::string& message, std::size_t offset)
    : std::runtime_error(error_text(pattern, message, offset)),
      pattern_(std::move(pattern)),
      offset_(offset) {}

const char* to_string(RegexStatus status) {
  switch (status) {
    case RegexStatus::matched:
      return "matched";
    case RegexStatus::no_match:
      return "no match";
    case RegexStatus::limit:
      return "match limit reached";
    case RegexStatus::bad_input:
      return "subject is not well-formed UTF-8";
  }
  return "unknown";
}

namespace detail {

// Owns the PCRE2 code and match context. Copying is deleted so the destructor frees them exactly
// once; Regex copies and RegexMatch objects share it through shared_ptr.
struct RegexCompiled {
  std::string pattern;
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  std::size_t captures = 0;
  std::map<std::string, std::size_t, std::less<>> names;

  RegexCompiled() = default;
  RegexCompiled(const RegexCompiled&) = delete;
  RegexCompiled& operator=(const RegexCompiled&) = delete;
  ~RegexCompiled() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }

  std::optional<std::size_t> index_of(std::string_view name) const {
    const auto it = names.find(name);
    if (it == names.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace detail

Regex::Regex(std::string_view pattern, RegexOptions options) {
  auto compiled = std::make_shared<detail::RegexCompiled>();
  compiled->pattern = std::string(pattern);

  // PCRE2_UTF treats pattern and subject as UTF-8 and checks the subject's encoding; PCRE2_UCP
  // makes \w, \d, \s and \b use Unicode properties.
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP;
  if (options.case_insensitive) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dotall) flags |= PCRE2_DOTALL;
  if (options.extended) flags |= PCRE2_EXTENDED;

  int error = 0;
  PCRE2_SIZE offset = 0;
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 flags, &error, &offset, nullptr);
  // compiled is already owned by a shared_ptr, so throwing here or at the context check frees
  // whatever was allocated through its destructor.
  if (compiled->code == nullptr) {
    throw RegexError(compiled->pattern, pcre2_message(error), offset);
  }
  // JIT is an optimisation only: where it is not available the interpreter runs the same pattern.
  (void)pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);

  compiled->context = pcre2_match_context_create(nullptr);
  if (compiled->context == nullptr) throw std::bad_alloc();
  // The limits sit in the context, which is passed to every pcre2_match call, so both JIT and
  // interpreter runs obey them.
  pcre2_set_match_limit(compiled->context, options.match_limit);
  pcre2_set_depth_limit(compiled->context, options.depth_limit);

  std::uint32_t captures = 0;
  pcre2_pattern_info(compiled->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  compiled->captures = captures;

  std::uint32_t name_count = 0;
  std::uint32_t entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(compiled->code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(compiled->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(compiled->code, PCRE2_INFO_NAMETABLE, &table);
  // Each name-table entry is entry_size bytes: the group number in two big-endian bytes, then the
  // NUL-terminated name. For example, group 3 starts with 0x00 0x03.
  for (std::uint32_t i = 0; i < name_count; ++i) {
    const PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
    const std::size_t number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
    compiled->names.emplace(reinterpret_cast<const char*>(entry + 2), number);
  }
  compiled_ = std::move(compiled);
}

const std::string& Regex::pattern() const { return compiled_->pattern; }

std::size_t Regex::capture_count() const { return compiled_->captures; }

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  return compiled_->index_of(name);
}

RegexMatch Regex::run(std::string_view subject, std::size_t start, std::uint32_t flags) const {
  RegexMatch result;
  result.subject_ = subject;
  result.compiled_ = compiled_;
  // start equal to the size is allowed, so an empty match at the very end can still be found.
  // Anything beyond it is bad_input and never reaches PCRE2.
  if (start > subject.size()) {
    result.status_ = RegexStatus::bad_input;
    return result;
  }
  // Fresh match data per call keeps concurrent calls on one Regex independent.
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(compiled_->code, nullptr));
  if (!data) throw std::bad_alloc();

  const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = pcre2_match(compiled_->code, bytes, subject.size(), start, flags, data.get(),
                       compiled_->context);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // The JIT stack is small and fixed; the interpreter keeps its backtracking on the heap,
    // bounded by the depth limit, so it decides whether this subject is really too costly.
    rc = pcre2_match(compiled_->code, bytes, subject.size(), start, flags | PCRE2_NO_JIT,
                     data.get(), compiled_->context);
  }
  if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) {
    result.status_ = RegexStatus::no_match;
    return result;
  }
  // Any other negative code, such as a UTF-8 error, ends as bad_input.
  if (rc < 0) {
    result.status_ = is_limit(rc) ? RegexStatus::limit : RegexStatus::bad_input;
    return result;
  }
  // The ovector holds a begin/end pair per group. Unset groups keep the default npos span, so
  // matched() is false for them. For example, "(a)(b)?" on "a" gives three spans, the last one
  // unmatched.
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  const std::size_t groups = compiled_->captures + 1;
  result.spans_.resize(groups);
  for (std::size_t i = 0; i < groups; ++i) {
    if (ovector[2 * i] == PCRE2_UNSET) continue;
    result.spans_[i] = RegexSpan{ovector[2 * i], ovector[2 * i + 1]};
  }
  result.status_ = RegexStatus::matched;
  return result;
}

RegexMatch Regex::match(std::string_view subject, std::size_t start) const {
  return run(subject, start, PCRE2_ANCHORED);
}

RegexMatch Regex::search(std::string_view subject, std::size_t start) const {
  return run(subject, start, 0);
}

RegexMatches Regex::findall(std::string_view subject) const {
  RegexMatches all;
  std::size_t pos = 0;
  // After an empty match, the next attempt is anchored at the same position and may not be empty
  // there. If it fails, pos moves one code point. For example, "a*" on "ba" gives "" at 0, then
  // "a" at 1, then "" at 2.
  bool after_empty = false;
  // The first call checks the whole subject's UTF-8; later calls start at code-point boundaries
  // of the same, already checked text.
  std::uint32_t check = 0;
  while (true) {
    const std::uint32_t flags =
        check | (after_empty ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0u);
    RegexMatch m = run(subject, pos, flags);
    check = PCRE2_NO_UTF_CHECK;
    if (m.status_ == RegexStatus::no_match) {
      if (!after_empty || pos >= subject.size()) break;
      // Nothing non-empty starts where the empty match was: move on by one code point.
      pos = next_code_point(subject, pos);
      after_empty = false;
      continue;
    }
    // On limit or bad_input, the matches found so far are kept and the status says why the search
    // stopped.
    if (m.status_ != RegexStatus::matched) {
      all.status = m.status_;
      return all;
    }
    const RegexSpan whole = m.spans_[0];
    after_empty = whole.begin == whole.end;
    pos = whole.end;
    all.matches.push_back(std::move(m));
  }
  all.status = all.matches.empty() ? RegexStatus::no_match : RegexStatus::matched;
  return all;
}

RegexSubstitution Regex::sub(std::string_view subject, std::string_view replacement) const {
  // Each call copies the replacement as it is; "$1" stays literal text.
  return sub(subject, [replacement](const RegexMatch&) { return std::string(replacement); });
}

RegexSubstitution Regex::sub(std::string_view subject, const Replacer& replacer) const {
  RegexSubstitution out;
  RegexMatches all = findall(subject);
  out.status = all.status;
  // Covers no_match as well as limit and bad_input: the subject comes back unchanged with count 0.
  if (all.status != RegexStatus::matched) {
    out.text = std::string(subject);
    return out;
  }
  // copied marks the end of the previous match. findall's matches are ordered and non-overlapping,
  // so whole.begin - copied is never negative.
  std::size_t copied = 0;
  for (const RegexMatch& m : all.matches) {
    const RegexSpan whole = m.span(0);
    out.text.append(subject.substr(copied, whole.begin - copied));
    out.text.append(replacer(m));
    copied = whole.end;
  }
  out.text.append(subject.substr(copied));
  out.count = all.matches.size();
  return out;
}

RegexSpan RegexMatch::span(std::size_t group) const {
  // An index past the last group gives a default span, which reads as unmatched.
  if (group >= spans_.size()) return {};
  return spans_[group];
}

std::optional<std::string_view> RegexMatch::group(std::size_t index) const {
  const RegexSpan s = span(index);
  if (!s.matched()) return std::nullopt;
  return subject_.substr(s.begin, s.end - s.begin);
}

std::optional<std::string_view> RegexMatch::group(std::string_view name) const {
  // A default-constructed RegexMatch has no compiled pattern, so every name raises
  // invalid_argument.
  const auto index = compiled_ != nullptr ? compiled_->index_of(name) : std::nullopt;
  if (!index) throw std::invalid_argument("regex has no group named \"" + std::string(name) + "\"");
  return group(*index);
}

std::string_view RegexMatch::text() const { return group(0).value_or(std::string_view{}); }

}  // namespace base
