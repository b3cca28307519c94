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
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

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

base::log::Logger browser_receiver_logger() { return base::log::get("corvane.browser_receiver"); }

std::string errno_text(int err) { return std::strerror(err); }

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

enum class Io { kDone, kTimeout, kStopped, kError };

SteadyClock::time_point deadline_after(double seconds) {
  return SteadyClock::now() +
         std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

// Writes all of `bytes` to the non-blocking socket `fd`, waiting for room until the deadline or
// a stop. An answer is a few hundred bytes on a connection that has sent nothing else, so it
// goes out at once on loopback; the wait only bounds a peer that does not read.
Io write_all(int fd, std::string_view bytes, SteadyClock::time_point deadline, int stop_fd,
             int process_stop_fd) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Io::kError;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return Io::kTimeout;
      pollfd fds[3] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}, {process_stop_fd, POLLIN, 0}};
      const int rc = ::poll(fds, 3, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return Io::kError;
      }
      if ((fds[1].revents | fds[2].revents) != 0) return Io::kStopped;
      if (fds[0].revents != 0) break;
    }
  }
  return Io::kDone;
}

}  // namespace

BrowserReceiver::BrowserReceiver(int port, double read_timeout_seconds, const base::Clock& clock,
                                 const base::StopToken* stop)
    : requested_port_(port),
      read_timeout_seconds_(read_timeout_seconds),
      clock_(clock),
      process_stop_(stop) {}

BrowserReceiver::~BrowserReceiver() { stop_server(); }

void BrowserReceiver::use_store(std::shared_ptr<LocalActivityDB> db) {
  std::lock_guard<std::mutex> lock(db_lock_);
  db_ = std::move(db);
}

void BrowserReceiver::start_server(std::shared_ptr<LocalActivityDB> db) {
  use_store(std::move(db));
  const base::log::Logger log = browser_receiver_logger();
  std::lock_guard<std::mutex> lock(server_mu_);
  if (thread_.joinable()) {
    // Binding the port it holds would only fail, and say so falsely.
    if (serving_.load()) return;
    thread_.join();  // ended on its own: its port is free again
    bound_port_.store(0);
  }
  const int port = requested_port_;
  Listener listener = open_listener(port);
  if (listener.fd < 0) {
    log.warning("Failed to start browser receiver on port " + std::to_string(port) + ": " +
                listener.error);
    return;
  }
  const int bound = bound_port_of(listener.fd);
  bound_port_.store(bound);
  server_stop_.reset();
  log.info("Browser receiver listening on 127.0.0.1:" + std::to_string(bound));
  serving_.store(true);
  thread_ = base::spawn_thread("browser-receiver", [this, fd = listener.fd, bound] {
    struct Ended {
      std::atomic<bool>& serving;
      ~Ended() { serving.store(false); }
    } ended{serving_};
    serve(fd, bound);
  });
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

bool BrowserReceiver::seed_latest_browser_event(const std::string& browser, const std::string& url,
                                                const std::string& title, double at_unix_seconds) {
  std::lock_guard<std::mutex> lock(cache_lock_);
  if (latest_by_browser_.contains(browser) || latest_by_browser_.size() >= MAX_CACHED_BROWSERS) {
    return false;
  }
  latest_by_browser_[browser] = CacheEntry{url, title, at_unix_seconds};
  return true;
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

// One accepted connection, from its first byte to its close. A request is read in three steps:
// the head, the body an event announces, and after an answer the bytes the peer still sends.
struct BrowserReceiver::PendingConnection {
  enum class Phase { kHead, kBody, kDrain };

  int fd = -1;
  Phase phase = Phase::kHead;
  // The whole request must arrive by then; while draining, the end of the drain.
  SteadyClock::time_point deadline;
  std::string buf;
  http::HeadResult parsed;
  http::Admission admission;
  std::size_t want = 0;     // kBody: head and body bytes together
  std::size_t drained = 0;  // kDrain
  bool consumed = false;    // the peer's bytes were read exactly: nothing to drain
};

void BrowserReceiver::serve(int listen_fd, int port) {
  const base::log::Logger log = browser_receiver_logger();
  const int stop_fd = server_stop_.wait_fd();
  const int process_stop_fd = process_stop_ != nullptr ? process_stop_->wait_fd() : -1;
  // In the order they were accepted, so the front is the oldest.
  std::deque<PendingConnection> open;
  const auto close_connection = [&open](std::size_t i) {
    ::close(open[i].fd);
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
  };

  std::vector<pollfd> fds;
  for (;;) {
    // Time-outs first: a connection past its deadline is closed unanswered.
    const auto now = SteadyClock::now();
    for (std::size_t i = 0; i < open.size();) {
      if (open[i].deadline > now) {
        ++i;
        continue;
      }
      if (open[i].phase != PendingConnection::Phase::kDrain) {
        log.debug("Closed a browser receiver connection that timed out");
      }
      close_connection(i);
    }

    long long wait_ms = -1;
    for (const PendingConnection& conn : open) {
      const long long left =
          std::chrono::duration_cast<std::chrono::milliseconds>(conn.deadline - now).count() + 1;
      wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
    }
    fds.assign({{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {process_stop_fd, POLLIN, 0}});
    for (const PendingConnection& conn : open) fds.push_back({conn.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(wait_ms, 60000))) < 0) {
      if (errno == EINTR) continue;
      log.error("Browser receiver stopped: " + errno_text(errno));
      break;
    }
    if ((fds[1].revents | fds[2].revents) != 0) break;

    // Reads what arrived, one connection after the other; a request that is complete is
    // stored and answered there, so requests are handled one at a time.
    const std::size_t polled = open.size();
    for (std::size_t f = 3, i = 0; f < 3 + polled; ++f) {
      if (fds[f].revents == 0) {
        ++i;
        continue;
      }
      bool keep = false;
      try {
        keep = step(open[i], port);
      } catch (const std::exception& e) {
        log.error(std::string("Browser receiver request failed: ") + e.what());
      } catch (...) {
        log.error("Browser receiver request failed");
      }
      if (keep) {
        ++i;
      } else {
        close_connection(i);
      }
    }

    if (fds[0].revents == 0) continue;
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        // Out of descriptors or memory: the listener stays readable, so pause instead of
        // spinning (a stop meanwhile is seen by the next poll).
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          server_stop_.wait_for(0.1);
        }
        break;  // no more waiting connections (EAGAIN), or try again after the pause
      }
      if (open.size() >= MAX_CONNECTIONS) {
        log.debug("Closed the oldest browser receiver connection for a new one");
        close_connection(0);
      }
      PendingConnection conn;
      conn.fd = fd;
      conn.deadline = deadline_after(read_timeout_seconds_);
      open.push_back(std::move(conn));
    }
  }
  for (const PendingConnection& conn : open) ::close(conn.fd);
  ::close(listen_fd);
}

