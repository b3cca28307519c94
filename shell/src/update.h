// update.h
//
// The update flag: the sync companion leaves the web service's notice of a new release as
// update_pending.json in the data directory; its text member `version` is mirrored into the
// shared state's pending version, from which the tray shows its update item. The flag is read
// at start-up and whenever it settles in the directory: renamed in, closed after a write,
// deleted or renamed away (a bare creation or a first write would be read half-written and make
// the item flicker). A lost-events report logs "Watch event error: {}" and reads the flag once;
// so does the data directory going away. When the directory is back the watch resumes, logs
// "Watching {dir} again" and reads the flag once more.
// The state and the tray are reached through UpdateFlagHooks, so this stays independent of how
// the tray keeps them.
// Thread safety: set_pending_update may run on any thread; the hooks must be safe for that.
// Failure: reading never fails (an unreadable flag is no pending update); the watch logs its
// set-up failures and runs no watcher.
//
// The install task, started by the update item: it asks the updater for the release, downloads
// and installs it (progress logged at every MiB), notifies, deletes the flag and has the
// application restarted. A check that finds nothing deletes the stale flag and restarts
// nothing; every failure is logged and leaves the flag (and so the item) in place. Only one
// install runs at a time: a choice made meanwhile logs "Update already in progress".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/framework/directory_watcher.h"
#include "shell/framework/updater.h"

namespace corvane_lib {

inline constexpr const char* kUpdateFlagName = "update_pending.json";

struct UpdateFlagHooks {
  // Under the shared state's lock: stores `version` as the pending update when it differs from
  // the one kept (absent against present, or two different texts); true when it did. The lock
  // is not held once it returns.
  std::function<bool(const std::optional<std::string>& version)> store_pending_update;
  // Refreshes the tray; called without any lock held.
  std::function<void()> update_tray;
};

// ~/.corvane/update_pending.json; without a home, .corvane/update_pending.json under the working
// directory.
std::filesystem::path update_flag_path();

// The flag's text `version`, or nullopt (missing, unreadable, not JSON, no text `version`).
std::optional<std::string> read_update_flag(const std::filesystem::path& flag);

// Brings the pending update in line with the flag; refreshes the tray only on a change.
void set_pending_update(const UpdateFlagHooks& hooks,
                        const std::filesystem::path& flag = update_flag_path());

// The watch on the flag's directory; nullptr after logging when it cannot be set up.
std::unique_ptr<fw::DirectoryWatcher> update_flag_watcher(const UpdateFlagHooks& hooks,
                                                          const std::filesystem::path& dir,
                                                          const std::filesystem::path& flag);

// Creates the data directory, surfaces a flag already present and starts the watch, which
// lasts as long as the returned watcher (nullptr when no watch runs).
std::unique_ptr<fw::DirectoryWatcher> watch_for_update_flag(
    const UpdateFlagHooks& hooks, const std::filesystem::path& flag = update_flag_path());

// The progress lines of one download: a line each time the received count reaches or crosses a
// MiB boundary, when the total is known and non-zero.
class DownloadProgress {
 public:
  // The line to log for a received chunk, or nullopt.
  std::optional<std::string> on_chunk(std::size_t chunk, std::optional<std::uint64_t> total);

 private:
  std::uint64_t received_ = 0;
};

struct UpdateInstallHooks {
  // The updater of the application; throws when its configuration is unusable.
  std::function<std::unique_ptr<fw::Updater>()> obtain_updater;
  // A desktop notification; throws when it cannot be shown.
  std::function<void(const std::string& title, const std::string& body)> notify;
  std::filesystem::path flag = update_flag_path();
};

// The installation with its logs, the notification and the flag's removal; true when a release
// was installed (the caller then restarts).
bool install_update_via_plugin(const UpdateInstallHooks& hooks);

// The install task: runs install_update_via_plugin unless `in_flight` shows another install
// running, and calls `restart` after an installation. `in_flight` stays set after a successful
// install, so the restart cannot be raced by a second install of the same release.
void run_update_install(const UpdateInstallHooks& hooks, std::atomic<bool>& in_flight,
                        const std::function<void()>& restart);

}  // namespace corvane_lib
