/*
 * Runs one background thread that drains an EnhancedEventQueue into upload batches and posts them
 * to the telemetry service. start() spawns thread_body, which holds a shared reference to the
 * sender and repeats run_pass until the stop signal, then makes one run_final_batch. Each pass
 * runs collect_batch, then send_batch, then a back-off wait on failure. send_batch checks the
 * circuit breaker, gets or reuses a session through ensure_session, and posts through a
 * RetryingClient whose waits go through wait(), so the stop signal also cuts retries short.
 * Headers and the token are shared under session_mu_, breaker counters under breaker_mu_ and the
 * thread handle under thread_mu_; the totals are atomics read by get_stats.
 */
#include "quillmetry/sender.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "base/gzip.h"
#include "base/log.h"
#include "base/thread.h"
#include "quillmetry/bounds.h"
#include "quillmetry/config.h"
#include "quillmetry/encoding.h"
#include "quillmetry/retrying_client.h"
#include "quillmetry/version.h"

namespace quillmetry {
namespace {

using Json = base::json::Value;

// Never destroyed: it is first made on the sender thread, possibly after the program's exit
// handlers were registered, and would then be destroyed before the stop at exit ends the thread.
base::log::Logger& sender_logger() {
  static base::log::Logger* const log = new base::log::Logger(base::log::get("quillmetry.sender"));
  return *log;
}

// Yields the member only when `section` is an object and the member is a number. Booleans are
// refused explicitly as well, so `true` never counts as a numeric setting. Null tells the caller
// to keep its fallback.
const Json* number_at(const Json& section, const char* key) {
  if (!section.is_object()) return nullptr;
  const auto it = section.find(key);
  if (it == section.end() || it->is_boolean() || !it->is_number()) return nullptr;
  return &*it;
}

// An absent or non-numeric member keeps `fallback`, and so does any number config_integer rejects.
// The settings test expects 1e300, 9.3e18 or 2^64−1 to fall back and 4096.9 to become 4096.
long long sender_integer_or(const Json& section, const char* key, long long fallback) {
  const Json* v = number_at(section, key);
  if (v == nullptr) return fallback;
  return config_integer(*v).value_or(fallback);
}

// Any finite number is taken as is; NaN or an infinity keeps `fallback`.
double decimal_or(const Json& section, const char* key, double fallback) {
  const Json* v = number_at(section, key);
  if (v == nullptr) return fallback;
  const double d = v->get<double>();
  return std::isfinite(d) ? d : fallback;
}

// Strips every trailing slash, so a server URL ending in "//" still gives a single slash before
// "/ingest" and "/auth/session".
std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// Each key is read on its own, so one bad value resets only itself. A section that is not an
// object yields every default, because number_at refuses it and the debug lookup is skipped.
SenderSettings SenderSettings::from_config(const Json& section) {
  SenderSettings s;
  s.batch_size = sender_integer_or(section, "batch_size", s.batch_size);
  // A batch that can hold no event would never leave.
  if (s.batch_size < 1) s.batch_size = SenderSettings{}.batch_size;
  s.max_batch_bytes = sender_integer_or(section, "max_batch_bytes", s.max_batch_bytes);
  s.max_batch_wait = decimal_or(section, "max_batch_wait", s.max_batch_wait);
  // A negative count becomes 0; the constructor later caps the count given to the retry policy at
  // 100.
  s.retry_attempts = std::max(0LL, sender_integer_or(section, "retry_attempts", s.retry_attempts));
  s.backoff_factor = decimal_or(section, "backoff_factor", s.backoff_factor);
  s.circuit_breaker_threshold =
      sender_integer_or(section, "circuit_breaker_threshold", s.circuit_breaker_threshold);
  s.circuit_breaker_timeout =
      decimal_or(section, "circuit_breaker_timeout", s.circuit_breaker_timeout);
  s.request_timeout = decimal_or(section, "request_timeout", s.request_timeout);
  if (section.is_object()) {
    const auto it = section.find("debug");
    // Only a JSON boolean true turns debug on; a string, or a number such as 1, leaves it false.
    s.debug = it != section.end() && it->is_boolean() && it->get<bool>();
  }
  return s;
}

// get_stats reports this as `config`, and the settings test compares whole settings through it.
Json SenderSettings::to_json() const {
  return Json{{"batch_size", batch_size},
              {"max_batch_bytes", max_batch_bytes},
              {"max_batch_wait", max_batch_wait},
              {"retry_attempts", retry_attempts},
              {"backoff_factor", backoff_factor},
              {"circuit_breaker_threshold", circuit_breaker_threshold},
              {"circuit_breaker_timeout", circuit_breaker_timeout},
              {"request_timeout", request_timeout},
              {"debug", debug}};
}

// The constructor is private so that every sender is owned by a shared_ptr, which start() needs
// for shared_from_this.
std::shared_ptr<BackgroundSender> BackgroundSender::create(
    std::shared_ptr<EnhancedEventQueue> queue, std::string api_key, std::string server_url,
    const Json& sender_config, SenderDeps deps) {
  return std::shared_ptr<BackgroundSender>(new BackgroundSender(
      std::move(queue), std::move(api_key), std::move(server_url), sender_config, std::move(deps)));
}

// session_url_ and ingest_url_ are built from server_url_ in this list, which works because
// server_url_ is declared before them in the class.
BackgroundSender::BackgroundSender(std::shared_ptr<EnhancedEventQueue> queue, std::string api_key,
                                   std::string server_url, const Json& sender_config,
                                   SenderDeps deps)
    : settings_(SenderSettings::from_config(sender_config)),
      queue_(std::move(queue)),
      api_key_(std::move(api_key)),
      server_url_(without_trailing_slashes(std::move(server_url))),
      session_url_(server_url_ + "/auth/session"),
      ingest_url_(server_url_ + "/ingest"),
      clock_(deps.clock != nullptr ? deps.clock : &base::system_clock()),
      sleeper_(deps.sleeper) {
  if (!queue_) throw std::invalid_argument("BackgroundSender needs a queue");
  // The key travels with every request: only to an origin that keeps it private.
  if (!base::http::is_permitted_origin(server_url_)) {
    throw std::invalid_argument(
        "Telemetry server_url must be https:// (or http:// to a loopback host): " +
        base::http::redact_url(server_url_));
  }
  std::shared_ptr<base::http::Client> inner =
      deps.http ? std::move(deps.http) : std::make_shared<base::http::CurlClient>();
  // Back-off waits go through wait(), so in tests they land on the injected sleeper, and otherwise
  // the stop signal ends them early.
  http_ = std::make_shared<RetryingClient>(
      std::move(inner),
      RetryPolicy{static_cast<int>(std::min<long long>(settings_.retry_attempts, 100)),
                  settings_.backoff_factor},
      [this](double seconds) { return wait(seconds); });
  // The fixed protocol headers. set_header adds X-Session-Token after a session is created and
  // X-QUILLMETRY-KEY on fallback.
  headers_ = {{"Content-Type", "application/json"},
              {"User-Agent", user_agent()},
              {"X-SDK-Language", SDK_LANGUAGE},
              {"X-SDK-Version", VERSION}};
}

BackgroundSender::~BackgroundSender() {
  std::lock_guard<std::mutex> lock(thread_mu_);
  // The thread holds a reference to the sender, so a joinable thread here is the thread itself
  // dropping the last reference: it cannot join itself.
  if (thread_.joinable()) thread_.detach();
}

double BackgroundSender::now() const { return clock_->steady_seconds(); }

// Stop is checked first, so a stopped sender never sleeps and gets true. A non-positive duration
// returns false at once. An injected sleeper cannot see stop_, so it sleeps the full time unless
// it throws base::Interrupted; afterwards the result reports whether a stop arrived meanwhile.
bool BackgroundSender::wait(double seconds) {
  if (stop_.stop_requested()) return true;
  if (seconds <= 0) return false;
  if (sleeper_ != nullptr) {
    try {
      sleeper_->sleep_for(seconds);
    } catch (const base::Interrupted&) {
      return true;
    }
    return stop_.stop_requested();
  }
  return stop_.wait_for(seconds);
}

// collect_batch passes its remaining time, which may already be zero or negative; that, or a set
// stop, returns false so the collection ends.
bool BackgroundSender::wait_for_event(double seconds) {
  if (stop_.stop_requested() || seconds <= 0) return false;
  if (sleeper_ != nullptr) {
    // Tests that inject waits drive the clock by hand: the wait is the sleeper's.
    if (wait(seconds)) return false;
    return queue_->base_queue()->size() > 0;
  }
  // The queue wait also ends when its predicate sees the stop signal. The second check makes that
  // wake-up report false instead of an event.
  return queue_->wait_for_event(seconds, [this] { return stop_.stop_requested(); }) &&
         !stop_.stop_requested();
}

// The stop is set before the waiters are woken, so a woken queue wait sees it in its predicate and
// does not sleep again.
void BackgroundSender::request_stop() {
  stop_.request_stop();
  queue_->wake_waiters();
}

// ---------------------------------------------------------------------------------------------
// Thread

void BackgroundSender::start() {
  // A running thread is left alone. A previous thread that is still joinable is reaped before a
  // new one starts.
  std::lock_guard<std::mutex> lock(thread_mu_);
  if (thread_alive_.load()) return;
  if (thread_.joinable()) thread_.join();
  // Both signals are cleared so the sender can be restarted after stop(). thread_finished_ goes
  // false before the spawn so that stop() waits for the new thread.
  stop_.reset();
  // A stop that timed out aborted the old thread's transfers; the new thread's must go through.
  abort_.reset();
  thread_finished_ = false;
  thread_alive_.store(true);
  // The captured reference keeps the sender alive for the thread's whole life, which is why the
  // destructor can run on the sender thread.
  auto self = shared_from_this();
  thread_ = base::spawn_thread("quillmetry-sender", [self] { self->thread_body(); });
}

// With no thread, returns true at once. The wait on thread_done_ releases thread_mu_ so
// thread_body can set thread_finished_; a negative timeout counts as zero. Example: stop(5.0)
// during a 2 s failure wait ends the wait through request_stop, the final batch goes out, and the
// join comes well within 5 s.
bool BackgroundSender::stop(double timeout) {
  std::unique_lock<std::mutex> lock(thread_mu_);
  if (!thread_.joinable()) return true;
  request_stop();
  const bool ended =
      thread_done_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout)),
                            [this] { return thread_finished_; });
  if (ended) {
    thread_.join();
    return true;
  }
  // The final batch is taking too long; the host must not wait for it.
  abort_.request_stop();
  // The detached thread still holds its own shared reference, so the sender outlives it.
  thread_.detach();
  return false;
}

