// minisign.h
//
// Verification of minisign signatures, the form releases are signed in: the public key (the
// base64 of the two-line public-key file, as the build setting holds it), the four-line
// signature file, and the check of a package against both. Only the prehashed form ("ED": a
// BLAKE2b-512 digest of the package signed with Ed25519) is accepted; the legacy form signs the
// raw bytes and is refused. The trusted comment is covered by the global signature and must
// carry the token "version:<version>" of the release it is installed as, so an older signed
// package cannot be relabelled as a newer one.
// Thread safety: pure functions. Failure: fw::Error with the reason.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace fw::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key from its setting: base64 of "untrusted comment: ...\n<base64 of Ed, id, key>\n".
PublicKey parse_public_key(std::string_view setting);
Signature parse_signature(std::string_view text);

// Throws fw::Error unless `signature` was made by `key` over `package` and its trusted comment
// names `version`. The cheap checks run before the package is hashed.
void verify(std::string_view package, const Signature& signature, const PublicKey& key,
            std::string_view version);

}  // namespace fw::minisign
