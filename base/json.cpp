#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/utf8.h"

// The one instantiation of the value type's members (see json.h).
template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  const char text[] = {'\\',
                       'u',
                       kHex[(unit >> 12) & 0xF],
                       kHex[(unit >> 8) & 0xF],
                       kHex[(unit >> 4) & 0xF],
                       kHex[unit & 0xF]};
  out.append(text, sizeof text);
}

// The short escapes; 0 for a character that has none.
char short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    default:
      return 0;
  }
}

void append_quoted(std::string& out, std::string_view text, Escape escape) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Copy the run of printable ASCII that needs no escape in one go.
    std::size_t run_end = pos;
    while (run_end < text.size()) {
      const auto c = static_cast<unsigned char>(text[run_end]);
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') break;
      ++run_end;
    }
    out.append(text.substr(pos, run_end - pos));
    pos = run_end;
    if (pos >= text.size()) break;

    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (const char s = short_escape(c)) {
        out.push_back('\\');
        out.push_back(s);
      } else if (c < 0x20 || escape == Escape::kAscii) {
        append_u_escape(out, c);
      } else {
        out.push_back(static_cast<char>(c));  // DEL in UTF-8 mode
      }
      ++pos;
      continue;
    }

    const std::size_t start = pos;
    const char32_t cp = utf8::next(text, pos);
    if (escape == Escape::kUtf8) {
      // utf8::next yields U+FFFD also for an ill-formed subpart, which must not be copied.
      const std::string_view bytes = text.substr(start, pos - start);
      if (cp == utf8::kReplacement && bytes != "\xEF\xBF\xBD") {
        utf8::append(out, utf8::kReplacement);
      } else {
        out.append(bytes);
      }
    } else if (cp < 0x10000) {
      append_u_escape(out, static_cast<unsigned>(cp));
    } else {
      const unsigned v = static_cast<unsigned>(cp) - 0x10000;
      append_u_escape(out, 0xD800 | (v >> 10));
      append_u_escape(out, 0xDC00 | (v & 0x3FF));
    }
  }
  out.push_back('"');
}

class Writer final {
 public:
  Writer(const WriteOptions& options, std::string& out)
      : options_(options),
        out_(out),
        item_separator_(options.layout == Layout::kSpaced ? ", " : ","),
        key_separator_(options.layout == Layout::kCompact ? ":" : ": ") {}

  void value(const Value& v, int depth) {
    switch (v.type()) {
      case Value::value_t::null:
        out_ += "null";
        break;
      case Value::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        break;
      case Value::value_t::number_integer:
        integer(v.get<std::int64_t>());
        break;
      case Value::value_t::number_unsigned:
        integer(v.get<std::uint64_t>());
        break;
      case Value::value_t::number_float:
        out_ += float_text(v.get<double>());
        break;
      case Value::value_t::string:
        append_quoted(out_, v.get_ref<const std::string&>(), options_.escape);
        break;
      case Value::value_t::array:
        array(v, depth + 1);
        break;
      case Value::value_t::object:
        object(v, depth + 1);
        break;
      case Value::value_t::binary:
        throw JsonError("binary values cannot be written as JSON");
      case Value::value_t::discarded:
        throw JsonError("a discarded value cannot be written as JSON");
    }
  }

 private:
  template <typename Int>
  void integer(Int n) {
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, result.ptr);
  }

  void check_depth(int level) const {
    if (level > kMaxDepth) throw JsonError("JSON value nested too deeply");
  }

  void item_start(bool first, int level) {
    if (!first) out_ += item_separator_;
    if (options_.layout == Layout::kIndented) newline(level);
  }

  void newline(int level) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(level) * 2, ' ');
  }

  void array(const Value& v, int level) {
    check_depth(level);
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      item_start(first, level);
      first = false;
      value(item, level);
    }
    if (options_.layout == Layout::kIndented) newline(level - 1);
    out_.push_back(']');
  }

  void member(bool first, int level, std::string_view key, const Value& item) {
    item_start(first, level);
    append_quoted(out_, key, options_.escape);
    out_ += key_separator_;
    value(item, level);
  }

  void object(const Value& v, int level) {
    check_depth(level);
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    out_.push_back('{');
    const auto& members = v.get_ref<const Value::object_t&>();
    if (options_.sort_keys) {
      // Sorting the repaired keys gives the runtime's code-point order (UTF-8 byte order is
      // code-point order) also for keys that arrived ill-formed.
      std::vector<std::pair<std::string, const Value*>> sorted;
      sorted.reserve(members.size());
      for (const auto& [key, item] : members) sorted.emplace_back(utf8::repair(key), &item);
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      bool first = true;
      for (const auto& [key, item] : sorted) {
        member(first, level, key, *item);
        first = false;
      }
    } else {
      bool first = true;
      for (const auto& [key, item] : members) {
        member(first, level, key, item);
        first = false;
      }
    }
    if (options_.layout == Layout::kIndented) newline(level - 1);
    out_.push_back('}');
  }

  const WriteOptions& options_;
  std::string& out_;
  const char* item_separator_;
  const char* key_separator_;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of the \uXXXX escape at `pos` (pointing at the backslash), or -1.
