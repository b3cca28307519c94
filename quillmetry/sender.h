// sender.h
//
// BackgroundSender: the one part of the client that talks to the telemetry service. Its thread
// takes events out of the enhanced queue, packs them into upload batches (at most batch_size
// events and max_batch_bytes bytes, envelope included, collected for at most max_batch_wait
// seconds, waiting on the queue rather than polling it while it is empty), authenticates with a
// session token obtained with the API key (falling back to the key itself in X-QUILLMETRY-KEY,
// which then stays), uploads to `ingest` (gzip when the body is longer than 1024 characters),
// renews the session and resends once on a 401, backs off after failures and stops all requests
// for circuit_breaker_timeout seconds once circuit_breaker_threshold uploads in a row have
// failed (a refused resend after a renewed session counts too). A failed batch is dropped and
// counted, never requeued. Everything the thread does runs with capture suppressed.
//
// The server URL must be https://, or http:// to a loopback host; redirects are never followed;
// the key and the token never reach a log line.
//
// Time, waits and HTTP are injected (SenderDeps) so tests can drive the steps (collect_batch,
// send_batch, run_pass) on a manual clock. Thread safety: start/stop from one thread;
// get_stats from any thread; the steps are the sender thread's (or a test's, with no thread).
// Failure: construction throws std::invalid_argument for a refused server URL; nothing else
// throws to the caller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/stop.h"
#include "base/time.h"
#include "quillmetry/enhanced_queue.h"
#include "quillmetry/value.h"

namespace quillmetry {

inline constexpr std::size_t EMPTY_BATCH_BYTES = 13;  // {"events":[]}
inline constexpr std::size_t COMPRESS_ABOVE_CHARS = 1024;
inline constexpr double SESSION_RENEW_BEFORE_SECONDS = 60.0;
inline constexpr double DEFAULT_SESSION_SECONDS = 3600.0;

struct SenderSettings {
  long long batch_size = 50;
  long long max_batch_bytes = 1048576;
  double max_batch_wait = 2.0;
  long long retry_attempts = 3;
  double backoff_factor = 1.0;
  long long circuit_breaker_threshold = 5;
  double circuit_breaker_timeout = 60.0;
  double request_timeout = 10.0;
  bool debug = false;

  // From a configuration's `sender` section; absent or unusable values keep their defaults.
  static SenderSettings from_config(const base::json::Value& section);
  base::json::Value to_json() const;
};

struct SenderDeps {
  std::shared_ptr<base::http::Client> http;  // null: a CurlClient
  const base::Clock* clock = nullptr;        // null: the system clock
  base::Sleeper* sleeper = nullptr;          // null: real waits that end when stop() is called
};

class BackgroundSender final : public std::enable_shared_from_this<BackgroundSender> {
 public:
  static std::shared_ptr<BackgroundSender> create(std::shared_ptr<EnhancedEventQueue> queue,
                                                  std::string api_key, std::string server_url,
                                                  const base::json::Value& sender_config,
                                                  SenderDeps deps = {});
  ~BackgroundSender();
  BackgroundSender(const BackgroundSender&) = delete;
  BackgroundSender& operator=(const BackgroundSender&) = delete;

  // Starts the thread unless it is running.
  void start();
  // Sets the stop signal and waits at most `timeout` seconds for the thread, which sends the
  // batch it is collecting and then a final batch of at most one event. True when the thread
  // ended in time; otherwise it is left to finish on its own (its transfers are aborted).
  bool stop(double timeout = 5.0);

  // thread_alive, total_sent, total_failed, consecutive_failures, circuit_open (which runs the
  // breaker check), config.
  base::json::Value get_stats();

  // --- The steps of the thread, for tests that drive them without it.
  std::vector<Value> collect_batch();
  bool send_batch(const std::vector<Value>& events);
  // One pass of the loop: collect, send or wait, and the failure wait.
  void run_pass();
  // What the thread does after the stop signal: one final collection and send.
  void run_final_batch();
  bool is_circuit_open();
  bool ensure_session();
  // Sets the stop signal and wakes a collection that waits for the queue.
  void request_stop();

  const SenderSettings& settings() const { return settings_; }
  const std::string& server_url() const { return server_url_; }

 private:
  BackgroundSender(std::shared_ptr<EnhancedEventQueue> queue, std::string api_key,
                   std::string server_url, const base::json::Value& sender_config, SenderDeps deps);

  void thread_body();
  // Sleeps; true when the stop signal cut it short (or was already set).
  bool wait(double seconds);
  // Waits up to `seconds` for an event to be pushed; true when one is there (false on time-out
  // and on stop).
  bool wait_for_event(double seconds);
  double now() const;
  bool session_valid() const;  // call with session_mu_ held
  base::http::Headers request_headers() const;
  void set_header(const std::string& name, const std::string& value);
  base::http::Response post(const std::string& url, const std::string& body,
                            const base::http::Headers& headers);
  void record_failure();
  void record_success();

  const SenderSettings settings_;
  const std::shared_ptr<EnhancedEventQueue> queue_;
  const std::string api_key_;
  const std::string server_url_;  // without trailing "/"
  const std::string session_url_;
  const std::string ingest_url_;
  const base::Clock* const clock_;
  base::Sleeper* const sleeper_;
  std::shared_ptr<base::http::Client> http_;  // the retrying client over the injected one

  base::StopToken stop_;   // the stop signal
  base::StopToken abort_;  // set when stop() gives up waiting: ends transfers in flight

  std::optional<Value> carried_;  // the sender thread's (or the test's) own
  int loop_streak_ = 0;           // the same

  std::mutex session_creation_mu_;  // held while a session request is made
  mutable std::mutex session_mu_;
  base::http::Headers headers_;       // guarded by session_mu_; sent with every request
  std::optional<std::string> token_;  // guarded by session_mu_
  double token_expiry_ = 0.0;         // guarded by session_mu_
  std::string customer_id_;           // guarded by session_mu_

  std::mutex breaker_mu_;
  long long consecutive_failures_ = 0;       // guarded by breaker_mu_
  std::optional<double> circuit_opened_at_;  // guarded by breaker_mu_

  std::atomic<std::uint64_t> total_sent_{0};
  std::atomic<std::uint64_t> total_failed_{0};

  std::mutex thread_mu_;
  std::condition_variable thread_done_;
  std::thread thread_;           // guarded by thread_mu_
  bool thread_finished_ = true;  // guarded by thread_mu_
  std::atomic<bool> thread_alive_{false};
};

}  // namespace quillmetry
