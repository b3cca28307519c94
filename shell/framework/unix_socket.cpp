/*
 * Wraps the AF_UNIX stream socket steps. fill_address builds the sockaddr_un that listen_at and
 * connect_to share; peer_is_same_user compares the peer's SO_PEERCRED uid with this process's uid;
 * read_line and write_all carry a newline-terminated exchange, bounded in size and time. Every
 * socket is made with SOCK_CLOEXEC.
 */
#include "shell/framework/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace fw::unix_socket {
namespace {

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path must also hold the terminating NUL, so a path exactly as long as sun_path is refused;
  // the memcpy then copies that NUL as well.
  if (text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

int listen_at(const std::filesystem::path& path) {
  sockaddr_un addr;
  if (!fill_address(path, addr)) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path too long");
  }
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "bind " + path.string());
  }
  return fd;
}

int connect_to(const std::filesystem::path& path) {
  sockaddr_un addr;
  if (!fill_address(path, addr)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // When the credentials cannot be read, the peer is treated as another user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

std::optional<std::string> read_line(int fd, std::size_t max_bytes, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // One deadline for the whole line: a peer that trickles a byte now and then must not keep the
  // reader waiting for ever.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string line;
  char c = 0;
  for (;;) {
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      // Each poll waits only for what is left of the single deadline, rounded up so a fraction of
      // a millisecond still waits; the clamp keeps the value within poll's int.
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return std::nullopt;
    }
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    // The size check comes before push_back, so a line of exactly max_bytes characters followed by
    // "\n" is accepted, and byte max_bytes + 1 returns nullopt.
    if (line.size() >= max_bytes) return std::nullopt;
    line.push_back(c);
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that hung up into an error result instead of SIGPIPE; a return of
    // zero also counts as failure, so the loop cannot spin.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace fw::unix_socket
