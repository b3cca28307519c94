/*
 * Builds release artefacts in memory for update tests: tar packages written by libarchive into a
 * std::string, and minisign-style public keys and signatures. MinisignTool runs the `minisign`
 * tool and keeps its keys and scratch files in a temp directory that its destructor deletes;
 * SodiumSigner keeps an Ed25519 pair in memory and assembles the signature text itself. Both
 * signers pass their public key through pubkey_setting_of.
 */
#include "tests/support/release_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/files.h"
#include "base/process.h"

namespace corvane_test {
namespace {

// The encoded length counts a terminating NUL, which resize drops: 3 input bytes give a 5-byte
// buffer and a 4-character result.
std::string to_base64(const void* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), size,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_whole(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// sodium_init returns 1 when already done, so calling this before each use is harmless; only a
// negative result throws.
void ready() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
}

}  // namespace

PackageEntry file_entry(std::string name, std::string data, mode_t mode) {
  return {PackageEntry::Kind::kFile, std::move(name), std::move(data), mode};
}
PackageEntry dir_entry(std::string name, mode_t mode) {
  return {PackageEntry::Kind::kDir, std::move(name), "", mode};
}
PackageEntry link_entry(std::string name, std::string target) {
  return {PackageEntry::Kind::kSymlink, std::move(name), std::move(target), 0777};
}

// Each header gets a fixed mtime, so the same entries give the same bytes on every run. Only kFile
// entries get a body; links use data as their target.
std::string make_package(const std::vector<PackageEntry>& entries, bool gzip) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);  // no padding after the compressed stream
  std::string out;
  // The write callback appends every block to `out` and reports it as fully written; no open or
  // close callbacks are needed.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const PackageEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case PackageEntry::Kind::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case PackageEntry::Kind::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case PackageEntry::Kind::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case PackageEntry::Kind::kHardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case PackageEntry::Kind::kCharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      case PackageEntry::Kind::kFifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == PackageEntry::Kind::kFile && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(entry);
  }
  // Closing flushes the final blocks into `out`, so `out` is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The root directory comes first; share/VERSION holds the bare version with no newline.
std::string make_release_package(std::string_view version) {
  return make_package({
      dir_entry("./"),
      file_entry("./corvane", "#!/bin/sh\necho corvane " + std::string(version) + "\n", 0755),
      dir_entry("./share"),
      file_entry("./share/VERSION", std::string(version)),
  });
}

std::string pubkey_setting_of(std::string_view public_key_file) {
  ready();
  return to_base64(public_key_file.data(), public_key_file.size());
}

std::optional<MinisignTool> MinisignTool::generate() {
  char pattern[] = "/tmp/corvane-minisign-XXXXXX";
  // mkdtemp rewrites the X's in place, so `pattern` then holds the new directory's name.
  if (::mkdtemp(pattern) == nullptr) return std::nullopt;
  MinisignTool tool{std::filesystem::path(pattern)};
  base::RunOptions options;
  options.argv = {"minisign",
                  "-G",
                  "-W",
                  "-p",
                  (tool.dir_ / "k.pub").string(),
                  "-s",
                  (tool.dir_ / "k.sec").string()};
  // When the tool is missing or fails, `tool` is destroyed here and its destructor removes the
  // directory.
  if (!base::system_process_runner().run(options).ok()) return std::nullopt;
  return tool;
}

MinisignTool::~MinisignTool() {
  // A moved-from object has an empty dir_, so only the last owner deletes the directory.
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

MinisignTool::MinisignTool(MinisignTool&& other) noexcept : dir_(std::move(other.dir_)) {
  other.dir_.clear();
}

std::string MinisignTool::pubkey_setting() const {
  return pubkey_setting_of(read_whole(dir_ / "k.pub"));
}

std::string MinisignTool::sign(std::string_view data, std::string_view trusted_comment,
                               bool legacy) const {
  const std::filesystem::path file = dir_ / "package";
  const std::filesystem::path sig = dir_ / "package.minisig";
  write_whole(file, data);
  // Removing the old signature first keeps a stale file from an earlier call from being read back
  // as this call's result.
  std::filesystem::remove(sig);
  base::RunOptions options;
  options.argv = {"minisign",    "-S", "-W",         "-s", (dir_ / "k.sec").string(),   "-m",
                  file.string(), "-x", sig.string(), "-t", std::string(trusted_comment)};
  if (legacy) options.argv.push_back("-l");
  const base::RunResult result = base::system_process_runner().run(options);
  if (!result.ok()) throw std::runtime_error("minisign -S failed: " + result.err);
  return read_whole(sig);
}

SodiumSigner::SodiumSigner() {
  ready();
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  randombytes_buf(key_id.data(), key_id.size());
}

std::string SodiumSigner::pubkey_setting() const {
  // raw is the tag "Ed", the 8-byte key id and the 32-byte public key, 42 bytes; wrapped in a
  // public-key file's text, it is base64-encoded again by pubkey_setting_of.
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
  raw.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
  return pubkey_setting_of("untrusted comment: minisign public key\n" +
                           to_base64(raw.data(), raw.size()) + "\n");
}

std::string SodiumSigner::sign(std::string_view data, std::string_view trusted_comment,
                               bool legacy) const {
  std::array<unsigned char, 64> sig{};
  // Legacy signs the data itself; otherwise the 64-byte BLAKE2b digest is signed, and the tag
  // becomes "ED" instead of "Ed" to say which.
  if (legacy) {
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), secret_key_.data());
  } else {
    std::array<unsigned char, 64> digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), secret_key_.data());
  }
  // The signature line is the tag, the key id and the 64-byte signature, 74 bytes before base64.
  std::string line = legacy ? "Ed" : "ED";
  line.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
  line.append(reinterpret_cast<const char*>(sig.data()), sig.size());
  // The global signature covers the data signature followed by the trusted comment, which ties the
  // comment to this signature.
  std::string global_input(reinterpret_cast<const char*>(sig.data()), sig.size());
  global_input += trusted_comment;
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), secret_key_.data());
  // Four lines: untrusted comment, base64 signature line, trusted comment, base64 global
  // signature.
  return "untrusted comment: signature from a test key\n" + to_base64(line.data(), line.size()) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
         to_base64(global.data(), global.size()) + "\n";
}

}  // namespace corvane_test
