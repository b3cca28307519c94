// loopback_http.h
//
// Raw HTTP exchanges with a server on 127.0.0.1, for tests that check answers byte for byte:
// no client library adds, reorders or hides anything. Every socket has a 10-second receive
// time-out, so a hung server fails the test instead of hanging it.
// Thread safety: free functions, no shared state.
#pragma once

#include <string>
#include <string_view>

namespace corvane_test {

// A connected socket to 127.0.0.1:`port`, or -1.
int connect_loopback(int port);

// Everything the peer sends until it closes (or the time-out).
std::string read_to_end(int fd);

// Sends `request`, half-closes unless told not to, and returns everything answered, or
// "<connect failed>".
std::string loopback_roundtrip(int port, std::string_view request, bool half_close = true);

// POSTs one extension report `body` to /event as the browser sends it; true when answered 200.
bool post_browser_event(int port, std::string_view body);

}  // namespace corvane_test
