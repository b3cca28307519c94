/*
 * Helps tests speak raw TCP to a server on 127.0.0.1. The free functions pick a port, connect with
 * a receive time-out, read until EOF and wrap these into a one-shot request/response and a
 * browser-event POST. TricklingClients opens several connections and feeds them a request one byte
 * at a time from a background thread, stopped and joined in its destructor before the sockets are
 * closed.
 */
#include "tests/support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <utility>

namespace corvane_test {

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port is left zero by the value-initialisation, so the kernel picks a free port and
  // getsockname reads it back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return bound ? ntohs(a.sin_port) : 0;
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // SO_RCVTIMEO makes a recv with nothing to read fail after 10 s; read_to_end then treats that
  // failure like EOF.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string loopback_roundtrip(int port, std::string_view request, bool half_close) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "<connect failed>";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Shutting the write side lets a server that reads to EOF see the request's end while the answer
  // can still be read.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

bool post_browser_event(int port, std::string_view body) {
  const std::string request =
      "POST /event HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + std::string(body);
  // rfind with position 0 only matches at the start, so this is a prefix test on the status line.
  return loopback_roundtrip(port, request).rfind("HTTP/1.0 200 OK\r\n", 0) == 0;
}

TricklingClients::TricklingClients(int port, int count, std::string request,
                                   double interval_seconds) {
  for (int i = 0; i < count; ++i) {
    const int fd = connect_loopback(port);
    if (fd >= 0) fds_.push_back(fd);
  }
  // One thread sends to all connections; the request is captured by move, so the caller's string
  // may go.
  thread_ = std::thread([this, request = std::move(request), interval_seconds] {
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(interval_seconds));
    std::vector<bool> open(fds_.size(), true);
    // `at + 1 < size` leaves the last byte unsent: a 10-byte request sends 9 bytes per connection.
    // An empty or one-byte request sends nothing.
    for (std::size_t at = 0; at + 1 < request.size() && !done_.load(); ++at) {
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        // With MSG_DONTWAIT any failed send, including one that would block, stops further bytes
        // on that connection.
        if (open[i] && ::send(fds_[i], &request[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
          open[i] = false;
        }
      }
      std::this_thread::sleep_for(interval);
    }
  });
}

TricklingClients::~TricklingClients() {
  // The thread sees done_ only between bytes, so the destructor may wait up to one interval before
  // the join returns.
  done_.store(true);
  thread_.join();
  for (int fd : fds_) ::close(fd);
}

}  // namespace corvane_test
