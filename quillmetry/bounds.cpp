/*
 * Makes bounded copies of values and prints them as report text. Bounder copies a Value
 * recursively under four limits: a node budget shared by the whole walk, a depth limit, a
 * per-container item cap and a text length. Whatever passes a limit becomes a marker string or is
 * dropped. safe_repr prints that copy in a JSON-like form and then cuts the text itself to
 * max_length with "...". exception_value, exception_message and safe_traceback turn exceptions
 * into type, message and frame lines within the same cuts. SuppressCapture keeps a per-thread
 * flag.
 */
#include "quillmetry/bounds.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "base/json.h"
#include "base/utf8.h"

namespace quillmetry {
namespace {

// Per thread: setting it on one thread does not affect capture_suppressed on another.
thread_local bool t_capture_suppressed = false;

// Built once on first use, then shared by every cut-off node.
const Value& truncated() {
  static const Value v("<truncated>");
  return v;
}

// Fewer than 4096 bits, decided from the digit count alone except near the boundary, so a huge
// integer costs nothing to refuse.
bool integer_small_enough(const BigInt& value) {
  // A leading minus sign is not counted as a digit.
  std::size_t digits = value.decimal.size();
  if (!value.decimal.empty() && value.decimal.front() == '-') --digits;
  // 2^4095 has 1233 decimal digits: fewer digits are below it, more are at or above it.
  if (digits < 1230) return true;
  if (digits > 1236) return false;
  // Only 1230 to 1236 digits get this far; bit_length then decides exactly against
  // MAX_INTEGER_BITS.
  return value.bit_length() < MAX_INTEGER_BITS;
}

// ASCII text is cut by bytes, and mark appends "..." beyond max_length. For example, "abcdef" with
// max_length 4 gives "abcd...".
std::string cut_text(std::string_view text, std::size_t max_length, bool mark) {
  // Most texts are short ASCII: one byte per character, nothing to repair.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    if (text.size() <= max_length) return std::string(text);
    std::string out(text.substr(0, max_length));
    if (mark) out += "...";
    return out;
  }
  std::string out = base::utf8::cut(text, max_length);
  // This is measured before repair, which can change the size, so only the cut decides whether
  // "..." is added.
  const bool longer = out.size() < text.size();
  out = base::utf8::repair(out);
  if (longer && mark) out += "...";
  return out;
}

// A printable rendering of bytes: b'...' with \\, \' and non-printable bytes escaped.
std::string bytes_text(std::string_view data) {
  // For example, the bytes a, 0x00 and a quote render as b'a\x00\''.
  std::string out = "b'";
  for (unsigned char c : data) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          char buf[5];
          // Five bytes hold the four characters of \xNN plus the terminator.
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        }
    }
  }
  out += "'";
  return out;
}

// One instance per bounded_value call, so the budget is shared across the whole tree.
class Bounder {
 public:
  Bounder(std::size_t max_length, long budget) : max_length_(max_length), budget_(budget) {}

  Value copy(const Value& value, int depth) {
    // The budget is spent before the check, so a budget of N copies N nodes. With a budget of 2,
    // the list [1, 2] leaves one unit after the list, room allows one item, and the result is [1].
    --budget_;
    if (budget_ < 0 || depth > MAX_DEPTH) return truncated();
    const auto& s = value.storage();
    if (std::holds_alternative<std::nullptr_t>(s) || std::holds_alternative<bool>(s) ||
        std::holds_alternative<double>(s) || std::holds_alternative<std::int64_t>(s)) {
      return value;
    }
    if (const auto* big = std::get_if<BigInt>(&s)) {
      return integer_small_enough(*big) ? value : Value("<large integer>");
    }
    if (const auto* text = std::get_if<std::string>(&s)) {
      return Value(cut_text(*text, max_length_, true));
    }
    if (const auto* bytes = std::get_if<Bytes>(&s)) {
      // A quarter, because a byte can render as four characters. With max_length 100, 25 bytes are
      // kept.
      const std::size_t keep = max_length_ / 4;
      std::string out = bytes_text(std::string_view(bytes->data).substr(0, keep));
      if (bytes->data.size() > keep) out += "...";
      return Value(std::move(out));
    }
    if (const auto* list = std::get_if<List>(&s)) return copy_items(list->items, depth);
    if (const auto* set = std::get_if<Set>(&s)) return copy_items(set->items, depth);
    if (const auto* map = std::get_if<Map>(&s)) return copy_map(*map, depth);
    // The type name is cut without "...", and the arguments are copied as a list one level deeper.
    if (const auto* exc = std::get_if<ExceptionValue>(&s)) {
      Value out{Map{}};
      out.set("type", Value(cut_text(exc->type, max_length_, false)));
      out.set("args", copy(Value(List{exc->args}), depth + 1));
      return out;
    }
    return Value("<" + value.type_name() + " object>");
  }

 private:
  // The smaller of the item cap and the remaining budget, and zero once the budget is spent. Items
  // past it are dropped without a marker.
  std::size_t room() const {
    return std::min<std::size_t>(MAX_CONTAINER_ITEMS,
                                 budget_ > 0 ? static_cast<std::size_t>(budget_) : 0);
  }

