#include "base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <string>

namespace base::gzip {
namespace {

// windowBits 15 plus 16 selects the gzip wrapper instead of zlib's own.
constexpr int kGzipWindowBits = 15 + 16;
constexpr std::size_t kChunk = 64 * 1024;
// The most handed to zlib at once: avail_in and avail_out are 32-bit counts.
constexpr std::size_t kMaxZlibSpan = std::size_t{1} << 30;
constexpr std::size_t kOutputStep = 256 * 1024;

Bytef* bytes(const char* data) { return reinterpret_cast<Bytef*>(const_cast<char*>(data)); }

}  // namespace

struct Compressor::Stream {
  z_stream zs{};
};

Compressor::Compressor(int level, std::size_t expected_input)
    : stream_(std::make_unique<Stream>()) {
  if (deflateInit2(&stream_->zs, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw GzipError("gzip: deflateInit2 failed");
  }
  if (expected_input > 0) {
    out_.reserve(deflateBound(&stream_->zs, static_cast<uLong>(expected_input)) + kChunk);
  }
}

Compressor::~Compressor() { deflateEnd(&stream_->zs); }

void Compressor::write(std::string_view data) {
  if (finished_) throw GzipError("gzip: write after finish");
  run(data, Z_NO_FLUSH);
  written_ += data.size();
}

std::string Compressor::finish() {
  if (finished_) throw GzipError("gzip: finish called twice");
  run({}, Z_FINISH);
  finished_ = true;
  return std::move(out_);
}

void Compressor::run(std::string_view data, int flush) {
  z_stream& zs = stream_->zs;
  std::size_t offset = 0;
  for (;;) {
    const std::size_t span = std::min(data.size() - offset, kMaxZlibSpan);
    zs.next_in = bytes(data.data() + offset);
    zs.avail_in = static_cast<uInt>(span);
    // Z_FINISH applies only once the last piece of the input is in zlib's hands.
    const bool last = offset + span == data.size();
    const int mode = last ? flush : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      // The output grows by doubling; zlib is handed one chunk of it at a time, so only the
      // bytes written are ever touched.
      if (out_.capacity() - out_.size() < kChunk) {
        out_.reserve(std::max(out_.capacity() * 2, out_.size() + kChunk));
      }
      const std::size_t before = out_.size();
      const std::size_t room = std::min(out_.capacity() - before, kOutputStep);
      out_.resize(before + room);
      zs.next_out = reinterpret_cast<Bytef*>(out_.data() + before);
      zs.avail_out = static_cast<uInt>(room);
      rc = deflate(&zs, mode);
      out_.resize(before + room - zs.avail_out);
      if (rc == Z_STREAM_ERROR) throw GzipError("gzip: deflate failed");
    } while (zs.avail_in > 0 || zs.avail_out == 0 || (mode == Z_FINISH && rc != Z_STREAM_END));
    offset += span;
    if (last) break;
  }
}

std::string compress(std::string_view data, int level) {
  Compressor compressor(level);
  compressor.write(data);
  return compressor.finish();
}

std::string decompress(std::string_view data, std::size_t max_output) {
  std::string out;
  std::size_t offset = 0;
  // A gzip file may hold several members one after the other; read them all.
  do {
    z_stream zs{};
    if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) throw GzipError("gzip: inflateInit2 failed");
    std::size_t consumed = 0;  // of this member, in 64 bits: zlib's own counter may be 32
    int rc = Z_OK;
    char buffer[kChunk];
    while (rc != Z_STREAM_END) {
      if (zs.avail_in == 0) {
        const std::size_t left = data.size() - offset - consumed;
        zs.next_in = bytes(data.data() + offset + consumed);
        zs.avail_in = static_cast<uInt>(std::min(left, kMaxZlibSpan));
        consumed += zs.avail_in;
      }
      zs.next_out = reinterpret_cast<Bytef*>(buffer);
      zs.avail_out = sizeof buffer;
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        inflateEnd(&zs);
        throw GzipError(rc == Z_BUF_ERROR ? "gzip: truncated stream" : "gzip: invalid data");
      }
      const std::size_t got = sizeof buffer - zs.avail_out;
      if (out.size() + got > max_output) {
        inflateEnd(&zs);
        throw GzipError("gzip: output too large");
      }
      out.append(buffer, got);
    }
    offset += consumed - zs.avail_in;
    inflateEnd(&zs);
  } while (offset < data.size());
  return out;
}

}  // namespace base::gzip
