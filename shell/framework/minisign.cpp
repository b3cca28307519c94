/*
 * Parses minisign public keys and signature files with libsodium, and checks a package against
 * them. Both parsers split the text into lines, trim blanks, decode base64 strictly and cut the
 * decoded bytes at fixed offsets: two algorithm bytes, an eight-byte key id, then the key or the
 * signature. verify() relies on those fixed sizes. It checks the key id, then the global signature
 * over the signature and the trusted comment, then the version tokens, and last the BLAKE2b digest
 * of the package. Every entry point first makes sure libsodium is initialised.
 */
#include "shell/framework/minisign.h"

#include <sodium.h>

#include <mutex>
#include <vector>

#include "shell/framework/app.h"

namespace fw::minisign {
namespace {

// std::call_once leaves the flag unset when the lambda throws, so a failed initialisation is tried
// again on the next call rather than remembered.
void sodium_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw Error("the signature library cannot start");
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Accepts only standard base64 with padding and no ignored characters, and only when the whole
// text is consumed. The buffer of size/4*3+3 bytes is large enough for any decoding: a
// 56-character line gets 45 bytes and decodes to 42.
std::vector<std::uint8_t> from_base64(std::string_view text, const char* what) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    throw Error(std::string(what) + " is not valid base64");
  }
  out.resize(length);
  return out;
}

// The lines of a text, each without its line end; a final line end adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

PublicKey parse_public_key(std::string_view setting) {
  sodium_ready();
  const std::string_view b64 = trim(setting);
  if (b64.empty()) throw Error("this build has no release-signing key");
  const std::vector<std::uint8_t> file = from_base64(b64, "the release-signing key");
  const std::vector<std::string_view> lines =
      lines_of(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  // Trailing blank lines are not dropped here, so the decoded key file must hold exactly the
  // comment line and the key line.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    throw Error("the release-signing key is not a minisign public key");
  }
  const std::vector<std::uint8_t> raw = from_base64(trim(lines[1]), "the release-signing key");
  // The 42 bytes are "Ed", eight bytes of key id, then the 32-byte Ed25519 key.
  if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd') {
    throw Error("the release-signing key is not a minisign Ed25519 public key");
  }
  PublicKey key;
  std::copy(raw.begin() + 2, raw.begin() + 10, key.key_id.begin());
  std::copy(raw.begin() + 10, raw.end(), key.key.begin());
  return key;
}

Signature parse_signature(std::string_view text) {
  sodium_ready();
  std::vector<std::string_view> lines = lines_of(text);
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    throw Error("the signature is not a minisign signature file");
  }
  const std::vector<std::uint8_t> raw = from_base64(trim(lines[1]), "the signature");
  if (raw.size() != 74) throw Error("the signature has the wrong length");
  // Both forms decode to 74 bytes (2 algorithm, 8 key id, 64 signature), so only the algorithm
  // bytes tell legacy "Ed" from prehashed "ED".
  if (raw[0] == 'E' && raw[1] == 'd') {
    throw Error("legacy signatures of the whole package are refused; sign prehashed");
  }
  if (raw[0] != 'E' || raw[1] != 'D') throw Error("the signature uses an unknown algorithm");
  Signature sig;
  std::copy(raw.begin() + 2, raw.begin() + 10, sig.key_id.begin());
  std::copy(raw.begin() + 10, raw.end(), sig.signature.begin());
  // The comment is kept untrimmed because verify() checks the global signature over these exact
  // bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  const std::vector<std::uint8_t> global = from_base64(trim(lines[3]), "the global signature");
  if (global.size() != 64) throw Error("the global signature has the wrong length");
  std::copy(global.begin(), global.end(), sig.global_signature.begin());
  return sig;
}

void verify(std::string_view package, const Signature& signature, const PublicKey& key,
            std::string_view version) {
  sodium_ready();
  // Comparing the ids first gives a clearer reason than a failed signature check when the package
  // was signed with another key.
  if (signature.key_id != key.key_id) {
    throw Error("the package is signed with another key than this build's");
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment, so neither
  // can be swapped without failing here.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0) {
    throw Error("the signature's trusted comment does not verify");
  }
  // Tokens are separated by blanks; every "version:" token must name this release.
  bool named = false;
  std::string_view rest = signature.trusted_comment;
  // For "timestamp:1 version:3.0.0\tfile:x" the tokens are timestamp:1, version:3.0.0 and file:x,
  // and only the middle one is compared. The comparison is exact, so version:3.0.0-rc1 does not
  // name 3.0.0.
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \t");
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    if (!token.starts_with("version:")) continue;
    if (token.substr(8) != version) {
      throw Error("the package is signed as version " + std::string(token.substr(8)) + ", not " +
                  std::string(version));
    }
    named = true;
  }
  if (!named) throw Error("the signature names no version");

  // This is unkeyed BLAKE2b at its 64-byte maximum output. The prehashed signature is checked over
  // this digest, not over the package bytes.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(package.data()), package.size(),
                     nullptr, 0);
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                  key.key.data()) != 0) {
    throw Error("the package does not match its signature");
  }
}

}  // namespace fw::minisign