// The outer handlers end the thread quietly on base::Interrupted and on anything else, because an
// exception escaping a std::thread would terminate the process.
void BackgroundSender::thread_body() {
  SuppressCapture suppress;
  try {
    while (!stop_.stop_requested()) {
      try {
        run_pass();
      } catch (const std::exception& e) {
        sender_logger().error(std::string("Quillmetry: Unexpected error in sender loop: ") +
                              e.what());
        // An unexpected error ends only this pass. The 1 s pause keeps a recurring error from
        // spinning, and the stop signal cuts it short.
        wait(1.0);
      }
    }
    try {
      run_final_batch();
    } catch (const std::exception&) {
      // The final batch is best effort.
    }
  } catch (const base::Interrupted&) {
    // stop() gave up waiting and aborted the transfer.
  } catch (...) {
  }
  // thread_finished_ is set under thread_mu_ so stop()'s predicate cannot miss it between its
  // check and its wait.
  thread_alive_.store(false);
  {
    std::lock_guard<std::mutex> lock(thread_mu_);
    thread_finished_ = true;
  }
  thread_done_.notify_all();
}

// An empty collection pauses 0.1 s. A success clears the failure streak. A failure waits min(60,
// max(1, backoff_factor) × 2^streak), with the streak capped at 10: with backoff 1 the waits are
// 2, 4, 8, 16 and 32 s, then 60 s from the sixth failure in a row, since 64 exceeds the cap.
void BackgroundSender::run_pass() {
  SuppressCapture suppress;
  const std::vector<Value> batch = collect_batch();
  if (batch.empty()) {
    wait(0.1);
    return;
  }
  if (send_batch(batch)) {
    loop_streak_ = 0;
    return;
  }
  loop_streak_ = std::min(loop_streak_ + 1, 10);
  wait(std::min(60.0, std::max(1.0, settings_.backoff_factor) * std::pow(2.0, loop_streak_)));
}

