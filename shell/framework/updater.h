// updater.h
//
// The self-update service as the application sees it: the updater is obtained from the
// configuration (endpoints and the release-signing public key of the "updater" plug-in
// settings), checks for a newer release, downloads and installs it with progress callbacks and
// then restarts the application. A package is installed only after its signature verified
// against the configured key. Declared here; its implementation comes with the update feature.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace fw {

class AppHandle;

struct Update {
  std::string version;
  std::string current_version;
  std::string body;  // release notes, may be empty
};

class Updater {
 public:
  virtual ~Updater() = default;
  // A newer release, or nullopt when the running one is the latest. Throws fw::Error.
  virtual std::optional<Update> check() = 0;
  // Downloads, verifies and installs `update`; `on_chunk` gets each chunk's size and the total
  // when known, `on_finished` runs once the download completed. Throws fw::Error.
  virtual void download_and_install(
      const Update& update,
      std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk,
      std::function<void()> on_finished) = 0;
};

// The updater of the running application (built from its context).
std::unique_ptr<Updater> updater_for(const AppHandle& app);

}  // namespace fw
