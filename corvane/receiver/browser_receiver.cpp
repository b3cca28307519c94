#include "corvane/receiver/browser_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/thread.h"
#include "corvane/receiver/browser_event.h"
#include "corvane/receiver/http_request.h"

namespace corvane {

enum class BrowserReceiver::Answer { kOk, kBadRequest };

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kServerName = "CorvaneReceiver/1.0";
constexpr std::size_t kReadChunk = 16 * 1024;
// After an answer to a request whose bytes were not all read, the rest is drained for at most
// this long, so closing does not reset the connection before the peer has read the answer.
constexpr double kLingerSeconds = 0.5;
constexpr std::size_t kLingerBytes = 2 * http::kMaxBodyBytes;

constexpr std::string_view kOkBody = R"({"ok":true})";
constexpr std::string_view kNotImplementedPage =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head><title>501 Not Implemented</title></head>\n"
    "<body><h1>501 Not Implemented</h1><p>Unsupported method.</p></body>\n"
    "</html>\n";

base::log::Logger logger() { return base::log::get("corvane.browser_receiver"); }

std::string errno_text(int err) { return std::strerror(err); }

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

struct Listener {
  int fd = -1;
  std::string error;
};

Listener open_listener(int port) {
  Listener result;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    result.error = errno_text(errno);
    return result;
  }
  // Lets a restarted monitor bind while connections of the previous one linger in TIME_WAIT;
  // a second listener on the port is still refused.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    result.error = errno_text(errno);
    ::close(fd);
    return result;
  }
  result.fd = fd;
  return result;
}

int bound_port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

std::string head_of(std::string_view status, const std::string& date) {
  std::string out;
  out.reserve(160);
  out += "HTTP/1.0 ";
  out += status;
  out += "\r\nServer: ";
  out += kServerName;
  out += "\r\nDate: ";
  out += date;
  out += "\r\n";
  return out;
}

std::string response_bytes(http::Route route, bool head_method, const std::string& date) {
  switch (route) {
    case http::Route::kEvent:
      return head_of("200 OK", date) + "Access-Control-Allow-Origin: *\r\n\r\n" +
             std::string(kOkBody);
    case http::Route::kPreflight:
      return head_of("200 OK", date) +
             "Access-Control-Allow-Origin: *\r\n"
             "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
             "Access-Control-Allow-Headers: Content-Type\r\n\r\n";
    case http::Route::kNotFound:
      return head_of("404 Not Found", date) + "\r\n";
    case http::Route::kForbidden:
      return head_of("403 Forbidden", date) + "\r\n";
    case http::Route::kBadRequest:
      return head_of("400 Bad Request", date) + "\r\n";
    case http::Route::kNotImplemented: {
      std::string out = head_of("501 Not Implemented", date) +
                        "Content-Type: text/html;charset=utf-8\r\n"
                        "Content-Length: " +
                        std::to_string(kNotImplementedPage.size()) + "\r\n\r\n";
      if (!head_method) out += kNotImplementedPage;  // a HEAD answer carries no body
      return out;
    }
  }
  return head_of("400 Bad Request", date) + "\r\n";
}

enum class Io { kDone, kEof, kTimeout, kStopped, kError };

// One connection's socket with the waits it may make: each ends at the deadline, or at once when
// a stop is requested.
class Connection final {
 public:
  Connection(int fd, int stop_fd, int process_stop_fd)
      : fd_(fd), stop_fd_(stop_fd), process_stop_fd_(process_stop_fd) {}

  // Appends what arrives (at most `max` bytes) to `buf`.
  Io read_some(std::string& buf, std::size_t max, SteadyClock::time_point deadline) {
    for (;;) {
      const Io ready = wait(POLLIN, deadline);
      if (ready != Io::kDone) return ready;
      char chunk[kReadChunk];
      const ssize_t n = ::recv(fd_, chunk, std::min(max, sizeof chunk), 0);
      if (n > 0) {
        buf.append(chunk, static_cast<std::size_t>(n));
        return Io::kDone;
      }
      if (n == 0) return Io::kEof;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Io::kError;
    }
  }

  Io write_all(std::string_view bytes, SteadyClock::time_point deadline) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Io::kError;
      const Io ready = wait(POLLOUT, deadline);
      if (ready != Io::kDone) return ready;
    }
    return Io::kDone;
  }

  // Half-closes and discards what the peer still sends, within bounds.
  void linger(double seconds) {
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(seconds));
    std::string scratch;
    std::size_t drained = 0;
    while (drained < kLingerBytes) {
      scratch.clear();
      if (read_some(scratch, kReadChunk, deadline) != Io::kDone) return;
      drained += scratch.size();
    }
  }

 private:
  Io wait(short events, SteadyClock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return Io::kTimeout;
      pollfd fds[3] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}, {process_stop_fd_, POLLIN, 0}};
      const int rc = ::poll(fds, 3, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return Io::kError;
      }
      if ((fds[1].revents | fds[2].revents) != 0) return Io::kStopped;
      if (fds[0].revents != 0) return Io::kDone;
    }
  }

  int fd_;
  int stop_fd_;
  int process_stop_fd_;
};