// collect_batch breaks after its first step once the stop is set, so this batch holds at most one
// event, possibly the carried one. A failed send here is neither retried nor requeued.
void BackgroundSender::run_final_batch() {
  SuppressCapture suppress;
  const std::vector<Value> batch = collect_batch();
  if (!batch.empty()) send_batch(batch);
}

// ---------------------------------------------------------------------------------------------
// Batches

std::vector<Value> BackgroundSender::collect_batch() {
  // The batch is bounded by batch_size events, max_batch_bytes of envelope and max_batch_wait
  // seconds from the start. A carried event comes first so that order is kept. Each event costs
  // its encoded length plus one for a separating comma, on top of the 13-byte empty envelope.
  // Example with a 200-byte limit: a 100-byte event gives 13 + 101 = 114 and fits; a second one
  // gives 114 + 101 = 215, so it waits in carried_.
  std::vector<Value> batch;
  const auto max_bytes =
      static_cast<std::size_t>(std::max<long long>(0, settings_.max_batch_bytes));
  std::size_t bytes = EMPTY_BATCH_BYTES;
  const double start = now();
  while (static_cast<long long>(batch.size()) < settings_.batch_size) {
    // Time is checked only between events; on a manual clock it advances only through the waits
    // below.
    if (now() - start > settings_.max_batch_wait) break;
    std::optional<Value> event;
    if (carried_) {
      event = std::move(carried_);
      carried_.reset();
    } else {
      event = queue_->pop();
    }
    if (event) {
      std::optional<std::string> encoded;
      try {
        encoded = encode_event(*event, max_bytes);
      } catch (const OversizedEvent&) {
        total_failed_.fetch_add(1);
      }
      if (encoded) {
        const std::size_t size = encoded->size() + 1;
        if (EMPTY_BATCH_BYTES + size > max_bytes) {
          // It would not fit even into an empty batch: carrying it over would block every later
          // batch.
          total_failed_.fetch_add(1);
        } else if (bytes + size > max_bytes) {
          // The event is kept for the next collection, not requeued, and this batch ends here.
          carried_ = std::move(event);
          break;
        } else {
          batch.push_back(decode_event(*encoded));
          bytes += size;
        }
      }
    } else if (!wait_for_event(start + settings_.max_batch_wait - now())) {
      break;
    }
    // This check after every step makes a stop end the collection promptly, and it is what limits
    // the final batch to one event.
    if (stop_.stop_requested()) break;
  }
  return batch;
}

