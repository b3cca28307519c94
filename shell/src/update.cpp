/*
 * Keeps the tray's pending-update version in step with a small JSON flag file, and installs the
 * release that flag announces. read_update_flag turns the file into an optional version string.
 * set_pending_update stores that version through the hooks under one function-wide mutex, and it
 * refreshes the tray only when the store reports a change. watch_for_update_flag creates the
 * directory and starts a directory watcher, then reads the flag once itself; the watcher's events,
 * error reports and re-watch notices all lead back to set_pending_update. run_update_install
 * guards install_update_via_plugin with an atomic flag; that function runs updater creation,
 * check, download, notification and flag removal in order, and it logs and returns false at the
 * first failure.
 */
#include "shell/src/update.h"

#include <exception>
#include <mutex>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"

namespace corvane_lib {
namespace {

// A function-local static, built on the first call; C++ makes that first construction thread-safe,
// so watcher threads and the caller may log at once.
const base::log::Logger& update_logger() {
  static const base::log::Logger l("corvane_lib::update");
  return l;
}

// Our own debug text of the change kinds the watch acts on.
const char* kind_text(fw::DirectoryWatcher::Change change) {
  switch (change) {
    case fw::DirectoryWatcher::Change::kCreated:
      return "Create(moved-in)";
    case fw::DirectoryWatcher::Change::kModified:
      return "Modify(close-write)";
    case fw::DirectoryWatcher::Change::kRemoved:
      return "Remove(deleted-or-moved-out)";
  }
  // Reached only when `change` holds a value outside the three listed enumerators.
  return "Other";
}

// 1 MiB, 1048576 bytes: DownloadProgress emits a line each time the running total reaches or
// passes a multiple of this.
constexpr std::uint64_t kProgressStep = 1u << 20;

void remove_flag(const std::filesystem::path& flag) {
  // Whatever keeps it (already gone, a directory in its place) changes nothing of the outcome;
  // the watcher brings the tray in line with what is left.
  std::error_code ec;
  // The error_code overload reports failure in `ec` instead of throwing, and a missing file just
  // makes remove return false.
  std::filesystem::remove(flag, ec);
}

}  // namespace

std::filesystem::path update_flag_path() {
  if (std::optional<std::filesystem::path> home = base::paths::home_dir()) {
    // With home /h, this yields /h/<data dir name>/update_pending.json.
    return *home / std::string(base::paths::kDataDirName) / kUpdateFlagName;
  }
  // A relative path, so it resolves against the working directory at each use.
  return std::filesystem::path(std::string(base::paths::kDataDirName)) / kUpdateFlagName;
}

std::optional<std::string> read_update_flag(const std::filesystem::path& flag) {
  std::optional<std::string> text;
  try {
    // Any exception from the read counts as no pending update, as does an empty result just below.
    text = base::read_file(flag, {64 * 1024, /*follow_links=*/false});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  const std::optional<base::json::Value> value = base::json::parse(*text);
  // A top-level list, a number or an object without "version" all yield nullopt; nullopt then
  // clears a kept version.
  if (!value || !value->is_object() || !value->contains("version")) return std::nullopt;
  const base::json::Value& version = (*value)["version"];
  if (!version.is_string()) return std::nullopt;
  return version.get<std::string>();
}

void set_pending_update(const UpdateFlagHooks& hooks, const std::filesystem::path& flag) {
  // The start-up read and the watch's thread may both read the flag: reading and storing under
  // one lock keeps an older reading from landing after a newer one.
  static std::mutex reading;
  bool changed = false;
  {
    const std::lock_guard<std::mutex> lock(reading);
    // The read happens inside the lock together with its store, so a slow read on one thread
    // cannot store a stale version after a newer one from another thread.
    changed = hooks.store_pending_update(read_update_flag(flag));
  }
  // The tray refresh runs after the mutex is released, and an unset update_tray is skipped.
  if (changed && hooks.update_tray) hooks.update_tray();
}

std::unique_ptr<fw::DirectoryWatcher> update_flag_watcher(const UpdateFlagHooks& hooks,
                                                          const std::filesystem::path& dir,
                                                          const std::filesystem::path& flag) {
  // Directory events carry entry names, not full paths, so only the file name is compared.
  const std::string name = flag.filename().string();
  fw::DirectoryWatcher::Options options;
  // Asks the watcher for settled events only; the in-place-write test expects no read before the
  // file is closed.
  options.settled_only = true;
  // hooks and flag are captured by value because these callbacks run on the watcher long after
  // this call has returned.
  options.on_error = [hooks, flag](const std::string& error) {
    update_logger().error("Watch event error: " + error);
    // Events were lost: whatever happened to the flag meanwhile, read it as it is now.
    set_pending_update(hooks, flag);
  };
  options.on_rewatched = [hooks, flag, dir] {
    update_logger().info("Watching " + base::json::quote(dir.string()) + " again");
    // A notice written into the directory before its new watch began is read here.
    set_pending_update(hooks, flag);
  };
  try {
    return std::make_unique<fw::DirectoryWatcher>(
        dir,
        [hooks, flag, name](const std::string& entry, fw::DirectoryWatcher::Change change) {
          // Every other file in the directory is ignored without a read.
          if (entry != name) return;
          update_logger().info(std::string("Update flag ") + kind_text(change) +
                               ", surfacing in tray");
          set_pending_update(hooks, flag);
        },
        std::move(options));
  } catch (const std::system_error& e) {
    const std::string what = e.what();
    // A prefix test: rfind at position 0 matches only when the message starts with "watch ". This
    // separates a failure to watch the directory from a failure to build the watcher.
    if (what.rfind("watch ", 0) == 0) {
      update_logger().error("Failed to watch " + base::json::quote(dir.string()) + ": " +
                            e.code().message());
    } else {
      update_logger().error("Failed to create fs watcher: " + what);
    }
    // The caller still does its start-up read, so a flag already present is shown even without a
    // watch.
    return nullptr;
  }
}

std::unique_ptr<fw::DirectoryWatcher> watch_for_update_flag(const UpdateFlagHooks& hooks,
                                                            const std::filesystem::path& flag) {
  std::filesystem::path dir = flag.parent_path();
  // A bare file name has an empty parent; the root is watched instead.
  if (dir.empty()) dir = "/";
  try {
    base::create_directories(dir);
  } catch (const std::exception& e) {
    update_logger().error("Failed to create watch dir " + base::json::quote(dir.string()) + ": " +
                          e.what());
    return nullptr;
  }
  // The watch starts before the flag is first read, so a notice written in between is seen by
  // one or the other (both reading it is harmless: the same version changes nothing).
  std::unique_ptr<fw::DirectoryWatcher> watcher = update_flag_watcher(hooks, dir, flag);
  std::error_code ec;
  // An error from exists counts as absent, and no start-up read is made.
  if (std::filesystem::exists(flag, ec)) {
    update_logger().info("Update flag present at startup, surfacing in tray");
    set_pending_update(hooks, flag);
  }
  return watcher;
}

std::optional<std::string> DownloadProgress::on_chunk(std::size_t chunk,
                                                      std::optional<std::uint64_t> total) {
  received_ += chunk;
  // received_ % step < chunk holds exactly when this chunk reached or crossed a multiple of the
  // step. For example, 1400000 after a 700000 chunk gives 351424 < 700000, so a line is emitted. A
  // zero chunk never emits a line, and a chunk spanning two boundaries emits only one.
  if (!total || *total == 0 || received_ % kProgressStep >= chunk) return std::nullopt;
  // Integer division truncates: 2100000 * 100 / 3145728 gives 66.
  const std::uint64_t percent = received_ * 100 / *total;
  return "Update download: " + std::to_string(received_) + " / " + std::to_string(*total) +
         " bytes (" + std::to_string(percent) + "%)";
}

bool install_update_via_plugin(const UpdateInstallHooks& hooks) {
  std::unique_ptr<fw::Updater> updater;
  try {
    updater = hooks.obtain_updater();
  } catch (const std::exception& e) {
    update_logger().error(std::string("Updater unavailable: ") + e.what());
    return false;
  }
  std::optional<fw::Update> update;
  try {
    update = updater->check();
  } catch (const std::exception& e) {
    update_logger().error(std::string("Update check failed: ") + e.what());
    return false;
  }
  if (!update) {
    // No release means the flag is outdated. It is removed so the tray item clears, and false
    // means no restart.
    update_logger().info("Updater returned no update \u2014 flag was stale, removing");
    remove_flag(hooks.flag);
    return false;
  }
  // Copied first so the final log and the notification keep the version.
  const std::string version = update->version;
  update_logger().info("Update " + version + " found, downloading");
  DownloadProgress progress;
  try {
    updater->download_and_install(
        *update,
        [&progress](std::size_t chunk, std::optional<std::uint64_t> total) {
          if (std::optional<std::string> line = progress.on_chunk(chunk, total)) {
            update_logger().info(*line);
          }
        },
        [] { update_logger().info("Update download complete, installing"); });
  } catch (const std::exception& e) {
    update_logger().error(std::string("Update install failed: ") + e.what());
    return false;
  }
  update_logger().info("Update " + version + " installed, awaiting restart");
  try {
    hooks.notify("corvane update ready",
                 "Version " + version + " is installed. Restart corvane to apply.");
  } catch (const std::exception& e) {
    // A notification failure is only logged; the install still counts as done.
    update_logger().error(std::string("Failed to show update notification: ") + e.what());
  }
  // Removal happens only after a successful install. The watcher then sees the removal and clears
  // the pending version.
  remove_flag(hooks.flag);
  return true;
}

void run_update_install(const UpdateInstallHooks& hooks, std::atomic<bool>& in_flight,
                        const std::function<void()>& restart) {
  // exchange returns the previous value, so only the caller that flips false to true proceeds.
  if (in_flight.exchange(true)) {
    update_logger().info("Update already in progress");
    return;
  }
  bool installed = false;
  try {
    installed = install_update_via_plugin(hooks);
  } catch (...) {
    // Cleared before rethrowing, so an exception does not block every later install.
    in_flight = false;
    throw;
  }
  if (!installed) {
    in_flight = false;
    return;
  }
  // in_flight is left true after an install, so later choices log "already in progress" until the
  // restart.
  restart();
}

}  // namespace corvane_lib