SteadyClock::time_point deadline_after(double seconds) {
  return SteadyClock::now() +
         std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

BrowserReceiver::BrowserReceiver(int port, double read_timeout_seconds, const base::Clock& clock,
                                 const base::StopToken* stop)
    : requested_port_(port),
      read_timeout_seconds_(read_timeout_seconds),
      clock_(clock),
      process_stop_(stop) {}

BrowserReceiver::~BrowserReceiver() { stop_server(); }

void BrowserReceiver::start_server(std::shared_ptr<LocalActivityDB> db) {
  {
    std::lock_guard<std::mutex> lock(db_lock_);
    db_ = std::move(db);
  }
  const base::log::Logger log = logger();
  std::lock_guard<std::mutex> lock(server_mu_);
  const bool serving = thread_.joinable();
  // A running server holds its port, so binding that port again fails as it would for any
  // other holder (with port 0 a fresh bind would otherwise open a second server).
  const int port = serving ? bound_port_.load() : requested_port_;
  Listener listener = open_listener(port);
  if (listener.fd >= 0 && serving) {
    close_fd(listener.fd);  // the old server has just ended on its own; it keeps the port
    listener = Listener{-1, errno_text(EADDRINUSE)};
  }
  if (listener.fd < 0) {
    log.warning("Failed to start browser receiver on port " + std::to_string(port) + ": " +
                listener.error);
    return;
  }
  const int bound = bound_port_of(listener.fd);
  bound_port_.store(bound);
  server_stop_.reset();
  log.info("Browser receiver listening on 127.0.0.1:" + std::to_string(bound));
  thread_ =
      base::spawn_thread("browser-receiver", [this, fd = listener.fd, bound] { serve(fd, bound); });
}

void BrowserReceiver::stop_server() {
  std::lock_guard<std::mutex> lock(server_mu_);
  if (!thread_.joinable()) return;
  server_stop_.request_stop();
  thread_.join();
  bound_port_.store(0);
}

void BrowserReceiver::set_recording_enabled(bool enabled) { recording_enabled_.store(enabled); }

LatestBrowserEvent BrowserReceiver::get_latest_browser_event(const std::string& browser) const {
  std::lock_guard<std::mutex> lock(cache_lock_);
  const CacheEntry* entry = nullptr;
  if (browser.empty()) {
    for (const auto& [key, candidate] : latest_by_browser_) {
      if (entry == nullptr || candidate.at > entry->at) entry = &candidate;
    }
  } else if (const auto it = latest_by_browser_.find(browser); it != latest_by_browser_.end()) {
    entry = &it->second;
  }
  if (entry == nullptr) return LatestBrowserEvent{};
  return LatestBrowserEvent{entry->url, entry->title, now_seconds() - entry->at};
}

long long BrowserReceiver::get_event_counter() const {
  std::lock_guard<std::mutex> lock(cache_lock_);
  return event_counter_;
}

int BrowserReceiver::port() const {
  const int bound = bound_port_.load();
  return bound != 0 ? bound : requested_port_;
}

double BrowserReceiver::now_seconds() const { return base::to_seconds(clock_.now_utc()); }

void BrowserReceiver::serve(int listen_fd, int port) {
  const base::log::Logger log = logger();
  const int process_stop_fd = process_stop_ != nullptr ? process_stop_->wait_fd() : -1;
  for (;;) {
    pollfd fds[3] = {
        {listen_fd, POLLIN, 0}, {server_stop_.wait_fd(), POLLIN, 0}, {process_stop_fd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      log.error("Browser receiver stopped: " + errno_text(errno));
      break;
    }
    if ((fds[1].revents | fds[2].revents) != 0) break;
    if (fds[0].revents == 0) continue;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors or memory: the listener stays readable, so pause instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (server_stop_.wait_for(0.1)) break;
      }
      continue;
    }
    try {
      handle_connection(fd, port);
    } catch (const std::exception& e) {
      log.error(std::string("Browser receiver request failed: ") + e.what());
    } catch (...) {
      log.error("Browser receiver request failed");
    }
    ::close(fd);
  }
  ::close(listen_fd);
}

