#include "shell/src/update.h"

#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"

namespace corvane_lib {
namespace {

const base::log::Logger& logger() {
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
  return "Other";
}

}  // namespace

std::filesystem::path update_flag_path() {
  if (std::optional<std::filesystem::path> home = base::paths::home_dir()) {
    return *home / std::string(base::paths::kDataDirName) / kUpdateFlagName;
  }
  return std::filesystem::path(std::string(base::paths::kDataDirName)) / kUpdateFlagName;
}

std::optional<std::string> read_update_flag(const std::filesystem::path& flag) {
  std::optional<std::string> text;
  try {
    text = base::read_file(flag);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  const std::optional<base::json::Value> value = base::json::parse(*text);
  if (!value || !value->is_object() || !value->contains("version")) return std::nullopt;
  const base::json::Value& version = (*value)["version"];
  if (!version.is_string()) return std::nullopt;
  return version.get<std::string>();
}

void set_pending_update(const UpdateFlagHooks& hooks, const std::filesystem::path& flag) {
  const std::optional<std::string> version = read_update_flag(flag);
  if (hooks.store_pending_update(version) && hooks.update_tray) hooks.update_tray();
}

std::unique_ptr<fw::DirectoryWatcher> update_flag_watcher(const UpdateFlagHooks& hooks,
                                                          const std::filesystem::path& dir,
                                                          const std::filesystem::path& flag) {
  const std::string name = flag.filename().string();
  fw::DirectoryWatcher::Options options;
  options.settled_only = true;
  options.on_error = [hooks, flag](const std::string& error) {
    logger().error("Watch event error: " + error);
    // Events were lost: whatever happened to the flag meanwhile, read it as it is now.
    set_pending_update(hooks, flag);
  };
  try {
    return std::make_unique<fw::DirectoryWatcher>(
        dir,
        [hooks, flag, name](const std::string& entry, fw::DirectoryWatcher::Change change) {
          if (entry != name) return;
          logger().info(std::string("Update flag ") + kind_text(change) + ", surfacing in tray");
          set_pending_update(hooks, flag);
        },
        std::move(options));
  } catch (const std::system_error& e) {
    const std::string what = e.what();
    if (what.rfind("watch ", 0) == 0) {
      logger().error("Failed to watch " + base::json::quote(dir.string()) + ": " +
                     e.code().message());
    } else {
      logger().error("Failed to create fs watcher: " + what);
    }
    return nullptr;
  }
}

std::unique_ptr<fw::DirectoryWatcher> watch_for_update_flag(const UpdateFlagHooks& hooks,
                                                            const std::filesystem::path& flag) {
  std::filesystem::path dir = flag.parent_path();
  if (dir.empty()) dir = "/";
  try {
    base::create_directories(dir);
  } catch (const std::exception& e) {
    logger().error("Failed to create watch dir " + base::json::quote(dir.string()) + ": " +
                   e.what());
    return nullptr;
  }
  std::error_code ec;
  if (std::filesystem::exists(flag, ec)) {
    logger().info("Update flag present at startup, surfacing in tray");
    set_pending_update(hooks, flag);
  }
  return update_flag_watcher(hooks, dir, flag);
}

}  // namespace corvane_lib
