// updater.h
//
// The self-update service as the application sees it: the updater is obtained from the
// configuration (endpoints and the release-signing public key of the "updater" plug-in
// settings), checks for a newer release, downloads and installs it with progress callbacks and
// then restarts the application. A package is installed only after its signature verified
// against the configured key.
//
// The release check is a GET of the endpoint with {{current_version}}, {{target}} ("linux" or
// "darwin") and {{arch}} ("x86_64" or "aarch64") filled in. 204 means no release; 200 is a JSON
// object with `version` (semantic version text), `url` (https, or http to a loopback host;
// redirects are never followed), `signature` (the whole minisign signature file of the
// package), optional `size` (bytes) and `notes`. A version not newer than the running one is no
// release; any other answer fails the check. The download streams to disk, at most 512 MiB and
// exactly `size` when given; the installation is update_install.h's.
// Thread safety: one Updater is used by one thread at a time. Failure: fw::Error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace base::http {
class Client;
}

namespace fw {

class AppHandle;

struct Update {
  std::string version;
  std::string current_version;
  std::string body;       // release notes, may be empty
  std::string url;        // the package
  std::string signature;  // the package's minisign signature file
  std::optional<std::uint64_t> size;
};

using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  virtual ~Updater() = default;
  // A newer release, or nullopt when the running one is the latest. Throws fw::Error.
  virtual std::optional<Update> check() = 0;
  // Downloads, verifies and installs `update`; `on_chunk` gets each chunk's size and the total
  // when known, `on_finished` runs once the download completed. Throws fw::Error.
  virtual void download_and_install(const Update& update, ChunkCallback on_chunk,
                                    std::function<void()> on_finished) = 0;
};

struct UpdaterSettings {
  std::string endpoint;              // URL template with the three placeholders
  std::string pubkey;                // the build setting's form (base64 of the public-key file)
  std::string current_version;       // "MAJOR.MINOR.PATCH"
  std::filesystem::path executable;  // the running program, whose root is replaced
  std::string program_name;          // its file name in an installation (the package name)
  std::shared_ptr<base::http::Client> client;  // default: a CurlClient
  // After a successful install, with the new program's path (the restart runs it).
  std::function<void(const std::filesystem::path&)> on_installed;
};

// Throws fw::Error when the settings are unusable (no or a malformed key, an endpoint that is
// neither https nor loopback http, a current version that does not parse).
std::unique_ptr<Updater> make_updater(UpdaterSettings settings);

// Streams the package of `update` into `fd`, calling `on_chunk` per received chunk; refuses a
// non-200 answer, a length other than `size`, more than 512 MiB. Throws fw::Error.
void download_package(base::http::Client& client, const Update& update, int fd,
                      const ChunkCallback& on_chunk);

// The updater of the running application (built from its context); its install makes the
// restart run the installed program.
std::unique_ptr<Updater> updater_for(const AppHandle& app);

}  // namespace fw
