// yaml_reader.h
//
// Reads a YAML document into a JSON-like value (insertion-ordered maps), typing plain scalars by
// the YAML 1.1 rules that configuration files are commonly written against: null (~, null, empty),
// booleans (true/false, yes/no, on/off in lower, Capitalised and UPPER case), integers (decimal,
// 0x, 0b, a leading 0 for octal, "_" between digits) and floats (a "." needed; an exponent needs
// its sign; .inf, .nan). Quoted scalars are always text. Keys become their text.
// Mappings convert in time linear in their size.
// Thread safety: pure function. Failure: YamlError (std::runtime_error) for invalid YAML, a key
// that is not a scalar, an alias inside the node it names (a cycle), nesting deeper than 64
// levels, or a document that expands past 100000 nodes (aliases). The error gives the position
// and the fault, never the document's text.
#pragma once

#include <stdexcept>
#include <string_view>

#include "base/json.h"

namespace quillmetry {

class YamlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An empty document reads as null.
base::json::Value parse_yaml(std::string_view text);

// The YAML 1.1 reading of one plain scalar (exposed for tests).
base::json::Value resolve_plain_scalar(std::string_view text);

}  // namespace quillmetry
