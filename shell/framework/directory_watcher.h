// directory_watcher.h
//
// DirectoryWatcher: reports changes of the entries directly in one directory (inotify), on a
// thread of its own ("directory-watcher"), until it is destroyed. Created covers a new entry or
// one renamed into the directory, Modified a file closed after writing, Removed a deleted entry
// or one renamed away. The callback must not destroy its own watcher.
// With `settled_only`, a bare creation is not reported: a file still being written is seen
// once it is closed or renamed in, never half-written. `on_error` hears of events lost (a
// queue overflow), of the directory going away (removed, or moved elsewhere) and of a failed
// read, after which the watcher ends. A directory that went away is watched again as soon as
// one of its name is back (seen through its parent, or looked for every 2 s when the parent
// cannot be watched); `on_rewatched` then hears of it, since what was written into the new
// directory before that is not reported.
// Thread safety: construct and destroy on one thread; the callbacks run on the watcher's thread.
// Failure: the constructor throws std::system_error when the directory cannot be watched.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace fw {

class DirectoryWatcher final {
 public:
  enum class Change { kCreated, kModified, kRemoved };
  using Callback = std::function<void(const std::string& name, Change change)>;
  struct Options {
    bool settled_only = false;
    std::function<void(const std::string& error)> on_error;
    std::function<void()> on_rewatched;
  };

  DirectoryWatcher(const std::filesystem::path& dir, Callback callback);
  DirectoryWatcher(const std::filesystem::path& dir, Callback callback, Options options);
  ~DirectoryWatcher();
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace fw
