// json.h
//
// The one JSON writer of the companions, over nlohmann::ordered_json values (insertion order is
// the key order). Three layouts, two escape modes, floats written the way the original runtime
// wrote them, so files and lines written here are byte-for-byte what peers and stored files expect.
// Thread safety: pure functions. Failure: NaN, infinities, binary values and nesting deeper than
// kMaxDepth throw JsonError; text that is not valid UTF-8 (values and keys) is repaired to U+FFFD
// while writing, never thrown on. parse() never throws.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The value type's members are instantiated and compiled once, in json.cpp: a source that
// reaches this header uses them from there instead of compiling its own copies.
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace base::json {

using Value = nlohmann::ordered_json;

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Containers nested deeper than this are refused by write() and parse(), as the runtime's own
// recursion limit refused them: outside input must not be able to exhaust the stack.
inline constexpr int kMaxDepth = 1000;

enum class Layout {
  kCompact,   // "," and ":"
  kSpaced,    // ", " and ": ", one line
  kIndented,  // two spaces per level; an item line ends with ","; ": " after keys; {} and [] when
              // empty
};

enum class Escape {
  kAscii,  // every character outside 0x20..0x7E as lower-case \uXXXX (surrogate pairs above U+FFFF)
  kUtf8,   // non-ASCII (and DEL) written raw, repaired to valid UTF-8; below 0x20 still escaped
};

struct WriteOptions {
  Layout layout = Layout::kSpaced;
  Escape escape = Escape::kAscii;
  bool sort_keys = false;  // ascending code-point order of the (repaired) keys, at every level
};

// Writes `value` as JSON text. No trailing newline. Integers (signed or unsigned) are written as
// integers and floats through float_text(). Binary values have no JSON form (the runtime refused
// bytes too) and throw JsonError.
std::string write(const Value& value, const WriteOptions& options);
inline std::string write(const Value& value, Layout layout, Escape escape = Escape::kAscii) {
  return write(value, WriteOptions{layout, escape, false});
}

// The runtime's float text: shortest round-trip digits; plain notation with at least one decimal
// when the decimal exponent is in [-4, 16) ("1.0", "0.0001", "1700000000.5"), otherwise
// "1e-05" / "1e+16" / "1.5e+20" style. "-0.0" for negative zero. Throws JsonError for NaN/inf.
std::string float_text(double value);

// A JSON string literal (with the quotes) of `text` in the given escape mode.
std::string quote(std::string_view text, Escape escape = Escape::kAscii);

// JSON truthiness as the service's values are read: null, false, 0, 0.0, "", [] and {} are
// false; everything else is true.
bool is_truthy(const Value& value);

// Parses outside input. Returns nullopt (and fills `error` when given) instead of throwing.
// The error text gives the position and the fault, never the input it read.
// A key that occurs twice keeps its first position and takes its last value. A \u escape of a
// lone surrogate (as a cut-off emoji gives) becomes U+FFFD instead of failing the whole text.
// NaN and Infinity literals, trailing data and nesting deeper than kMaxDepth are errors.
std::optional<Value> parse(std::string_view text, std::string* error = nullptr);

// A reader of parse()'s events for callers that keep only part of a large text: each value is
// handed over as it is read, so nothing of the text's tree is held unless the handler keeps it.
// A syntax error stops the read and is kept, in parse()'s words, for error().
class SaxHandler : public nlohmann::json_sax<Value> {
 public:
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) final;
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

// Reads `text` as parse() reads it (the same depth limit, lone surrogates as U+FFFD), feeding
// `handler`. True when the whole text was read; false on a syntax error (`error` gets parse()'s
// text) or when the handler stopped the read by returning false (`error` is then empty).
bool parse_events(std::string_view text, SaxHandler& handler, std::string* error = nullptr);

// The elements of the JSON list `text`, each as the text it is there (without the white space
// around it), for a caller that keeps a list's elements as they were written. Read as
// parse_events() reads it (the same depth limit); nothing of the elements' trees is built.
// nullopt when `text` is no JSON list: `error` then gets parse()'s text for a syntax error, and
// is empty for JSON whose top level is not a list.
std::optional<std::vector<std::string_view>> list_element_texts(std::string_view text,
                                                                std::string* error = nullptr);

// True when `text`, read as JSON, opens more than `max_depth` containers at once. One pass over
// the raw text, the one parse() makes for kMaxDepth: brackets inside strings do not count, and no
// other fault is looked for (a text it passes may still fail to parse). For a caller that refuses
// deep nesting before anything else of the text is read, or whose cap is below kMaxDepth.
bool nested_deeper_than(std::string_view text, int max_depth);

}  // namespace base::json
