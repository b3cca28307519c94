// encoding.h
//
// The telemetry wire form of events: compact JSON ("," and ":"), every character outside
// printable ASCII as a lower-case \u escape (surrogate pairs past the basic plane), map keys in
// insertion order, non-finite floats as NaN, Infinity and -Infinity, floats with a decimal point
// or exponent so they read back as floats.
// Thread safety: pure functions. Failure: encode_event throws OversizedEvent; decode_event
// throws std::invalid_argument on text that is not of this form.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quillmetry/value.h"

namespace quillmetry {

inline constexpr std::size_t DEFAULT_MAX_EVENT_BYTES = 262144;
inline constexpr std::size_t ENCODE_MAX_LENGTH = 8192;
inline constexpr long ENCODE_NODE_BUDGET = 1024;

class OversizedEvent : public std::invalid_argument {
 public:
  OversizedEvent() : std::invalid_argument("Report exceeds byte budget") {}
};

// The bounded copy (8192 characters, 1024 nodes) written compactly. Writing stops at the first
// piece that takes the output past max_bytes, which throws OversizedEvent; exactly max_bytes
// bytes pass.
std::string encode_event(const Value& event, std::size_t max_bytes = DEFAULT_MAX_EVENT_BYTES);

// The same writer without bounding or budget, for values that are already bounded (a batch of
// popped events). Kinds outside JSON are written as their bounded forms.
std::string write_compact(const Value& value);

// Reads text written above back into a Value: integers past 64 bits as BigInt, NaN and the
// infinities as floats.
Value decode_event(std::string_view text);

}  // namespace quillmetry
