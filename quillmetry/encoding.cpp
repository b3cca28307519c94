/*
 * Writes events as compact JSON text and reads that text back. Writer walks a Value recursively
 * and appends pieces to one string, checking the byte limit after every piece, so an oversized
 * event throws partway through rather than being cut. Reader is a recursive-descent parser over a
 * string_view with a single cursor. It caps nesting at 512 and accepts NaN and the infinities as
 * bare words. Surrogate escapes are joined into pairs, ill-formed UTF-8 is repaired, and integers
 * too large for 64 bits are read as BigInt.
 */
#include "quillmetry/encoding.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "base/json.h"
#include "base/utf8.h"
#include "quillmetry/bounds.h"

namespace quillmetry {
namespace {

// Single-use: fill it with value(), then take() moves the text out.
class Writer {
 public:
  explicit Writer(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  std::string take() { return std::move(out_); }

  // Chooses the output form from which variant alternative is held. Sets are written as lists, so
  // they read back as lists.
  void value(const Value& v) {
    const auto& s = v.storage();
    if (std::holds_alternative<std::nullptr_t>(s)) {
      piece("null");
    } else if (const auto* b = std::get_if<bool>(&s)) {
      piece(*b ? "true" : "false");
    } else if (const auto* i = std::get_if<std::int64_t>(&s)) {
      piece(std::to_string(*i));
    } else if (const auto* big = std::get_if<BigInt>(&s)) {
      piece(big->decimal);
    } else if (const auto* d = std::get_if<double>(&s)) {
      // Non-finite floats become bare NaN, Infinity and -Infinity. These are not standard JSON,
      // but Reader::value accepts them.
      if (std::isnan(*d)) {
        piece("NaN");
      } else if (std::isinf(*d)) {
        piece(*d > 0 ? "Infinity" : "-Infinity");
      } else {
        piece(base::json::float_text(*d));
      }
    } else if (const auto* text = std::get_if<std::string>(&s)) {
      string(*text);
    } else if (const auto* list = std::get_if<List>(&s)) {
      items(list->items);
    } else if (const auto* set = std::get_if<Set>(&s)) {
      items(set->items);
    } else if (const auto* map = std::get_if<Map>(&s)) {
      piece("{");
      bool first = true;
      for (const auto& [key, item] : map->entries) {
        if (!first) piece(",");
        first = false;
        // A key that is not text is written as a placeholder naming its kind. For example, an
        // integer key is written as "<" + its type name + " key>", so its value is lost.
        string(key.is<std::string>() ? key.as<std::string>() : "<" + key.type_name() + " key>");
        piece(":");
        value(item);
      }
      piece("}");
    } else {
      // Bytes, exceptions and opaques: their bounded forms, without the bounds.
      value(bounded_value(v, std::numeric_limits<std::size_t>::max() / 8,
                          std::numeric_limits<long>::max()));
    }
  }

 private:
  void items(const std::vector<Value>& list) {
    piece("[");
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (k > 0) piece(",");
      value(list[k]);
    }
    piece("]");
  }

  // The size check runs after the piece is appended, so the piece that crosses max_bytes throws
  // OversizedEvent and the text written so far is dropped.
  void piece(std::string_view text) {
    out_ += text;
    check();
  }

  void check() const {
    if (out_.size() > max_bytes_) throw OversizedEvent();
  }

  // The escapes are base::json's ASCII mode: short forms for the seven that have one, \u for
  // the rest of the controls, DEL and everything past ASCII, ill-formed input as U+FFFD.
  void string(std::string_view text) { piece(base::json::quote(text)); }

  std::size_t max_bytes_;
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The whole text must be a single value; only whitespace may follow it, so "1 2" fails at offset
  // 2.
  Value document() {
    Value v = value(0);
    skip_space();
    if (pos_ != text_.size()) fail("trailing characters");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw std::invalid_argument(std::string("decode_event: ") + what + " at offset " +
                                std::to_string(pos_));
  }

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
  }