  // Sets come out as lists in the copy.
  Value copy_items(const std::vector<Value>& items, int depth) {
    const std::size_t keep = std::min(room(), items.size());
    List out;
    out.items.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) out.items.push_back(copy(items[i], depth + 1));
    return Value(std::move(out));
  }

  // Keys are not charged to the budget. A non-text key is replaced by its type name.
  Value copy_map(const Map& map, int depth) {
    const std::size_t keep = std::min(room(), map.entries.size());
    Value out{Map{}};
    for (std::size_t i = 0; i < keep; ++i) {
      const auto& [key, item] = map.entries[i];
      std::string key_text = key.is<std::string>()
                                 ? cut_text(key.as<std::string>(), max_length_, false)
                                 : "<" + key.type_name() + " key>";
      out.set(std::move(key_text), copy(item, depth + 1));
    }
    return out;
  }

  std::size_t max_length_;
  long budget_;
};

// Like JSON quoting, except that control bytes become \xNN and bytes from 0x80 up pass through
// unchanged.
void append_quoted(std::string& out, const std::string& text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[7];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void print(std::string& out, const Value& value) {
  const auto& s = value.storage();
  if (std::holds_alternative<std::nullptr_t>(s)) {
    out += "null";
  } else if (const auto* b = std::get_if<bool>(&s)) {
    out += *b ? "true" : "false";
  } else if (const auto* i = std::get_if<std::int64_t>(&s)) {
    out += std::to_string(*i);
  } else if (const auto* big = std::get_if<BigInt>(&s)) {
    out += big->decimal;
  } else if (const auto* d = std::get_if<double>(&s)) {
    // NaN and the infinities are written as bare words, so the output is not strict JSON.
    if (std::isnan(*d)) {
      out += "NaN";
    } else if (std::isinf(*d)) {
      out += *d > 0 ? "Infinity" : "-Infinity";
    } else {
      out += base::json::float_text(*d);
    }
  } else if (const auto* text = std::get_if<std::string>(&s)) {
    append_quoted(out, *text);
  } else if (const auto* list = std::get_if<List>(&s)) {
    out += '[';
    for (std::size_t k = 0; k < list->items.size(); ++k) {
      if (k > 0) out += ", ";
      print(out, list->items[k]);
    }
    out += ']';
  } else if (const auto* map = std::get_if<Map>(&s)) {
    out += '{';
    for (std::size_t k = 0; k < map->entries.size(); ++k) {
      if (k > 0) out += ", ";
      print(out, map->entries[k].first);
      out += ": ";
      print(out, map->entries[k].second);
    }
    out += '}';
  } else {
    // The bounded copy holds none of the other kinds.
    out += "<" + value.type_name() + " object>";
  }
}

// __cxa_demangle allocates with malloc, so free releases it. On failure, the mangled name is
// returned.
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return (status == 0 && out) ? std::string(out.get()) : std::string(name);
}

}  // namespace

Value bounded_value(const Value& value, std::size_t max_length, long node_budget) {
  return Bounder(max_length, node_budget).copy(value, 0);
}

// The text is cut again after printing, because quotes, escapes and separators add characters.
// With max_length 10, a 15-character text becomes 7 characters plus "...". With max_length 2, it
// becomes "..".
std::string safe_repr(const Value& value, std::size_t max_length) {
  std::string text;
  print(text, bounded_value(value, max_length));
  if (base::utf8::length(text) <= max_length) return text;
  const std::size_t keep = max_length >= 3 ? max_length - 3 : 0;
  return base::utf8::cut(text, keep) +
         std::string("...").substr(0, std::min<std::size_t>(3, max_length));
}

std::string exception_message(const ExceptionValue& exception, std::size_t max_length) {
  // A single string argument is returned unquoted, so runtime_error("boom") gives boom. Any other
  // argument list is printed as a list, and none gives [].
  if (exception.args.size() == 1 && exception.args.front().is<std::string>()) {
    return cut_text(exception.args.front().as<std::string>(), max_length, false);
  }
  return safe_repr(Value(List{exception.args}), max_length);
}

std::vector<std::string> safe_traceback(std::string_view type, const ExceptionValue& exception,
                                        const std::vector<TraceFrame>& frames) {
  std::vector<std::string> lines;
  // Only the first MAX_TRACEBACK_FRAMES frames are kept; the later ones are dropped.
  const std::size_t n = std::min(frames.size(), MAX_TRACEBACK_FRAMES);
  lines.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const TraceFrame& f = frames[i];
    lines.push_back("  File " + cut_text(f.file, 1000, false) + ", line " + std::to_string(f.line) +
                    ", in " + cut_text(f.function, 200, false) + "\n");
  }
  // The last line is the type and the message.
  lines.push_back(std::string(type) + ": " + exception_message(exception) + "\n");
  return lines;
}

ExceptionValue exception_value(const std::exception_ptr& error) {
  ExceptionValue out;
  // A null pointer gives type "unknown" with no arguments.
  if (!error) {
    out.type = "unknown";
    return out;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // typeid on a reference yields the dynamic type, and what() becomes the single argument that
    // exception_message prints plainly.
    out.type = demangle(typeid(e).name());
    out.args.emplace_back(std::string(e.what()));
  } catch (...) {
    // A thrown non-exception has no message, only the type the runtime reports.
    const std::type_info* t = abi::__cxa_current_exception_type();
    out.type = t != nullptr ? demangle(t->name()) : "unknown";
  }
  return out;
}

// The previous value is saved and restored by the destructor, so nested guards leave the outer one
// in force.
SuppressCapture::SuppressCapture() : previous_(t_capture_suppressed) {
  t_capture_suppressed = true;
}
SuppressCapture::~SuppressCapture() { t_capture_suppressed = previous_; }

bool capture_suppressed() noexcept { return t_capture_suppressed; }

}  // namespace quillmetry
