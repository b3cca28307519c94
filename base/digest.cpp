/*
 * Computes a SHA-1 digest with libcrypto's one-shot EVP_Digest and spells it out as lower-case
 * hexadecimal.
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include <new>

namespace base::digest {

std::string sha1_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
    // Only an allocation failure inside libcrypto gets here.
    throw std::bad_alloc();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // Each byte becomes two digits, high nibble first: 0x3a gives "3a", and SHA-1's 20 bytes give
    // 40 digits.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace base::digest
