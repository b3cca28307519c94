/*
 * Implements the Value kinds: BigInt parsing and bit counting, element-wise equality of the
 * containers, widening of large unsigned integers into BigInt, text-keyed map access, kind names,
 * and conversion to and from the JSON value type. Both conversions recurse through lists, sets,
 * maps and exception arguments. to_json uses bit_length to decide whether a big integer still fits
 * a JSON unsigned number. Map lookup and replacement are linear scans over the entry vector, so
 * callers see entries in insertion order.
 */
#include "quillmetry/value.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace quillmetry {

// Takes an optional leading "-" and at least one decimal digit. Leading zeros are stripped down to
// one digit and zero loses its sign, so "-007" becomes "-7" and "-0" becomes "0"; "" and "-"
// throw.
BigInt BigInt::parse(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty()) throw std::invalid_argument("BigInt: no digits");
  for (char c : digits) {
    if (c < '0' || c > '9') throw std::invalid_argument("BigInt: not a decimal integer");
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  BigInt out;
  if (negative && digits != "0") out.decimal = "-";
  out.decimal += digits;
  return out;
}

// Converts the decimal text to base-2^32 limbs and counts bits, ignoring the sign. Each pass
// multiplies every limb by 10^k, where k is at most nine digits read, and adds the chunk; a limb
// times at most 10^9 plus a small carry stays inside 64 bits. Example "4294967296": chunk
// 429496729 gives one limb, then chunk 6 with scale 10 turns it into 0 with carry 1, so limbs are
// [0, 1] and the result is 32 + 1 = 33.
std::size_t BigInt::bit_length() const {
  std::string_view digits = decimal;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  // Little-endian base-2^32 limbs, built by multiply-and-add of nine digits at a time.
  std::vector<std::uint32_t> limbs;
  std::size_t pos = 0;
  while (pos < digits.size()) {
    const std::size_t take = std::min<std::size_t>(9, digits.size() - pos);
    std::uint64_t chunk = 0;
    std::uint64_t scale = 1;
    for (std::size_t i = 0; i < take; ++i) {
      chunk = chunk * 10 + static_cast<std::uint64_t>(digits[pos + i] - '0');
      scale *= 10;
    }
    pos += take;
    std::uint64_t carry = chunk;
    for (auto& limb : limbs) {
      const std::uint64_t v = static_cast<std::uint64_t>(limb) * scale + carry;
      limb = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
    while (carry != 0) {
      limbs.push_back(static_cast<std::uint32_t>(carry));
      carry >>= 32;
    }
  }
  while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
  // A zero magnitude leaves no limbs, so it reports 0 bits.
  if (limbs.empty()) return 0;
  std::size_t bits = (limbs.size() - 1) * 32;
  for (std::uint32_t top = limbs.back(); top != 0; top >>= 1) ++bits;
  return bits;
}

// Comparison is element by element and depends on order, so two sets or maps holding the same
// members in a different order compare unequal.
bool List::operator==(const List& o) const { return items == o.items; }
bool Set::operator==(const Set& o) const { return items == o.items; }
bool Map::operator==(const Map& o) const { return entries == o.entries; }
bool ExceptionValue::operator==(const ExceptionValue& o) const {
  return type == o.type && args == o.args;
}

Value::Value(unsigned long u) : Value(static_cast<unsigned long long>(u)) {}

// Magnitudes up to INT64_MAX stay plain integers. Larger ones become a BigInt of their decimal
// text, e.g. 2^63 becomes "9223372036854775808".
Value::Value(unsigned long long u) {
  if (u <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
    v_ = static_cast<std::int64_t>(u);
  } else {
    v_ = BigInt{std::to_string(u)};
  }
}

// Each pair goes through set, so a key given twice keeps its first position and its last value.
Value Value::object(std::initializer_list<std::pair<std::string, Value>> entries) {
  Value out{Map{}};
  for (const auto& [key, value] : entries) out.set(key, value);
  return out;
}

Value Value::list(std::initializer_list<Value> items) { return Value{List{items}}; }

const Value* Value::find(std::string_view key) const {
  if (!is<Map>()) return nullptr;
  for (const auto& [k, v] : as<Map>().entries) {
    if (k.is<std::string>() && k.as<std::string>() == key) return &v;
  }
  return nullptr;
}

// A value that is neither null nor a map makes std::get throw std::bad_variant_access. If a text
// key equal to key exists, its value is replaced in place and keeps its position; otherwise the
// pair is appended.
void Value::set(std::string key, Value value) {
  if (is_null()) v_ = Map{};
  auto& entries = std::get<Map>(v_).entries;
  for (auto& [k, v] : entries) {
    if (k.is<std::string>() && k.as<std::string>() == key) {
      v = std::move(value);
      return;
    }
  }
  entries.emplace_back(Value(std::move(key)), std::move(value));
}

std::string Value::type_name() const {
  struct Names {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(std::int64_t) const { return "int"; }
    std::string operator()(const BigInt&) const { return "int"; }
    std::string operator()(double) const { return "float"; }
    std::string operator()(const std::string&) const { return "text"; }
    std::string operator()(const Bytes&) const { return "bytes"; }
    std::string operator()(const List&) const { return "list"; }
    std::string operator()(const Set&) const { return "set"; }
    std::string operator()(const Map&) const { return "map"; }
    // Exceptions and opaques report the type text they carry, not a fixed kind name.
    std::string operator()(const ExceptionValue& e) const { return e.type; }
    std::string operator()(const Opaque& o) const { return o.type_name; }
  };
  return std::visit(Names{}, v_);
}

// JSON null and discarded both become null. Unsigned numbers go through the unsigned constructor,
// so values past INT64_MAX arrive as BigInt; binary data becomes Bytes.
Value Value::from_json(const base::json::Value& json) {
  using T = base::json::Value::value_t;
  switch (json.type()) {
    case T::null:
    case T::discarded:
      return Value();
    case T::boolean:
      return Value(json.get<bool>());
    case T::number_integer:
      return Value(static_cast<long long>(json.get<std::int64_t>()));
    case T::number_unsigned:
      return Value(static_cast<unsigned long long>(json.get<std::uint64_t>()));
    case T::number_float:
      return Value(json.get<double>());
    case T::string:
      return Value(json.get<std::string>());
    case T::binary: {
      const auto& bin = json.get_binary();
      return Value(Bytes{std::string(bin.begin(), bin.end())});
    }
    case T::array: {
      List list;
      list.items.reserve(json.size());
      for (const auto& item : json) list.items.push_back(from_json(item));
      return Value(std::move(list));
    }
    case T::object: {
      Value out{Map{}};
      for (const auto& [key, item] : json.items()) out.set(key, from_json(item));
      return out;
    }
  }
  return Value();
}

namespace {

// A non-text key collapses to a placeholder of its kind, e.g. an int key becomes "<int key>". Two
// int keys therefore map onto one JSON member, and the later value wins.
std::string key_text(const Value& key) {
  if (key.is<std::string>()) return key.as<std::string>();
  return "<" + key.type_name() + " key>";
}

}  // namespace

base::json::Value Value::to_json() const {
  struct Convert {
    base::json::Value operator()(std::nullptr_t) const { return nullptr; }
    base::json::Value operator()(bool b) const { return b; }
    base::json::Value operator()(std::int64_t i) const { return i; }
    base::json::Value operator()(const BigInt& b) const {
      // A non-negative big integer of at most 64 bits still fits a JSON unsigned number. Negative
      // or wider ones travel as their decimal text.
      if (!b.decimal.empty() && b.decimal.front() != '-' && b.bit_length() <= 64) {
        return static_cast<std::uint64_t>(std::stoull(b.decimal));
      }
      return b.decimal;
    }
    base::json::Value operator()(double d) const {
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    base::json::Value operator()(const std::string& s) const { return s; }
    base::json::Value operator()(const Bytes&) const { return "<bytes object>"; }
    base::json::Value operator()(const List& l) const {
      auto out = base::json::Value::array();
      for (const auto& item : l.items) out.push_back(item.to_json());
      return out;
    }
    base::json::Value operator()(const Set& s) const {
      auto out = base::json::Value::array();
      for (const auto& item : s.items) out.push_back(item.to_json());
      return out;
    }
    base::json::Value operator()(const Map& m) const {
      auto out = base::json::Value::object();
      for (const auto& [k, v] : m.entries) out[key_text(k)] = v.to_json();
      return out;
    }
    base::json::Value operator()(const ExceptionValue& e) const {
      auto args = base::json::Value::array();
      for (const auto& a : e.args) args.push_back(a.to_json());
      return base::json::Value{{"type", e.type}, {"args", args}};
    }
    base::json::Value operator()(const Opaque& o) const { return "<" + o.type_name + " object>"; }
  };
  return std::visit(Convert{}, v_);
}

}  // namespace quillmetry