base::http::Headers BackgroundSender::request_headers() const {
  std::lock_guard<std::mutex> lock(session_mu_);
  return headers_;
}

// Replaces the value of a header with exactly this name, or appends a new one. Nothing removes a
// header, so X-QUILLMETRY-KEY, once added, goes with every later request even after a session
// succeeds.
void BackgroundSender::set_header(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(session_mu_);
  for (auto& [k, v] : headers_) {
    if (k == name) {
      v = value;
      return;
    }
  }
  headers_.emplace_back(name, value);
}

// The transfer watches abort_, not stop_, so the stop signal alone never cuts the final batch's
// upload; only a stop() that timed out does.
base::http::Response BackgroundSender::post(const std::string& url, const std::string& body,
                                            const base::http::Headers& headers) {
  base::http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  request.body = body;
  request.connect_timeout_seconds = settings_.request_timeout;
  request.timeout_seconds = settings_.request_timeout;
  request.stop = &abort_;
  return http_->send(request);
}

void BackgroundSender::record_failure() {
  std::lock_guard<std::mutex> lock(breaker_mu_);
  ++consecutive_failures_;
}

void BackgroundSender::record_success() {
  std::lock_guard<std::mutex> lock(breaker_mu_);
  consecutive_failures_ = 0;
}

// Returns true only on HTTP 200. While the breaker is open the batch is refused with no request
// and is not counted in total_failed. Both 401 paths record a breaker failure without adding to
// total_failed. Every other failure adds the batch size to total_failed. A failed batch is
// dropped.
bool BackgroundSender::send_batch(const std::vector<Value>& events) {
  SuppressCapture suppress;
  if (is_circuit_open()) return false;
  const std::uint64_t n = events.size();

  const bool had_session = ensure_session();
  if (!had_session) {
    sender_logger().debug(
        "Quillmetry: Failed to get session token, falling back to API key authentication");
    set_header("X-QUILLMETRY-KEY", api_key_);
  }

  Value envelope{Map{}};
  envelope.set("events", Value(List{events}));
  std::string body = write_compact(envelope);
  // The threshold applies to the uncompressed text: 1024 characters are sent plain, 1025 are
  // gzipped.
  const bool compressed = body.size() > COMPRESS_ABOVE_CHARS;
  if (compressed) {
    body = base::gzip::compress(body);
    sender_logger().debug("Quillmetry: Compressed " + std::to_string(n) + " events");
  }
  // The headers are rebuilt for each post so that the resend after a renewal carries the new
  // X-Session-Token.
  auto headers_now = [&] {
    base::http::Headers h = request_headers();
    if (compressed) h.emplace_back("Content-Encoding", "gzip");
    return h;
  };

  try {
    base::http::Response response = post(ingest_url_, body, headers_now());
    if (response.status == 200) {
      record_success();
      total_sent_.fetch_add(n);
      return true;
    }
    if (response.status == 401 && had_session) {
      {
        std::lock_guard<std::mutex> lock(session_mu_);
        // Clearing the token and its expiry makes ensure_session ask for a new session instead of
        // reusing the refused one.
        token_.reset();
        token_expiry_ = 0.0;
      }
      if (!ensure_session()) set_header("X-QUILLMETRY-KEY", api_key_);
      response = post(ingest_url_, body, headers_now());
      if (response.status == 200) {
        record_success();
        total_sent_.fetch_add(n);
        return true;
      }
      sender_logger().debug("Quillmetry: Authentication failed");
      // A key that was revoked keeps getting sessions that the upload then refuses: counting it
      // lets the breaker open instead of making two session requests for every batch forever.
      record_failure();
      return false;
    }
    // A 401 without a session means the key itself was refused, so no renewal is tried.
    if (response.status == 401) {
      sender_logger().debug("Quillmetry: API key authentication failed");
      record_failure();
      return false;
    }
    sender_logger().debug("Quillmetry: HTTP " + std::to_string(response.status));
  } catch (const base::http::HttpError& e) {
    // The kind of transport error only chooses the log line; every error ends in the same failure
    // accounting below.
    if (e.kind() == base::http::ErrorKind::kTimeout) {
      sender_logger().debug("Quillmetry: Request timeout");
    } else if (e.kind() == base::http::ErrorKind::kConnect ||
               e.kind() == base::http::ErrorKind::kTls) {
      sender_logger().debug("Quillmetry: Connection error");
    } else {
      sender_logger().debug(std::string("Quillmetry: Batch send failed: ") + e.what());
    }
  } catch (const std::exception& e) {
    sender_logger().debug(std::string("Quillmetry: Batch send failed: ") + e.what());
  }
  record_failure();
  total_failed_.fetch_add(n);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Session and breaker

bool BackgroundSender::session_valid() const {
  // A session counts as valid until 60 s before its expiry. With the default 3600 s, a session
  // created at 0 is reused until 3540 and renewed from then on.
  return token_.has_value() && now() < token_expiry_ - SESSION_RENEW_BEFORE_SECONDS;
}

// The first check needs only session_mu_. Callers that find the session invalid then queue on
// session_creation_mu_, and the second check lets each caller after the first reuse the session
// just created. The request runs without session_mu_, so headers stay readable meanwhile. Any
// non-200 answer, malformed body or exception returns false, and the caller then falls back to the
// key.
bool BackgroundSender::ensure_session() {
  {
    std::lock_guard<std::mutex> lock(session_mu_);
    if (session_valid()) return true;
  }
  // Callers that all found the session invalid make one request between them.
  std::lock_guard<std::mutex> creating(session_creation_mu_);
  base::http::Headers headers;
  {
    std::lock_guard<std::mutex> lock(session_mu_);
    if (session_valid()) return true;
    // The session request carries the current headers, including any earlier X-Session-Token or
    // the key header.
    headers = headers_;
  }
  sender_logger().debug("Quillmetry: Creating session");
  sender_logger().debug("Quillmetry: Server URL: " + base::http::redact_url(server_url_));
  try {
    const std::string body = base::json::write(
        Json{{"api_key", api_key_}}, base::json::Layout::kCompact, base::json::Escape::kAscii);
    const base::http::Response response = post(session_url_, body, headers);
    sender_logger().debug("Quillmetry: Session response: " + std::to_string(response.status));
    if (response.status != 200) {
      sender_logger().debug("Quillmetry: Session creation failed: " +
                            std::to_string(response.status));
      return false;
    }
    // A body that is not an object, or has no non-empty string session_token, throws into the
    // catch below and so returns false.
    const auto answer = base::json::parse(response.body);
    if (!answer || !answer->is_object())
      throw std::runtime_error("session answer is not a JSON object");
    const auto token = answer->find("session_token");
    if (token == answer->end() || !token->is_string() || token->get<std::string>().empty()) {
      throw std::runtime_error("session answer without session_token");
    }
    // A missing, boolean or non-numeric expires_in gives 3600 s; any number given is used as is.
    double expires_in = DEFAULT_SESSION_SECONDS;
    const auto expires = answer->find("expires_in");
    if (expires != answer->end() && expires->is_number() && !expires->is_boolean()) {
      expires_in = expires->get<double>();
    }
    // The customer id serves only the log line: a string as is, any other JSON value dumped, and
    // "None" when it is absent or null.
    std::string customer = "None";
    const auto cid = answer->find("customer_id");
    if (cid != answer->end() && !cid->is_null()) {
      customer = cid->is_string() ? cid->get<std::string>() : cid->dump();
    }
    {
      std::lock_guard<std::mutex> relock(session_mu_);
      token_ = token->get<std::string>();
      token_expiry_ = now() + expires_in;
      customer_id_ = customer;
    }
    // set_header takes session_mu_ itself, so it must run after relock is released.
    set_header("X-Session-Token", token->get<std::string>());
    sender_logger().debug("Quillmetry: New session created for customer " + customer);
    return true;
  } catch (const std::exception& e) {
    sender_logger().debug(std::string("Quillmetry: Session creation error: ") + e.what());
    if (settings_.debug) {
      sender_logger().debug(std::string("Quillmetry: Session creation traceback: ") +
                            exception_value(std::current_exception()).type + ": " + e.what());
    }
    return false;
  }
}

// The breaker opens once consecutive_failures_ reaches the threshold. The opening time is stamped
// at the first check that finds the threshold reached, not at the failure itself. After
// circuit_breaker_timeout seconds the check resets the count and closes, so the next send is a
// normal attempt. Example with threshold 5 and timeout 60: stamped at t, still open at t + 59.9,
// closed at t + 60.
bool BackgroundSender::is_circuit_open() {
  std::lock_guard<std::mutex> lock(breaker_mu_);
  if (consecutive_failures_ < settings_.circuit_breaker_threshold) return false;
  const double t = now();
  if (!circuit_opened_at_) {
    circuit_opened_at_ = t;
    return true;
  }
  if (t - *circuit_opened_at_ >= settings_.circuit_breaker_timeout) {
    consecutive_failures_ = 0;
    circuit_opened_at_.reset();
    return false;
  }
  return true;
}

Json BackgroundSender::get_stats() {
  long long failures = 0;
  {
    std::lock_guard<std::mutex> lock(breaker_mu_);
    // The count is read and breaker_mu_ released before is_circuit_open takes the lock again. That
    // check may stamp the opening time or close the breaker, so get_stats is not a pure read.
    failures = consecutive_failures_;
  }
  Json stats = Json::object();
  stats["thread_alive"] = thread_alive_.load();
  stats["total_sent"] = total_sent_.load();
  stats["total_failed"] = total_failed_.load();
  stats["consecutive_failures"] = failures;
  stats["circuit_open"] = is_circuit_open();
  stats["config"] = settings_.to_json();
  return stats;
}

}  // namespace quillmetry
