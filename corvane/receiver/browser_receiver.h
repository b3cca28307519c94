// browser_receiver.h
//
// BrowserReceiver: the loopback HTTP/1.0 endpoint the browser extension reports page changes to.
// Each accepted report becomes one activity row in the store it was handed and updates the last
// page kept per browser family, which the URL policy reads. One object per monitor process,
// owned by the program and handed to the engine and the URL policy.
//
// Serving: one thread ("browser-receiver") accepts on 127.0.0.1 and reads the requests of up to
// MAX_CONNECTIONS connections at once in one poll loop; each request that is complete is stored
// and answered there, one at a time, and its connection closed. A new connection beyond the
// limit closes the oldest unanswered. Nothing is logged per request. It ends when stop_server()
// is called or the stop token it was given is set.
// Peers: only browser extensions and local tools may report. A request with an Origin header
// that is not an extension's, or a Host header other than this address and port, is refused
// with 403; each connection's request must arrive whole within the read time-out from its
// accept (else it is closed unanswered) and a body is at most 1 MiB, so senders that trickle or
// stall delay nobody else and cannot hold the serving thread or its memory.
// Thread safety: every public method may be called from any thread. db_lock_ orders the store
// swap against the appends; cache_lock_ guards the cache and the counter.
// Store: each report is appended to the store it was handed, which writes to the file its path
// names (LocalActivityDB looks before each append), so reports after a set-aside or a
// replacement of the file land in the file at the path.
// Failure: a port that cannot be bound is logged as a warning and the receiver does not serve;
// a bad report or a store error answers 400 and the server goes on.
// Logger: "corvane.browser_receiver".
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/stop.h"
#include "base/time.h"
#include "corvane/store/local_db.h"

namespace corvane {

// The last page of one browser family; age_seconds is how long ago it was reported.
struct LatestBrowserEvent {
  std::string url;
  std::string title;
  double age_seconds = 999.0;
};

class BrowserReceiver final {
 public:
  static constexpr int LISTEN_PORT = 19876;
  static constexpr double READ_TIMEOUT_SECONDS = 5.0;
  // Connections read at once; about 32 x 1 MiB of buffered bodies at the very most.
  static constexpr std::size_t MAX_CONNECTIONS = 32;
  // Browser keys come from the sender; the cache keeps this many, dropping the least recent.
  static constexpr std::size_t MAX_CACHED_BROWSERS = 16;

  // `port` 0 listens on an ephemeral port (tests; port() then tells which). `clock` gives the
  // Date header and the cache times and must outlive the receiver. The serving thread also ends
  // when `stop` (if not null) is set; it must outlive the receiver.
  explicit BrowserReceiver(int port = LISTEN_PORT,
                           double read_timeout_seconds = READ_TIMEOUT_SECONDS,
                           const base::Clock& clock = base::system_clock(),
                           const base::StopToken* stop = &base::process_stop_token());
  ~BrowserReceiver();  // stop_server()
  BrowserReceiver(const BrowserReceiver&) = delete;
  BrowserReceiver& operator=(const BrowserReceiver&) = delete;

  // Makes `db` (or none) the store reports go to, then listens unless this receiver already
  // serves (then it only swaps, and logs nothing). When the port cannot be bound (taken by
  // another holder) it logs "Failed to start browser receiver on port N: ..." and returns; the
  // swap has happened all the same. A server that ended on its own (the stop token, a failed
  // poll) is listened for anew.
  void start_server(std::shared_ptr<LocalActivityDB> db);

  // Makes `db` (or none) the store reports go to, from the next report on, without touching
  // the server. A report being stored meanwhile finishes in the store it began in. The engine
  // hands over the new store before it closes the old one.
  void use_store(std::shared_ptr<LocalActivityDB> db);

  // Ends the serving thread (an exchange in progress is dropped) and closes the port. Idempotent.
  void stop_server();

  // Whether reports are stored and cached; on at first. A report while off still answers 200.
  void set_recording_enabled(bool enabled);

  // The last page of `browser` ("chrome", "firefox", ...), or with an empty key the most recent
  // of all; ("", "", 999.0) when there is none.
  LatestBrowserEvent get_latest_browser_event(const std::string& browser = "") const;

  // Keeps (url, title) as the last page of `browser`, reported at `at_unix_seconds`, unless the
  // cache already holds a page for it: the monitor's start hands over the page of a report
  // this process never received. True when it was kept. Counts as no report.
  bool seed_latest_browser_event(const std::string& browser, const std::string& url,
                                 const std::string& title, double at_unix_seconds);

  // Reports accepted while recording since the start of the process.
  long long get_event_counter() const;

  // The port being served, or the configured one while not serving.
  int port() const;

 private:
  struct CacheEntry {
    std::string url;
    std::string title;
    double at = 0.0;  // Unix time in seconds
  };
  enum class Answer;
  struct PendingConnection;

  void serve(int listen_fd, int port);
  // Reads what arrived on `conn` and answers a request that is complete; false when the
  // connection is done with and is to be closed.
  bool step(PendingConnection& conn, int port);
  // Stores an event, writes the answer, and starts draining when the peer's bytes were not all
  // read; false when the connection is to be closed.
  bool answer(PendingConnection& conn);
  Answer handle_event(std::string_view body);
  void remember(const std::string& key, const std::string& url, const std::string& title);
  double now_seconds() const;

  const int requested_port_;
  const double read_timeout_seconds_;
  const base::Clock& clock_;
  const base::StopToken* const process_stop_;

  mutable std::mutex db_lock_;
  std::shared_ptr<LocalActivityDB> db_;  // guarded by db_lock_

  std::atomic<bool> recording_enabled_{true};

  mutable std::mutex cache_lock_;
  std::map<std::string, CacheEntry> latest_by_browser_;  // guarded by cache_lock_
  long long event_counter_ = 0;                          // guarded by cache_lock_

  mutable std::mutex server_mu_;      // orders start_server against stop_server
  base::StopToken server_stop_;       // requested by stop_server; reset under server_mu_
  std::thread thread_;                // guarded by server_mu_
  std::atomic<bool> serving_{false};  // the serving thread has not ended yet
  std::atomic<int> bound_port_{0};    // 0 while not serving
};

}  // namespace corvane
