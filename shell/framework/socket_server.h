// socket_server.h
//
// The accept loop of the framework's Unix-domain sockets (the control socket and the
// single-instance channel). Each connection from a peer of this process's user is served on a
// thread of its own, so a slow or silent client holds up nobody but itself; connections of other
// users are closed unserved. At most `max_connections` are served at once: a connection beyond
// that is closed at once, which keeps the listening socket's queue moving and the process's
// descriptors and threads bounded. An accept error (EMFILE, ENFILE, ECONNABORTED, EINTR, or any
// other) never ends the loop: it backs off for a moment and accepts again, unless the owner
// stopped serving (ServeOptions::stopped) and then shut the listening socket down, which makes
// the waiting accept fail.
// Thread safety: serve_connections starts a detached thread that runs until the process ends (or
// it is stopped); handlers run on connection threads, several at once. Failure: nothing is thrown
// once serving began; a connection thread that cannot be started costs only that connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace fw::unix_socket {

struct ServeOptions {
  std::string name;  // the accept thread's name; its connection threads add "-client"
  std::size_t max_connections = 64;
  std::chrono::milliseconds error_backoff{100};
  // Called on the accept thread for a connection of another user, before it is closed.
  std::function<void()> on_other_user;
  // accept4(2) with SOCK_CLOEXEC, unless a test puts failures in front of it.
  std::function<int(int listen_fd)> accept;
  // Set by the owner before it calls shutdown(2) on the listening socket: the accept loop then
  // closes that socket and ends (the connections it serves go on to their own end).
  std::shared_ptr<const std::atomic<bool>> stopped;
};

// Serves the connected descriptor; the server closes it after the handler returned.
using ConnectionHandler = std::function<void(int fd)>;

// Takes ownership of `listen_fd` and serves it until the process ends.
void serve_connections(int listen_fd, ServeOptions options, ConnectionHandler handler);

}  // namespace fw::unix_socket
