/*
 * Runs the accept loop of a Unix-domain listening socket on a detached thread. serve_connections
 * fills in the default accept4 and hands one shared Server to accept_forever, which accepts, drops
 * peers of other users, bounds concurrency through the atomic `active` counter and starts one
 * detached thread per connection. The Server is shared by shared_ptr between the accept thread and
 * every connection thread, so it lives as long as the last of them. A slot and its descriptor are
 * given back by the connection thread when its handler ends, or by the accept loop when no thread
 * could be started.
 */
#include "shell/framework/socket_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "base/child_process.h"
#include "base/log.h"
#include "base/thread.h"
#include "shell/framework/unix_socket.h"

namespace fw::unix_socket {
namespace {

const base::log::Logger& socket_server_logger() {
  static const base::log::Logger l("fw::socket_server");
  return l;
}

struct Server {
  ServeOptions options;
  ConnectionHandler handler;
  std::atomic<std::size_t> active{0};
};

void accept_forever(int listen_fd, const std::shared_ptr<Server>& server) {
  // Each complaint is logged once per run of failures, not once per attempt.
  bool accept_failing = false;
  bool full = false;
  for (;;) {
    const int fd = server->options.accept(listen_fd);
    if (fd < 0) {
      const int err = errno;
      // The stop flag is read only after a failed accept: the owner's shutdown of the listening
      // socket is what wakes the blocked accept, so the flag must already be set by then.
      if (server->options.stopped && server->options.stopped->load()) {
        ::close(listen_fd);
        return;
      }
      if (err == EINTR) continue;
      if (!accept_failing) {
        socket_server_logger().warning(server->options.name +
                                       ": accept failed, retrying: " + base::os_error_text(err));
        accept_failing = true;
      }
      // Out of descriptors the listening socket stays readable: without a pause this would spin.
      std::this_thread::sleep_for(server->options.error_backoff);
      continue;
    }
    accept_failing = false;
    if (!peer_is_same_user(fd)) {
      if (server->options.on_other_user) server->options.on_other_user();
      ::close(fd);
      continue;
    }
    // The slot is reserved before the check. With max_connections 64 and 64 active, fetch_add
    // returns 64, so the add is undone and the connection closed; a racing connection thread may
    // release a slot in between without any count being lost.
    if (server->active.fetch_add(1) >= server->options.max_connections) {
      server->active.fetch_sub(1);
      if (!full) {
        socket_server_logger().warning(server->options.name +
                                       ": too many connections; closing new ones");
        full = true;
      }
      ::close(fd);
      continue;
    }
    full = false;
    try {
      base::spawn_thread(server->options.name + "-client", [fd, server] {
        // Released however the handler ends, so a failing client never uses up a slot for good.
        struct Release {
          int fd;
          Server& server;
          ~Release() {
            ::close(fd);
            server.active.fetch_sub(1);
          }
        } release{fd, *server};
        server->handler(fd);
      }).detach();
    } catch (const std::system_error& e) {
      socket_server_logger().warning(server->options.name +
                                     ": cannot serve a connection: " + e.what());
      ::close(fd);
      // The slot reserved above is given back here because no Release object was ever built.
      server->active.fetch_sub(1);
      std::this_thread::sleep_for(server->options.error_backoff);
    }
  }
}

}  // namespace

void serve_connections(int listen_fd, ServeOptions options, ConnectionHandler handler) {
  auto server = std::make_shared<Server>();
  server->options = std::move(options);
  server->handler = std::move(handler);
  if (!server->options.accept) {
    server->options.accept = [](int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); };
  }
  const std::string name = server->options.name;
  base::spawn_thread(name, [listen_fd, server] { accept_forever(listen_fd, server); }).detach();
}

}  // namespace fw::unix_socket
