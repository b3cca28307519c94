#include "shell/framework/socket_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "shell/framework/unix_socket.h"
#include "tests/support/temp_home.h"

namespace fw::unix_socket {
namespace {

// Answers "pong" to "ping"; any other client is held until it hangs up.
void serve_pings(const std::filesystem::path& path, std::size_t max_connections) {
  ServeOptions options;
  options.name = "test-server";
  options.max_connections = max_connections;
  options.error_backoff = std::chrono::milliseconds(10);
  serve_connections(listen_at(path), std::move(options), [](int fd) {
    if (read_line(fd, 64, 20000) == std::optional<std::string>("ping")) write_all(fd, "pong\n");
    char c = 0;
    while (::read(fd, &c, 1) > 0) {
    }
  });
}

bool pings(const std::filesystem::path& path) {
  const int fd = connect_to(path);
  if (fd < 0) return false;
  const bool ok = write_all(fd, "ping\n") && read_line(fd, 64, 5000) == "pong";
  ::close(fd);
  return ok;
}

// The slot of a client that just hung up comes free a moment later, on the server's thread.
bool eventually_pings(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (pings(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(SocketServer, HeldClientsHoldUpNobodyAndBeyondTheBoundAreClosed) {
  corvane_test::TempHome home;
  const std::filesystem::path path = home.path() / "s.sock";
  serve_pings(path, 4);
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(connect_to(path));
  // All four slots are taken by clients that say nothing: a fifth is closed unanswered, at once.
  const int refused = connect_to(path);
  ASSERT_GE(refused, 0);
  write_all(refused, "ping\n");
  EXPECT_EQ(read_line(refused, 64, 5000), std::nullopt);
  ::close(refused);
  // A client that hangs up gives its slot back; the three still held hold up nobody.
  ::close(held.back());
  held.pop_back();
  EXPECT_TRUE(eventually_pings(path));
  for (const int fd : held) ::close(fd);
}

TEST(SocketServer, AnAcceptErrorNeverEndsTheLoop) {
  corvane_test::TempHome home;
  const std::filesystem::path path = home.path() / "s.sock";
  // Shared with the accept thread, which calls on it after the test has ended.
  const auto failures = std::make_shared<std::atomic<int>>(0);
  ServeOptions options;
  options.name = "test-server";
  options.error_backoff = std::chrono::milliseconds(1);
  options.accept = [failures](int listen_fd) {
    static constexpr int kErrors[] = {EMFILE, ENFILE, ECONNABORTED, EINTR, ENOBUFS, ENOMEM, EPROTO};
    const int n = failures->fetch_add(1);
    if (n < static_cast<int>(std::size(kErrors))) {
      errno = kErrors[n];
      return -1;
    }
    return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  };
  serve_connections(listen_at(path), std::move(options), [](int fd) {
    if (read_line(fd, 64, 5000) == std::optional<std::string>("ping")) write_all(fd, "pong\n");
  });
  EXPECT_TRUE(pings(path));
  EXPECT_GT(failures->load(), 7);
}

}  // namespace
}  // namespace fw::unix_socket
