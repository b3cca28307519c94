// release_fixtures.h
//
// What tests of the self-update path need to make releases at test time: gzip tar packages with
// any entries (also the unsafe ones an installer must refuse), and minisign key pairs with
// signatures, either from the real `minisign` tool (keys made with -G -W in a temp directory)
// or from libsodium directly (for forms the tool will not make). No secret key is ever stored
// outside the test's temp directory or memory.
// Thread safety: none needed; each object belongs to one test.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_test {

struct PackageEntry {
  enum class Kind { kFile, kDir, kSymlink, kHardlink, kCharDevice, kFifo };
  Kind kind = Kind::kFile;
  std::string name;
  std::string data;  // file content, or the link's target
  mode_t mode = 0644;
};

PackageEntry file_entry(std::string name, std::string data, mode_t mode = 0644);
PackageEntry dir_entry(std::string name, mode_t mode = 0755);
PackageEntry link_entry(std::string name, std::string target);

// A tar (ustar/pax), gzip-compressed unless `gzip` is false.
std::string make_package(const std::vector<PackageEntry>& entries, bool gzip = true);

// The smallest good release: an executable `corvane` script printing `version`, and a data file.
std::string make_release_package(std::string_view version);

// The build setting's form of a public-key file: its whole text in base64.
std::string pubkey_setting_of(std::string_view public_key_file);

// A key pair made by the `minisign` tool in a temp directory of its own.
class MinisignTool {
 public:
  // nullopt when the tool is not installed or fails.
  static std::optional<MinisignTool> generate();
  ~MinisignTool();
  MinisignTool(MinisignTool&& other) noexcept;
  MinisignTool& operator=(MinisignTool&&) = delete;

  std::string pubkey_setting() const;
  // The signature file of `data` (legacy: the tool's whole-file form).
  std::string sign(std::string_view data, std::string_view trusted_comment,
                   bool legacy = false) const;

 private:
  explicit MinisignTool(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

// A key pair held in memory, signing as minisign does.
class SodiumSigner {
 public:
  SodiumSigner();
  std::string pubkey_setting() const;
  std::string sign(std::string_view data, std::string_view trusted_comment,
                   bool legacy = false) const;
  std::array<std::uint8_t, 8> key_id{};

 private:
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

}  // namespace corvane_test
