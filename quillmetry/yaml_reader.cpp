/*
 * Parses YAML text with yaml-cpp and converts the node tree into the JSON value type. Untagged
 * scalars are resolved by YAML 1.1 rules in this order: null words, boolean words, integers,
 * floats, then text. The Converter walks the tree recursively and counts every node against a
 * document-wide limit. It also keeps a stack of the containers it is inside, which bounds nesting
 * depth and rejects aliases that point back into their own ancestors. Load errors are rethrown as
 * YamlError carrying only the position and the part of the fault message before its first colon.
 */
#include "quillmetry/yaml_reader.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillmetry {
namespace {

constexpr std::size_t kMaxNodes = 100000;
// Configuration is a few levels deep; anything deeper is a mistake or an attack on the stack.
constexpr std::size_t kMaxDepth = 64;

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text == w) return true;
  }
  return false;
}

bool all_in(std::string_view text, std::string_view allowed) {
  if (text.empty()) return false;
  for (char c : text) {
    if (allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string without_underscores(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

// Integer forms of YAML 1.1 (without the sexagesimal one); nullopt when `text` is not one.
std::optional<base::json::Value> as_integer(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  // Prefixes are tried in order: 0b binary, 0x hexadecimal, then any other leading 0 as octal. So
  // "010" is 8 and "09" is rejected. Underscores may sit among the digits, and "0b_" leaves no
  // digits and reads as 0.
  int base = 10;
  std::string_view digits;
  if (body.size() > 2 && body.substr(0, 2) == "0b") {
    base = 2;
    digits = body.substr(2);
    if (!all_in(digits, "01_")) return std::nullopt;
  } else if (body.size() > 2 && body.substr(0, 2) == "0x") {
    base = 16;
    digits = body.substr(2);
    if (!all_in(digits, "0123456789abcdefABCDEF_")) return std::nullopt;
  } else if (body.size() > 1 && body.front() == '0') {
    base = 8;
    digits = body.substr(1);
    if (!all_in(digits, "01234567_")) return std::nullopt;
  } else if (body == "0") {
    return base::json::Value(0);
  } else {
    if (body.front() < '1' || body.front() > '9' || !all_in(body, "0123456789_"))
      return std::nullopt;
    digits = body;
  }
  const std::string clean = without_underscores(digits);
  if (clean.empty()) return base::json::Value(0);
  std::uint64_t magnitude = 0;
  const auto [end, ec] =
      std::from_chars(clean.data(), clean.data() + clean.size(), magnitude, base);
  if (ec == std::errc::result_out_of_range) {
    // Past 64 bits: kept approximately, as a float.
    double approx = 0;
    // Letters in either case map to 10 and up; decimal digits lie below 'A' and map through '0'.
    for (char c : clean) {
      const int d = (c >= 'a') ? c - 'a' + 10 : (c >= 'A') ? c - 'A' + 10 : c - '0';
      approx = approx * base + d;
    }
    return base::json::Value(negative ? -approx : approx);
  }
  if (ec != std::errc() || end != clean.data() + clean.size()) return std::nullopt;
  // The negative range reaches one past INT64_MAX. For "-9223372036854775808" the magnitude is
  // 2^63, which unsigned wraparound turns into INT64_MIN; larger magnitudes fall back to a
  // negative double.
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return base::json::Value(-static_cast<double>(magnitude));
    }
    return base::json::Value(static_cast<std::int64_t>(0 - magnitude));
  }
  // Positive values past INT64_MAX stay exact as JSON unsigned numbers.
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return base::json::Value(magnitude);
  }
  return base::json::Value(static_cast<std::int64_t>(magnitude));
}

// Float forms of YAML 1.1 (without the sexagesimal one).
std::optional<base::json::Value> as_float(std::string_view text) {
  if (one_of(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    return base::json::Value(std::numeric_limits<double>::infinity());
  }
  if (one_of(text, {"-.inf", "-.Inf", "-.INF"})) {
    return base::json::Value(-std::numeric_limits<double>::infinity());
  }
  if (one_of(text, {".nan", ".NaN", ".NAN"})) {
    return base::json::Value(std::numeric_limits<double>::quiet_NaN());
  }
  std::string_view body = text;
  const bool has_sign = !body.empty() && (body.front() == '-' || body.front() == '+');
  if (has_sign) body.remove_prefix(1);
  const auto dot = body.find('.');
  // A float needs a point, so "1e5" is not a float here.
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view whole = body.substr(0, dot);
  std::string_view rest = body.substr(dot + 1);
  std::string_view exponent;
  const auto e = rest.find_first_of("eE");
  if (e != std::string_view::npos) {
    exponent = rest.substr(e + 1);
    rest = rest.substr(0, e);
    // The exponent needs an explicit sign and at least one digit, so "1.0e5" fails while "1.0e+5"
    // is read.
    if (exponent.size() < 2 || (exponent.front() != '+' && exponent.front() != '-') ||
        !all_in(exponent.substr(1), "0123456789")) {
      return std::nullopt;
    }
  }
  if (whole.empty()) {
    // ".5" is a float, but only without a sign, and needs a digit after the point.
    if (has_sign || rest.empty() || rest.front() == '_' || !all_in(rest, "0123456789_"))
      return std::nullopt;
  } else {
    if (whole.front() < '0' || whole.front() > '9' || !all_in(whole, "0123456789_"))
      return std::nullopt;
    if (!rest.empty() && !all_in(rest, "0123456789_")) return std::nullopt;
  }
  // The whole text, sign included, goes to strtod once underscores are removed: "-1_000.5" reads
  // as -1000.5.
  const std::string clean = without_underscores(text);
  return base::json::Value(std::strtod(clean.c_str(), nullptr));
}

class Converter {
 public:
  base::json::Value convert(const YAML::Node& node) {
    // Each call counts one node, so the limit covers scalars and containers alike, including nodes
    // reached again through aliases.
    if (++nodes_ > kMaxNodes) throw YamlError("YAML document too large");
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return nullptr;
      case YAML::NodeType::Scalar:
        return scalar(node);
      case YAML::NodeType::Sequence:
      case YAML::NodeType::Map:
        break;
    }
    // An alias may name a container it stands in ("a: &a [*a]"): without this the conversion
    // would recurse until the stack ran out.
    for (const YAML::Node& open : open_) {
      if (open.is(node)) throw YamlError("YAML alias refers to a node that contains it");
    }
    if (open_.size() >= kMaxDepth) {
      throw YamlError("YAML document nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    open_.push_back(node);
    base::json::Value out = node.IsSequence() ? sequence(node) : mapping(node);
    open_.pop_back();
    return out;
  }

 private:
  base::json::Value sequence(const YAML::Node& node) {
    auto out = base::json::Value::array();
    for (const auto& item : node) out.push_back(convert(item));
    return out;
  }

  // A key that occurs twice keeps its first position and takes its last value. Keys are found
  // through an index: the ordered value's own lookup is a linear search.
  base::json::Value mapping(const YAML::Node& node) {
    auto out = base::json::Value::object();
    auto& entries = out.get_ref<base::json::Value::object_t&>();
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& entry : node) {
      // A null key is stored under the text "null"; sequence and map keys are refused.
      if (!entry.first.IsScalar() && !entry.first.IsNull()) {
        throw YamlError("a mapping key must be a scalar");
      }
      std::string key = entry.first.IsNull() ? "null" : entry.first.Scalar();
      base::json::Value value = convert(entry.second);
      // try_emplace records the index the new entry will get. Entries only grow by appending, so
      // stored positions stay valid. Example: keys a, b, a give [a, b], with a holding the third
      // value.
      const auto [at, fresh] = index.try_emplace(key, entries.size());
      if (fresh) {
        entries.emplace_back(std::move(key), std::move(value));
      } else {
        (entries.begin() + static_cast<std::ptrdiff_t>(at->second))->second = std::move(value);
      }
    }
    return out;
  }

  static base::json::Value scalar(const YAML::Node& node) {
    const std::string& text = node.Scalar();
    const std::string& tag = node.Tag();
    // A str tag or the non-specific "!" tag keeps the scalar as text. Every other tag is resolved
    // like a plain scalar, so "!!str 5" is text, while "!!int 5" and an untagged 5 are both the
    // integer 5.
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return text;
    return resolve_plain_scalar(text);
  }

  std::size_t nodes_ = 0;
  std::vector<YAML::Node> open_;  // the containers being converted, outermost first
};

}  // namespace

// Rules are checked in a fixed order, and anything matching none of them comes back as the text
// itself. The empty scalar is null.
base::json::Value resolve_plain_scalar(std::string_view text) {
  if (one_of(text, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (one_of(text, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) return true;
  if (one_of(text, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"}))
    return false;
  if (auto i = as_integer(text)) return *i;
  if (auto f = as_float(text)) return *f;
  return std::string(text);
}

base::json::Value parse_yaml(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // The position and the fault only: an error goes into logs, and the text around it may
    // hold a value expanded from the environment.
    const std::string fault = e.msg.substr(0, e.msg.find(':'));
    if (e.mark.is_null()) throw YamlError("invalid YAML: " + fault);
    // Marks count from zero, hence the +1 on line and column.
    throw YamlError("invalid YAML at line " + std::to_string(e.mark.line + 1) + ", column " +
                    std::to_string(e.mark.column + 1) + ": " + fault);
  }
  // A fresh Converter per document starts with a zero node count and an empty container stack.
  return Converter().convert(root);
}

}  // namespace quillmetry
