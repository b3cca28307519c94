// utf8.h
//
// UTF-8 helpers for text that comes from outside (window titles, child-process output, files):
// validation, repair, code-point length and cut. Pure functions; never throw.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

bool is_valid(std::string_view text);

// Replaces every ill-formed sequence by U+FFFD, one replacement per maximal ill-formed subpart
// (the W3C/Unicode "best practice", as most runtimes decode with errors="replace").
std::string repair(std::string_view text);

// Number of code points of valid UTF-8 text (ill-formed bytes count one each).
std::size_t length(std::string_view text);

// The first `max_code_points` code points of `text` (never splits a sequence).
std::string cut(std::string_view text, std::size_t max_code_points);

// Appends the UTF-8 encoding of `code_point` (U+FFFD for surrogates and values above U+10FFFF).
void append(std::string& out, char32_t code_point);

}  // namespace base::utf8
