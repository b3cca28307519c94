/*
 * Checks sha1_hex against fixed expected digests.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Sha1Hex, KnownVectors) {
  struct Case {
    std::string in;
    const char* hex;
  };
  // The cases cover empty input, a string built with an explicit length so its NUL byte is hashed,
  // and non-ASCII bytes.
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"/", "42099b4af021e53fd8fd4e056c2568d7c2e3ffa8"},
      {std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
      {"caf\xc3\xa9", "f424452a9673918c6f09b0cdd35b20be8e6ae7d7"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::digest::sha1_hex(c.in), c.hex) << c.in;
}

}  // namespace
