#include "base/gzip.h"

#include <zlib.h>

#include <string>

namespace base::gzip {
namespace {

// windowBits 15 plus 16 selects the gzip wrapper instead of zlib's own.
constexpr int kGzipWindowBits = 15 + 16;
constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

std::string compress(std::string_view data, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw GzipError("gzip: deflateInit2 failed");
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw GzipError("gzip: deflate did not finish");
  out.resize(produced);
  return out;
}

std::string decompress(std::string_view data, std::size_t max_output) {
  std::string out;
  std::size_t offset = 0;
  // A gzip file may hold several members one after the other; read them all.
  do {
    z_stream zs{};
    if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) throw GzipError("gzip: inflateInit2 failed");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
    zs.avail_in = static_cast<uInt>(data.size() - offset);
    int rc = Z_OK;
    char buffer[kChunk];
    while (rc != Z_STREAM_END) {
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
    offset += zs.total_in;
    inflateEnd(&zs);
  } while (offset < data.size());
  return out;
}

}  // namespace base::gzip
