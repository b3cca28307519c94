// text.h
//
// Text helpers that the monitor's probes rely on: white-space stripping with the Unicode
// white-space set (not only ASCII: tools print non-breaking and wide spaces too) and the
// AppleScript string literal that every outside value travels in when it is put into a script.
// Pure functions; never throw (apart from std::bad_alloc).
#pragma once

#include <string>
#include <string_view>

namespace base::text {

// True for the code points that count as white space: ASCII \t \n \v \f \r and space, U+001C to
// U+001F, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t code_point);

// `text` without leading and trailing white space. Bytes that are not well-formed UTF-8 are
// never taken for white space and stop the stripping where they stand.
std::string_view strip(std::string_view text);

// `value` as an AppleScript string literal: enclosed in double quotes, with every backslash
// and double quote escaped by a backslash. Whatever `value` holds, the script sees exactly one
// string and nothing of it as code.
std::string applescript_string_literal(std::string_view value);

}  // namespace base::text
