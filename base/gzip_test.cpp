#include "base/gzip.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zlib.h>

#include <cstdint>
#include <string>

#include "tests/support/sanitizer.h"

namespace base {
namespace {

TEST(Gzip, RoundTripsAndRefusesWhatIsNotGzip) {
  const std::string text(5000, 'z');
  const std::string packed = gzip::compress(text, 9);
  ASSERT_GE(packed.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
  EXPECT_EQ(gzip::decompress(packed), text);
  EXPECT_EQ(gzip::decompress(gzip::compress("")), "");
  EXPECT_EQ(gzip::decompress(gzip::compress("ab") + gzip::compress("cd")), "abcd");
  EXPECT_THROW(gzip::decompress("plain text"), gzip::GzipError);
  EXPECT_THROW(gzip::decompress(packed.substr(0, packed.size() / 2)), gzip::GzipError);
  EXPECT_THROW(gzip::decompress(packed, 100), gzip::GzipError);
}

// Pieces written in turn give the very bytes of one compress() over the whole text, whatever
// the cut, with or without room reserved up front.
TEST(Gzip, CompressorPiecesGiveTheBytesOfTheWholeText) {
  std::string text;
  std::uint32_t x = 12345;
  for (int i = 0; i < 300000; ++i) {
    x = x * 1103515245u + 12345u;
    text += static_cast<char>('a' + (x >> 16) % 7);
    if (i % 97 == 0) text += "{\"window_title\":\"Caf\\u00e9\"}";
  }
  const std::string whole = gzip::compress(text, 9);
  for (const std::size_t cut : {std::size_t{1}, std::size_t{1000}, std::size_t{70000}}) {
    for (const std::size_t reserve : {std::size_t{0}, text.size()}) {
      gzip::Compressor compressor(9, reserve);
      for (std::size_t at = 0; at < text.size(); at += cut) {
        compressor << std::string_view(text).substr(at, cut);
      }
      EXPECT_EQ(compressor.written(), text.size());
      EXPECT_EQ(compressor.finish(), whole) << "pieces of " << cut << ", reserve " << reserve;
    }
  }
  gzip::Compressor done;
  done.write("x");
  EXPECT_EQ(gzip::decompress(done.finish()), "x");
  EXPECT_THROW(done.write("y"), gzip::GzipError);
  EXPECT_THROW(done.finish(), gzip::GzipError);
}

// How many bytes a gzip stream inflates to, without holding them.
std::uint64_t inflated_size(const std::string& packed) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  std::uint64_t total = 0;
  static char buffer[1 << 20];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    total += sizeof buffer - zs.avail_out;
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return total;
}

// zlib counts its input in 32 bits; an input past 4 GiB must still be compressed whole. The
// input is a read-only anonymous mapping: its pages are all the one zero page, so the test
// costs time, not memory.
TEST(Gzip, CompressesAnInputPastFourGibibytesWhole) {
  if (corvane_test::kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer shadows the 4 GiB read: most of the machine's memory";
  }
  constexpr std::size_t kSize = (std::size_t{4} << 30) + (std::size_t{1} << 20) + 3;
  void* map = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  const std::string packed = gzip::compress(std::string_view(static_cast<char*>(map), kSize), 1);
  munmap(map, kSize);
  EXPECT_EQ(inflated_size(packed), kSize);
}

}  // namespace
}  // namespace base
