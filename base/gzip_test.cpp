#include "base/gzip.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace base
