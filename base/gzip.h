// gzip.h
//
// gzip framing (RFC 1952) over zlib, for request bodies that travel with "Content-Encoding: gzip"
// and for tests that read such bodies back. Pure functions; thread-safe.
// Failure: GzipError (a std::runtime_error) when zlib refuses or the input is not gzip data.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace base::gzip {

class GzipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The gzip stream of `data` at zlib `level` (0..9; -1 is zlib's default, 6).
std::string compress(std::string_view data, int level = -1);

// The data of a gzip stream (concatenated members are read in turn). Refuses output longer than
// `max_output` bytes, so a small hostile stream cannot exhaust memory.
std::string decompress(std::string_view data, std::size_t max_output = 256u << 20);

}  // namespace base::gzip
