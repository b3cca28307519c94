// gzip.h
//
// gzip framing (RFC 1952) over zlib, for request bodies that travel with "Content-Encoding: gzip"
// and for tests that read such bodies back. compress() and decompress() are pure functions;
// a Compressor builds one gzip member from pieces written in turn, so a large body is never held
// twice (once as text, once compressed). Inputs of any size are fed to zlib in chunks (zlib
// counts what it is handed in 32 bits).
// Thread safety: the functions are thread-safe; one Compressor belongs to one thread at a time.
// Failure: GzipError (a std::runtime_error) when zlib refuses or the input is not gzip data.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace base::gzip {

class GzipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One gzip member built from the pieces given to write(), in order. The bytes equal those of
// compress() over the pieces joined.
class Compressor {
 public:
  // `level` as for compress(). `expected_input` (bytes, 0: unknown) reserves room for the
  // compressed form of that much input up front, so the output need not be moved while it
  // grows; room that is never written is never touched.
  explicit Compressor(int level = -1, std::size_t expected_input = 0);
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Compresses `data` into the member. Refused (GzipError) after finish().
  void write(std::string_view data);
  Compressor& operator<<(std::string_view data) {
    write(data);
    return *this;
  }

  // Ends the member and hands over its bytes; the compressor takes no more input after it.
  std::string finish();

  // Bytes written so far (the uncompressed size).
  std::size_t written() const noexcept { return written_; }

 private:
  void run(std::string_view data, int flush);

  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::string out_;
  std::size_t written_ = 0;
  bool finished_ = false;
};

// The gzip stream of `data` at zlib `level` (0..9; -1 is zlib's default, 6).
std::string compress(std::string_view data, int level = -1);

// The data of a gzip stream (concatenated members are read in turn). Refuses output longer than
// `max_output` bytes, so a small hostile stream cannot exhaust memory.
std::string decompress(std::string_view data, std::size_t max_output = 256u << 20);

}  // namespace base::gzip
