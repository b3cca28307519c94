// json.h
//
// The one JSON writer of the companions, over nlohmann::ordered_json values (insertion order is
// the key order). Three layouts, two escape modes, floats written the way the original runtime
// wrote them, so files and lines written here are byte-for-byte what peers and stored files expect.
// Thread safety: pure functions. Failure: NaN and infinities throw JsonError; text that is not
// valid UTF-8 is repaired to U+FFFD while writing, never thrown on.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base::json {

using Value = nlohmann::ordered_json;

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Layout {
  kCompact,   // "," and ":"
  kSpaced,    // ", " and ": ", one line
  kIndented,  // two spaces per level; an item line ends with ","; ": " after keys; {} and [] when empty
};

enum class Escape {
  kAscii,  // every character outside 0x20..0x7E as lower-case \uXXXX (surrogate pairs above U+FFFF)
  kUtf8,   // non-ASCII written raw (still repaired to valid UTF-8)
};

struct WriteOptions {
  Layout layout = Layout::kSpaced;
  Escape escape = Escape::kAscii;
  bool sort_keys = false;  // ascending byte order of the (UTF-8) keys, at every level
};

// Writes `value` as JSON text. No trailing newline.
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

// Parses outside input. Returns nullopt (and fills `error` when given) instead of throwing.
std::optional<Value> parse(std::string_view text, std::string* error = nullptr);

}  // namespace base::json
