// text.h
//
// Text helpers that the monitor's probes and rules rely on: white-space stripping and splitting
// with the Unicode white-space set (not only ASCII: tools print non-breaking and wide spaces
// too), Unicode lower- and upper-casing (ICU, root locale), the AppleScript string literal that
// every outside value travels in when it is put into a script, and the rounding of shown numbers.
// The application/x-www-form-urlencoded serializer of the WHATWG URL Standard, for query strings
// the desktop application builds.
// Pure functions; never throw (apart from std::bad_alloc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::text {

// True for the code points that count as white space: ASCII \t \n \v \f \r and space, U+001C to
// U+001F, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t code_point);

// `text` without leading and trailing white space. Bytes that are not well-formed UTF-8 are
// never taken for white space and stop the stripping where they stand.
std::string_view strip(std::string_view text);

// The words of `text`: the non-empty runs between white space, in order (so leading, trailing
// and repeated white space give no empty words). Views into `text`.
std::vector<std::string_view> split(std::string_view text);

// `text` lower-cased with the full Unicode mapping of the root locale (one code point may become
// several: U+0130 gives "i" and U+0307; a final capital sigma gives U+03C2). Ill-formed UTF-8 is
// repaired to U+FFFD first, so the result is always valid UTF-8.
std::string lower(std::string_view text);

// `text` upper-cased with the full Unicode mapping of the root locale (U+00DF gives "SS"), with
// the same repair as lower().
std::string upper(std::string_view text);

// `value` as an AppleScript string literal: enclosed in double quotes, with every backslash
// and double quote escaped by a backslash. Whatever `value` holds, the script sees exactly one
// string and nothing of it as code.
std::string applescript_string_literal(std::string_view value);

// `value` rounded to one decimal the way the companions' numbers are shown: the one-decimal value
// nearest to the exact binary value of `value`, a tie going to the even digit (so 0.25 gives
// 0.2 and 2.675 stays 2.7, since its binary value lies above the tie). Non-finite values come
// back unchanged.
double round_one_decimal(double value);

// The whole number nearest to `value`, a tie going to the even one (2.5 gives 2). `value` must
// be finite and within the range of std::int64_t.
std::int64_t round_to_integer(double value);

// One name or value in application/x-www-form-urlencoded form: a blank becomes "+", ASCII
// letters, digits and "*", "-", ".", "_" stay, every other byte of the UTF-8 text becomes "%"
// and two upper-case hex digits. Ill-formed UTF-8 is repaired to U+FFFD first, as the standard's
// strings are always well-formed.
std::string form_urlencode(std::string_view text);

// The pairs serialized in order: name "=" value, joined by "&". An empty value still gives its
// name and the equals sign; no pairs give the empty text.
std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace base::text

namespace base::text {

// ---- form decoding ----

// One name or value decoded as application/x-www-form-urlencoded: "+" becomes a space, a percent
// escape of two hex digits becomes its byte (a "%" that starts none is kept as it is), and the
// bytes are read as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string form_unescape(std::string_view text);

// The name-value pairs of `input` decoded as application/x-www-form-urlencoded, in order:
// split on "&" (empty pieces skipped), name and value split at the first "=", "+" becomes a
// space, percent escapes of two hex digits become their byte (a "%" that starts none is kept as
// it is), and the bytes are read as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view input);

// The value of `name` in `pairs`: the last one when it occurs more than once.
std::optional<std::string> form_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view name);

// `text` without its control characters, for labels a person reads (titles, menu items): the C0
// controls U+0000 to U+001F (tab and line feed included), DEL and the C1 controls U+0080 to
// U+009F are dropped; every other character, and any byte that is not well-formed UTF-8, is
// kept as it is and in its place.
std::string drop_control_chars(std::string_view text);

}  // namespace base::text
