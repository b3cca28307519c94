// value.h
//
// Value: what the telemetry client accepts as "any value" of its host. A closed set of kinds, so
// bounding and encoding never call into the host's own formatting code: a host type can only
// enter as one of these kinds, or as an Opaque that names its type.
//   null, bool, integer (64-bit), big integer (decimal digits, for magnitudes past 64 bits),
//   float, text (UTF-8), bytes, list, set, map (ordered, keys of any kind), exception, opaque.
// Values are plain data: copyable, comparable, thread-compatible (no shared state).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"

namespace quillmetry {

class Value;

struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// An integer too wide for 64 bits, kept as its decimal text (an optional "-" and digits without
// leading zeros). Bounding keeps it while its magnitude needs fewer than 4096 bits.
struct BigInt {
  std::string decimal;
  bool operator==(const BigInt&) const = default;
  // Parses "[-]digits"; throws std::invalid_argument for anything else.
  static BigInt parse(std::string_view text);
  // Number of bits of the magnitude (0 for zero).
  std::size_t bit_length() const;
};

struct List {
  std::vector<Value> items;
  bool operator==(const List&) const;
};

// Keeps insertion order; bounding turns it into a list.
struct Set {
  std::vector<Value> items;
  bool operator==(const Set&) const;
};

// Keys of any kind, in insertion order; a later insert of an equal key replaces the value.
struct Map {
  std::vector<std::pair<Value, Value>> entries;
  bool operator==(const Map&) const;
};

// An exception as the client reports it: its type name and its argument list.
struct ExceptionValue {
  std::string type;
  std::vector<Value> args;
  bool operator==(const ExceptionValue&) const;
};

// A host object of a kind outside the set; only its type name travels.
struct Opaque {
  std::string type_name;
  bool operator==(const Opaque&) const = default;
};

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, BigInt, double, std::string,
                               Bytes, List, Set, Map, ExceptionValue, Opaque>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned u) : v_(static_cast<std::int64_t>(u)) {}
  Value(unsigned long u);
  Value(unsigned long long u);
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(BigInt b) : v_(std::move(b)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Set s) : v_(std::move(s)) {}
  Value(Map m) : v_(std::move(m)) {}
  Value(ExceptionValue e) : v_(std::move(e)) {}
  Value(Opaque o) : v_(std::move(o)) {}

  // A map from text keys, in the given order: Value::object({{"a", 1}, {"b", "x"}}).
  static Value object(std::initializer_list<std::pair<std::string, Value>> entries);
  static Value list(std::initializer_list<Value> items);

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <typename T>
  const T& as() const {
    return std::get<T>(v_);
  }
  template <typename T>
  T& as() {
    return std::get<T>(v_);
  }
  bool is_null() const { return is<std::nullptr_t>(); }

  // For a map: the value of the first text key equal to `key`, or null.
  const Value* find(std::string_view key) const;
  // For a map (a null value becomes an empty map first): sets `key`, replacing an equal key.
  void set(std::string key, Value value);

  // The client's name of this value's kind, used in placeholders: "null", "bool", "int",
  // "float", "text", "bytes", "list", "set", "map", "exception", or an Opaque's type name.
  std::string type_name() const;

  bool operator==(const Value& other) const { return v_ == other.v_; }

  // JSON values map onto null, bool, integer (or big integer past int64), float, text, list and
  // map. Going back, sets become lists, bytes and opaques their placeholder texts, exceptions
  // maps with "type" and "args", non-text keys their type placeholders, big integers past
  // uint64 their decimal text, and NaN and infinities null (JSON has no spelling for them).
  static Value from_json(const base::json::Value& json);
  base::json::Value to_json() const;

 private:
  Storage v_;
};

}  // namespace quillmetry
