// unix_socket.h
//
// The few Unix-domain stream socket steps the control socket and the single-instance channel
// share (their accept loop is socket_server.h). Every descriptor is close-on-exec, so a
// restart's re-exec leaves none behind.
// Thread safety: stateless functions. Failure: functions returning a descriptor throw
// std::system_error; the others report through their result.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fw::unix_socket {

// Removes a stale entry at `path`, binds, listens and makes the socket file 0600.
int listen_at(const std::filesystem::path& path);

// Connects; -1 when nobody listens (or the path is too long).
int connect_to(const std::filesystem::path& path);

// True when the peer of the connected socket runs as this process's user.
bool peer_is_same_user(int fd);

// Reads up to the first "\n" (not included). nullopt at end of stream before a line feed, on an
// error, when the line grows beyond `max_bytes`, or when the whole line has not come within
// `timeout_ms` (< 0 waits without limit).
std::optional<std::string> read_line(int fd, std::size_t max_bytes, int timeout_ms = -1);

bool write_all(int fd, std::string_view data);

}  // namespace fw::unix_socket