bool BrowserReceiver::step(PendingConnection& conn, int port) {
  using Phase = PendingConnection::Phase;
  char chunk[kReadChunk];
  std::size_t max = kReadChunk;
  if (conn.phase == Phase::kBody) max = std::min(kReadChunk, conn.want - conn.buf.size());
  const ssize_t n = ::recv(conn.fd, chunk, max, 0);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  const bool eof = n == 0;

  if (conn.phase == Phase::kDrain) {
    // Discards what the peer still sends, within bounds, so closing does not reset the
    // connection before the peer has read the answer.
    conn.drained += static_cast<std::size_t>(n);
    return !eof && conn.drained < kLingerBytes;
  }
  conn.buf.append(chunk, static_cast<std::size_t>(n));

  if (conn.phase == Phase::kHead) {
    if (eof) {
      if (conn.buf.empty()) return false;  // connected and left without a word
      conn.parsed =
          http::HeadResult{http::HeadState::kMalformed, 0, {}, "request ended in its head"};
    } else {
      conn.parsed = http::parse_request_head(conn.buf);
      if (conn.parsed.state == http::HeadState::kIncomplete) return true;
    }
    if (conn.parsed.state == http::HeadState::kMalformed) {
      conn.admission = http::Admission{http::Route::kBadRequest, 0, conn.parsed.error};
      return answer(conn);
    }
    conn.admission = http::admit_request(conn.parsed.head, port);
    if (conn.admission.route != http::Route::kEvent) return answer(conn);
    conn.want = conn.parsed.head_bytes + conn.admission.body_bytes;
    conn.buf.reserve(conn.want);  // bounded: the admission refused bodies over the limit
    conn.phase = Phase::kBody;
    if (conn.buf.size() < conn.want) return true;
    return answer(conn);
  }

  // Phase::kBody
  if (eof) {
    conn.admission = http::Admission{http::Route::kBadRequest, 0, "body ended before its length"};
    browser_receiver_logger().warning("Bad browser event: " + conn.admission.reason);
    conn.consumed = true;
    return answer(conn);
  }
  if (conn.buf.size() < conn.want) return true;
  return answer(conn);
}

bool BrowserReceiver::answer(PendingConnection& conn) {
  const base::log::Logger log = browser_receiver_logger();
  const http::HeadResult& parsed = conn.parsed;
  http::Admission& admission = conn.admission;
  if (conn.phase == PendingConnection::Phase::kBody && admission.route == http::Route::kEvent) {
    conn.consumed = conn.buf.size() == conn.want;
    const std::string_view body = std::string_view(conn.buf).substr(parsed.head_bytes);
    if (handle_event(body.substr(0, admission.body_bytes)) == Answer::kBadRequest) {
      admission.route = http::Route::kBadRequest;
    }
  } else if (conn.phase == PendingConnection::Phase::kBody) {
    // The body ended early; the warning is logged already.
  } else if (admission.route == http::Route::kBadRequest) {
    const bool event_post = parsed.state == http::HeadState::kComplete &&
                            parsed.head.method == "POST" && parsed.head.target == "/event";
    log.warning((event_post ? "Bad browser event: " : "Bad browser receiver request: ") +
                admission.reason);
  } else if (admission.route == http::Route::kForbidden) {
    log.warning("Refused browser receiver request: " + admission.reason);
  } else {
    // Answered from the head alone; only a head without a body was read whole.
    conn.consumed =
        conn.buf.size() == parsed.head_bytes && parsed.head.find("Content-Length") == nullptr;
  }

  const bool head_method =
      parsed.state == http::HeadState::kComplete && parsed.head.method == "HEAD";
  const std::string bytes =
      response_bytes(admission.route, head_method, base::imf_fixdate(clock_.now_utc()));
  const Io io =
      write_all(conn.fd, bytes, deadline_after(read_timeout_seconds_), server_stop_.wait_fd(),
                process_stop_ != nullptr ? process_stop_->wait_fd() : -1);
  if (io != Io::kDone || conn.consumed) return false;
  ::shutdown(conn.fd, SHUT_WR);
  conn.phase = PendingConnection::Phase::kDrain;
  conn.deadline = deadline_after(std::min(kLingerSeconds, read_timeout_seconds_));
  conn.buf.clear();
  conn.buf.shrink_to_fit();
  return true;
}

BrowserReceiver::Answer BrowserReceiver::handle_event(std::string_view body) {
  std::string error;
  std::optional<BrowserEvent> event = parse_browser_event(body, &error);
  if (!event) {
    browser_receiver_logger().warning("Bad browser event: " + error);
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
    browser_receiver_logger().warning(std::string("Bad browser event: ") + e.what());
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