void BrowserReceiver::handle_connection(int fd, int port) {
  const base::log::Logger log = logger();
  Connection conn(fd, server_stop_.wait_fd(),
                  process_stop_ != nullptr ? process_stop_->wait_fd() : -1);
  const auto deadline = deadline_after(read_timeout_seconds_);

  std::string buf;
  http::HeadResult parsed;
  for (;;) {
    parsed = http::parse_request_head(buf);
    if (parsed.state != http::HeadState::kIncomplete) break;
    const Io io = conn.read_some(buf, kReadChunk, deadline);
    if (io == Io::kEof && !buf.empty()) {
      parsed = http::HeadResult{http::HeadState::kMalformed, 0, {}, "request ended in its head"};
      break;
    }
    if (io != Io::kDone) {
      if (io == Io::kTimeout) log.debug("Closed a browser receiver connection that timed out");
      return;
    }
  }

  http::Admission admission;
  if (parsed.state == http::HeadState::kMalformed) {
    admission = http::Admission{http::Route::kBadRequest, 0, parsed.error};
  } else {
    admission = http::admit_request(parsed.head, port);
  }
  bool consumed = false;
  if (admission.route == http::Route::kEvent) {
    const std::size_t want = parsed.head_bytes + admission.body_bytes;
    buf.reserve(want);  // bounded: the admission refused bodies over the limit
    Io io = Io::kDone;
    while (buf.size() < want && io == Io::kDone) {
      io = conn.read_some(buf, std::min(kReadChunk, want - buf.size()), deadline);
    }
    if (buf.size() < want) {
      if (io != Io::kEof) return;  // timed out, stopped or broken: nobody to answer
      admission = http::Admission{http::Route::kBadRequest, 0, "body ended before its length"};
      log.warning("Bad browser event: " + admission.reason);
      consumed = true;
    } else {
      consumed = buf.size() == want;
      const std::string_view body = std::string_view(buf).substr(parsed.head_bytes);
      if (handle_event(body.substr(0, admission.body_bytes)) == Answer::kBadRequest) {
        admission.route = http::Route::kBadRequest;
      }
    }
  } else if (admission.route == http::Route::kBadRequest) {
    const bool event_post = parsed.state == http::HeadState::kComplete &&
                            parsed.head.method == "POST" && parsed.head.target == "/event";
    log.warning((event_post ? "Bad browser event: " : "Bad browser receiver request: ") +
                admission.reason);
  } else if (admission.route == http::Route::kForbidden) {
    log.warning("Refused browser receiver request: " + admission.reason);
  } else {
    // Answered from the head alone; only a head without a body was read whole.
    consumed = buf.size() == parsed.head_bytes && parsed.head.find("Content-Length") == nullptr;
  }

  const bool head_method =
      parsed.state == http::HeadState::kComplete && parsed.head.method == "HEAD";
  const std::string answer =
      response_bytes(admission.route, head_method, base::imf_fixdate(clock_.now_utc()));
  if (conn.write_all(answer, deadline_after(read_timeout_seconds_)) != Io::kDone) return;
  if (!consumed) conn.linger(std::min(kLingerSeconds, read_timeout_seconds_));
}

BrowserReceiver::Answer BrowserReceiver::handle_event(std::string_view body) {
  std::string error;
  std::optional<BrowserEvent> event = parse_browser_event(body, &error);
  if (!event) {
    logger().warning("Bad browser event: " + error);
    return Answer::kBadRequest;
  }
  if (!recording_enabled_.load()) return Answer::kOk;
  try {
    std::lock_guard<std::mutex> lock(db_lock_);
    if (db_) {
      db_->append_event(NewEvent{.event_type = event->event_type,
                                 .app_name = event->app_name(),
                                 .bundle_id = "",
                                 .window_title = event->title,
                                 .url = event->url,
                                 .url_domain = event->url_domain,
                                 .duration_seconds = 0.0,
                                 .metadata = event->metadata});
    }
  } catch (const std::exception& e) {
    // A closed or failing store (the engine may have closed it on an identity change).
    logger().warning(std::string("Bad browser event: ") + e.what());
    return Answer::kBadRequest;
  }
  remember(event->cache_key(), event->url, event->title);
  return Answer::kOk;
}

void BrowserReceiver::remember(const std::string& key, const std::string& url,
                               const std::string& title) {
  const double at = now_seconds();
  std::lock_guard<std::mutex> lock(cache_lock_);
  if (latest_by_browser_.find(key) == latest_by_browser_.end() &&
      latest_by_browser_.size() >= MAX_CACHED_BROWSERS) {
    const auto oldest =
        std::min_element(latest_by_browser_.begin(), latest_by_browser_.end(),
                         [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    latest_by_browser_.erase(oldest);
  }
  latest_by_browser_[key] = CacheEntry{url, title, at};
  ++event_counter_;
}

}  // namespace corvane
