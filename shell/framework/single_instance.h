// single_instance.h
//
// One running instance per user. The first process holds an flock on `instance.lock` and
// listens on `instance.sock`, both in $XDG_RUNTIME_DIR/<Context::directory_name> (else the data
// directory), a 0700 directory. A later process sends its arguments and working directory as one
// compact JSON line {"args":[...],"cwd":"..."} (at most 64 KiB), waits for the answer "ok" and
// ends; it touches nothing else. Only peers of the same user are served, each on a thread of its
// own and within 5 s for its whole line, so a peer that stalls holds up no other launch. Every
// descriptor is close-on-exec, so the lock is free again once the holder exits or re-executes
// itself. Thread safety: InstanceLock is owned by one thread; serve() starts threads of its own.
// Failure: std::system_error where the directory or the lock cannot be made.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace fw::single_instance {

inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// $XDG_RUNTIME_DIR/`name` when XDG_RUNTIME_DIR is set, else the data directory; created 0700.
// `name` is one path component (Context::directory_name); std::invalid_argument otherwise.
std::filesystem::path instance_dir(const std::string& name);

class InstanceLock final {
 public:
  // The lock, or nullopt when another process holds it.
  static std::optional<InstanceLock> try_acquire(const std::filesystem::path& dir);
  InstanceLock(InstanceLock&& other) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  base::UniqueFd fd_;  // closing it releases the lock
};

// Hands the arguments to the running instance; false when it refused them or none took them
// before `timeout` (a connection closed unanswered is tried again).
bool hand_off(const std::filesystem::path& dir, const std::vector<std::string>& args,
              const std::string& cwd, std::chrono::milliseconds timeout);

// Serves later launches until the process ends: each accepted message reaches `on_message` on
// the thread of its connection, after the answer "ok" was sent; several may run at once.
using MessageHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;
void serve(const std::filesystem::path& dir, MessageHandler on_message);

}  // namespace fw::single_instance