long u_escape_at(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high_surrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// One pass over the raw text before the real parser sees it: false when it opens more than
// `max_depth` containers at once (brackets inside strings do not count); when `lone_surrogates`
// is given, records where a \u escape names a lone surrogate (the real parser would fail the
// whole text on one). Errors of any other kind are left to the parser. With `marks`, it also
// records where the top-level container opens, where each comma directly inside it stands and
// where it closes: the bounds of its elements, once the parser has taken the text.
bool prescan(std::string_view text, int max_depth, std::vector<std::size_t>* lone_surrogates,
             std::vector<std::size_t>* marks = nullptr) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (depth == 0 && marks != nullptr) marks->push_back(i);
        if (++depth > max_depth) return false;
      } else if (c == ']' || c == '}') {
        if (--depth == 0 && marks != nullptr) marks->push_back(i);
      } else if (c == ',' && depth == 1 && marks != nullptr) {
        marks->push_back(i);
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      const long unit = lone_surrogates != nullptr ? u_escape_at(text, i) : -1;
      if (unit < 0) {
        ++i;  // a short escape, or a broken one the parser reports (or one not looked into)
      } else if (is_high_surrogate(unit) && is_low_surrogate(u_escape_at(text, i + 6))) {
        i += 11;
      } else {
        if (is_high_surrogate(unit) || is_low_surrogate(unit)) lone_surrogates->push_back(i);
        i += 5;
      }
    }
  }
  return true;
}

std::string without_exception_id(const char* what) {
  // nlohmann prefixes "[json.exception.parse_error.101] "; the rest reads well on its own.
  std::string_view text(what);
  if (!text.empty() && text.front() == '[') {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  // "; last read: '...'" quotes the input, which may be any file's first line: an error text
  // goes into logs, so it keeps only the position and what was wrong.
  if (const auto quoted = text.find("; last read:"); quoted != std::string_view::npos) {
    text = text.substr(0, quoted);
  }
  return std::string(text);
}

}  // namespace

std::string write(const Value& value, const WriteOptions& options) {
  std::string out;
  Writer(options, out).value(value, 0);
  return out;
}

std::string float_text(double value) {
  if (!std::isfinite(value)) throw JsonError("NaN and infinite floats cannot be written as JSON");
  std::string out;
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  // Scientific to_chars gives the shortest round-trip digits as "d[.ddd]e[+-]XX".
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const auto e = sci.find('e');
  std::string digits(sci.substr(0, e));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);

  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto int_digits = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_digits) {
        out += digits;
        out.append(int_digits - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_digits);
        out.push_back('.');
        out.append(digits, int_digits);
      }
    }
    return out;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out.push_back('0');
  out += std::to_string(magnitude);
  return out;
}

std::string quote(std::string_view text, Escape escape) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text, escape);
  return out;
}

namespace {

// The text the real parser gets: `text` itself, or `repaired` with each lone surrogate escape
// replaced by that of U+FFFD. nullopt (and `error` filled) when it is nested too deeply.
std::optional<std::string_view> prepared(std::string_view text, std::string& repaired,
                                         std::string* error,
                                         std::vector<std::size_t>* marks = nullptr) {
  std::vector<std::size_t> lone_surrogates;
  if (!prescan(text, kMaxDepth, &lone_surrogates, marks)) {
    if (error != nullptr) *error = "JSON text nested too deeply";
    return std::nullopt;
  }
  if (lone_surrogates.empty()) return text;
  repaired.reserve(text.size());
  std::size_t copied = 0;
  for (const std::size_t at : lone_surrogates) {
    repaired.append(text.substr(copied, at - copied));
    repaired += "\\ufffd";
    copied = at + 6;
  }
  repaired.append(text.substr(copied));
  return std::string_view(repaired);
}

}  // namespace

