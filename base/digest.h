// digest.h
//
// Message digests of byte strings (libcrypto). Pure functions; never throw (apart from
// std::bad_alloc).
#pragma once

#include <string>
#include <string_view>

namespace base::digest {

// The SHA-1 digest of `bytes` as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view bytes);

}  // namespace base::digest