  // substr stops at the end of the text, so near the end a word that is too short simply fails to
  // match and leaves pos_ where it was.
  bool consume(std::string_view word) {
    if (text_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  // The depth limit stops recursion on hostile input: 513 nested brackets fail before the stack
  // can grow further.
  Value value(int depth) {
    if (depth > 512) fail("nesting too deep");
    skip_space();
    if (pos_ >= text_.size()) fail("unexpected end");
    const char c = text_[pos_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') return Value(string());
    if (consume("null")) return Value();
    if (consume("true")) return Value(true);
    if (consume("false")) return Value(false);
    if (consume("NaN")) return Value(std::numeric_limits<double>::quiet_NaN());
    if (consume("Infinity")) return Value(std::numeric_limits<double>::infinity());
    // This is tested before number(), which would otherwise fail on "-I" with "expected a value".
    if (consume("-Infinity")) return Value(-std::numeric_limits<double>::infinity());
    return number();
  }

  // The empty object is handled before the loop, so a trailing comma such as {"a":1,} fails with
  // "expected a key".
  Value object(int depth) {
    ++pos_;
    Value out{Map{}};
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return out;
    }
    while (true) {
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != '"') fail("expected a key");
      std::string key = string();
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != ':') fail("expected ':'");
      ++pos_;
      out.set(std::move(key), value(depth + 1));
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return out;
      }
      fail("expected ',' or '}'");
    }
  }

  // A trailing comma such as [1,] sends ']' to value(), which fails with "expected a value".
  Value array(int depth) {
    ++pos_;
    List out;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return Value(std::move(out));
    }
    while (true) {
      out.items.push_back(value(depth + 1));
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return Value(std::move(out));
      }
      fail("expected ',' or ']'");
    }
  }

  // Reads exactly four hex digits of either case. For example, "00e9" gives 0xE9.
  long hex4() {
    if (pos_ + 4 > text_.size()) fail("short \\u escape");
    long v = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = text_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= h - '0';
      } else if (h >= 'a' && h <= 'f') {
        v |= h - 'a' + 10;
      } else if (h >= 'A' && h <= 'F') {
        v |= h - 'A' + 10;
      } else {
        fail("bad \\u escape");
      }
    }
    return v;
  }

  // Unescaped bytes, including raw control characters, are copied as they are. Ill-formed UTF-8 in
  // the result is repaired only at the closing quote.
  std::string string() {
    ++pos_;  // the opening quote
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) fail("unterminated text");
      const char c = text_[pos_++];
      if (c == '"') return base::utf8::repair(out);
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) fail("unterminated escape");
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          long unit = hex4();
          char32_t cp = static_cast<char32_t>(unit);
          if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const std::size_t save = pos_;
            pos_ += 2;
            const long low = hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            } else {
              // The second escape is not a low surrogate, so the cursor rewinds and that escape is
              // read again on its own. Only the lone high surrogate becomes U+FFFD.
              pos_ = save;
              cp = base::utf8::kReplacement;
            }
          } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            cp = base::utf8::kReplacement;
          }
          base::utf8::append(out, cp);
          break;
        }
        default:
          fail("bad escape");
      }
    }
  }

  // Scans the number grammar loosely: a sign, digits, an optional fraction and an optional
  // exponent. A '.' or an exponent makes the token a float. A lone "-" fails here.
  Value number() {
    const std::size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    const std::size_t digits_start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    if (pos_ == digits_start) fail("expected a value");
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    if (is_float) {
      double d = 0;
      const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
      // from_chars reports overflow without giving a value, so strtod supplies the saturated one.
      // For example, 1e400 reads as infinity.
      if (ec == std::errc::result_out_of_range) {
        return Value(std::strtod(std::string(token).c_str(), nullptr));
      }
      // Covers a token that from_chars cannot read to its end, such as "1e", where the exponent
      // has no digits.
      if (ec != std::errc() || end != token.data() + token.size()) fail("bad number");
      return Value(d);
    }
    long long i = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), i);
    if (ec == std::errc() && end == token.data() + token.size()) return Value(i);
    // Integer tokens that do not fit in long long, such as 9223372036854775808, are kept as
    // BigInt.
    return Value(BigInt::parse(token));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// The size budget applies to the bounded copy, not to the raw event.
std::string encode_event(const Value& event, std::size_t max_bytes) {
  Writer writer(max_bytes);
  writer.value(bounded_value(event, ENCODE_MAX_LENGTH, ENCODE_NODE_BUDGET));
  return writer.take();
}

// The limit is the largest size_t, so check() never throws.
std::string write_compact(const Value& value) {
  Writer writer(std::numeric_limits<std::size_t>::max());
  writer.value(value);
  return writer.take();
}

Value decode_event(std::string_view text) { return Reader(text).document(); }

}  // namespace quillmetry
