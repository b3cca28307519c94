// loopback_http.h
//
// Raw HTTP exchanges with a server on 127.0.0.1, for tests that check answers byte for byte:
// no client library adds, reorders or hides anything. Every socket has a 10-second receive
// time-out, so a hung server fails the test instead of hanging it.
// Thread safety: free functions, no shared state.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane_test {

// A TCP port on 127.0.0.1 that was free a moment ago (bound, read and released), for a server a
// test starts; 0 when no socket could be bound.
int free_loopback_port();

// A connected socket to 127.0.0.1:`port`, or -1.
int connect_loopback(int port);

// Everything the peer sends until it closes (or the time-out).
std::string read_to_end(int fd);

// Sends `request`, half-closes unless told not to, and returns everything answered, or
// "<connect failed>".
std::string loopback_roundtrip(int port, std::string_view request, bool half_close = true);

// POSTs one extension report `body` to /event as the browser sends it; true when answered 200.
bool post_browser_event(int port, std::string_view body);

// Slow senders: `count` connections to 127.0.0.1:`port`, opened in turn by the constructor, each
// sent the next byte of `request` every `interval_seconds` on a thread of its own, never the
// last byte, until the destructor closes them. A connection the server closed is left alone.
class TricklingClients final {
 public:
  TricklingClients(int port, int count, std::string request, double interval_seconds);
  ~TricklingClients();
  TricklingClients(const TricklingClients&) = delete;
  TricklingClients& operator=(const TricklingClients&) = delete;

  // Connections that were opened.
  int connected() const { return static_cast<int>(fds_.size()); }

 private:
  std::vector<int> fds_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace corvane_test