std::optional<Value> parse(std::string_view text, std::string* error) {
  std::string repaired;
  const std::optional<std::string_view> input = prepared(text, repaired, error);
  if (!input) return std::nullopt;
  try {
    return Value::parse(input->data(), input->data() + input->size());
  } catch (const std::exception& e) {
    if (error != nullptr) *error = without_exception_id(e.what());
    return std::nullopt;
  }
}

bool SaxHandler::parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                             const nlohmann::detail::exception& ex) {
  error_ = without_exception_id(ex.what());
  return false;
}

namespace {

bool parse_prepared(std::string_view input, SaxHandler& handler, std::string* error) {
  if (Value::sax_parse(input.data(), input.data() + input.size(), &handler)) return true;
  if (error != nullptr) *error = handler.error();
  return false;
}

// Checks that the text is a JSON list and counts its elements, building nothing.
class ListShape final : public SaxHandler {
 public:
  std::size_t elements() const { return elements_; }

  bool null() override { return scalar(); }
  bool boolean(bool /*val*/) override { return scalar(); }
  bool number_integer(number_integer_t /*val*/) override { return scalar(); }
  bool number_unsigned(number_unsigned_t /*val*/) override { return scalar(); }
  bool number_float(number_float_t /*val*/, const string_t& /*s*/) override { return scalar(); }
  bool string(string_t& /*val*/) override { return scalar(); }
  bool binary(binary_t& /*val*/) override { return scalar(); }
  bool start_object(std::size_t /*elements*/) override { return open(false); }
  bool key(string_t& /*val*/) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*elements*/) override { return open(true); }
  bool end_array() override { return close(); }

 private:
  bool scalar() {
    if (depth_ == 1) ++elements_;
    return depth_ > 0;  // a text, number or null alone is no list
  }
  bool open(bool is_array) {
    if (depth_ == 0 && !is_array) return false;
    if (depth_ == 1) ++elements_;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::size_t elements_ = 0;
};

}  // namespace

bool parse_events(std::string_view text, SaxHandler& handler, std::string* error) {
  std::string repaired;
  const std::optional<std::string_view> input = prepared(text, repaired, error);
  return input && parse_prepared(*input, handler, error);
}

std::optional<std::vector<std::string_view>> list_element_texts(std::string_view text,
                                                                std::string* error) {
  std::string repaired;
  std::vector<std::size_t> marks;
  const std::optional<std::string_view> input = prepared(text, repaired, error, &marks);
  ListShape shape;
  if (!input || !parse_prepared(*input, shape, error)) return std::nullopt;
  // The parser took the text as a list: the marks are its brackets and the commas between its
  // elements (a repaired escape keeps its length, so they stand where they stood).
  std::vector<std::string_view> elements;
  elements.reserve(shape.elements());
  constexpr std::string_view kSpace = " \t\r\n";
  for (std::size_t k = 0; k + 1 < marks.size(); ++k) {
    std::string_view element = text.substr(marks[k] + 1, marks[k + 1] - marks[k] - 1);
    element.remove_prefix(std::min(element.find_first_not_of(kSpace), element.size()));
    element.remove_suffix(element.size() - (element.find_last_not_of(kSpace) + 1));
    if (!element.empty()) elements.push_back(element);
  }
  if (elements.size() != shape.elements()) {
    if (error != nullptr) error->clear();  // never for a text the parser took
    return std::nullopt;
  }
  return elements;
}

bool nested_deeper_than(std::string_view text, int max_depth) {
  return !prescan(text, max_depth, nullptr);
}

bool is_truthy(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return false;
    case Value::value_t::boolean:
      return value.get<bool>();
    case Value::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Value::value_t::number_float:
      return value.get<double>() != 0.0;
    case Value::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    default:
      return !value.empty();
  }
}

}  // namespace base::json
