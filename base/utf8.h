// utf8.h
//
// UTF-8 helpers for text that comes from outside (window titles, child-process output, files):
// validation, repair, code-point length and cut. Ill-formed input is handled the same way
// everywhere: each maximal ill-formed subpart (the Unicode "best practice", as most runtimes
// decode with errors="replace") stands for one U+FFFD. Overlong forms, surrogates (U+D800 to
// U+DFFF) and values above U+10FFFF are ill-formed. Pure functions; never throw.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

bool is_valid(std::string_view text);

// Replaces every maximal ill-formed subpart by U+FFFD; valid text comes back unchanged.
std::string repair(std::string_view text);

// Decodes the code point that starts at `pos` (which must be < text.size()) and moves `pos`
// past it. An ill-formed subpart gives U+FFFD and moves past that subpart (at least one byte).
char32_t next(std::string_view text, std::size_t& pos);

// Number of code points; each ill-formed subpart counts one, as repair() would replace it.
std::size_t length(std::string_view text);

// The first `max_code_points` code points of `text` as a prefix of its bytes (never splits a
// sequence; ill-formed subparts are kept as they are and count one each).
std::string cut(std::string_view text, std::size_t max_code_points);

// Appends the UTF-8 encoding of `code_point` (U+FFFD for surrogates and values above U+10FFFF).
void append(std::string& out, char32_t code_point);

}  // namespace base::utf8
