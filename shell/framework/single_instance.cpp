/*
 * Keeps one running instance per user. A launch takes an exclusive flock on a file in a private
 * directory. A launch that cannot take it sends its arguments and working directory to the holder
 * over a Unix socket in the same directory. The message is a single compact JSON line answered
 * with ok or error; serve() checks each line and calls the handler only after answering.
 * hand_off() keeps retrying the connection until its deadline, because the holder creates its
 * socket only after taking the lock.
 */
#include "shell/framework/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/thread.h"
#include "shell/framework/socket_server.h"
#include "shell/framework/unix_socket.h"

namespace fw::single_instance {
namespace {

const base::log::Logger& single_instance_logger() {
  static const base::log::Logger l("fw::single_instance");
  return l;
}

// A second launch writes its one line at once; a peer that has not within this time is cut off.
constexpr std::chrono::milliseconds kMessageDeadline{5000};
// Far more launches than a user makes at once; beyond it a connection is closed unanswered and
// the launch tries again within its own time.
constexpr std::size_t kMaxConnections = 64;

}  // namespace

std::filesystem::path instance_dir(const std::string& name) {
  // Refusing separators and dot names keeps the directory a direct child of the runtime directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    throw std::invalid_argument("not a directory name: \"" + name + "\"");
  }
  std::filesystem::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') {
    dir = std::filesystem::path(runtime) / name;
  } else {
    // Without a runtime directory, the data directory itself is used, not a subdirectory named
    // `name`.
    dir = base::paths::data_dir();
  }
  base::create_directories(dir, base::kPrivateDirMode);
  return dir;
}

std::optional<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "instance.lock";
  // O_CLOEXEC stops child processes from inheriting the descriptor, so a started child cannot keep
  // the lock alive after this process ends.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    // EWOULDBLOCK means another process holds the lock; any other failure is reported as an error.
    if (err == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(err, std::generic_category(), "flock " + path.string());
  }
  return InstanceLock(fd);
}

bool hand_off(const std::filesystem::path& dir, const std::vector<std::string>& args,
              const std::string& cwd, std::chrono::milliseconds timeout) {
  base::json::Value message = base::json::Value::object();
  message["args"] = args;
  message["cwd"] = cwd;
  const std::string line =
      base::json::write(message, base::json::Layout::kCompact, base::json::Escape::kUtf8) + "\n";
  // This is checked before connecting, because the server reads at most kMaxMessageBytes per line.
  if (line.size() > kMaxMessageBytes) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The running instance may still be starting: its socket appears a moment after its lock.
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = unix_socket::connect_to(dir / "instance.sock");
    if (fd >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const bool sent = unix_socket::write_all(fd, line);
      auto answer =
          sent ? unix_socket::read_line(fd, 16, static_cast<int>(std::max<long>(left.count(), 0)))
               : std::nullopt;
      ::close(fd);
      if (answer && *answer == "ok") return true;
      if (answer) return false;  // heard but refused: retrying will not change that
      // Closed unanswered (the instance is busy with other clients) or cut off: try again.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void serve(const std::filesystem::path& dir, MessageHandler on_message) {
  const int listen_fd = unix_socket::listen_at(dir / "instance.sock");
  // The handler is shared so that every copy of the per-connection callback uses one handler
  // object.
  auto handler = std::make_shared<MessageHandler>(std::move(on_message));
  unix_socket::ServeOptions options;
  options.name = "single-instance";
  options.max_connections = kMaxConnections;
  options.on_other_user = [] {
    single_instance_logger().warning("refused a second launch from another user");
  };
  unix_socket::serve_connections(listen_fd, std::move(options), [handler](int fd) {
    auto line =
        unix_socket::read_line(fd, kMaxMessageBytes, static_cast<int>(kMessageDeadline.count()));
    std::optional<base::json::Value> parsed;
    if (line) parsed = base::json::parse(*line);
    std::vector<std::string> args;
    std::string cwd;
    // Both keys must be present with the right types, and every element of args must be a string;
    // anything else is answered with error.
    bool ok = parsed && parsed->is_object() && parsed->contains("args") &&
              (*parsed)["args"].is_array() && parsed->contains("cwd") &&
              (*parsed)["cwd"].is_string();
    if (ok) {
      for (const auto& a : (*parsed)["args"]) {
        if (!a.is_string()) {
          ok = false;
          break;
        }
        args.push_back(a.get<std::string>());
      }
      cwd = (*parsed)["cwd"].get<std::string>();
    }
    // The answer is written before the handler runs, so the launching process can exit without
    // waiting for it.
    unix_socket::write_all(fd, ok ? "ok\n" : "error\n");
    if (ok) (*handler)(std::move(args), std::move(cwd));
  });
}

}  // namespace fw::single_instance
