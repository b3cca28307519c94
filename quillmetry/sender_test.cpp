/*
 * Tests BackgroundSender against a FakeHttpService. Most tests step collect_batch, run_pass,
 * send_batch and ensure_session by hand on a ManualClock that serves as both clock and sleeper, so
 * every wait is recorded and no real time passes. They cover batch splitting and protocol headers,
 * the compression threshold, session fallback, renewal and expiry, retries with back-off and the
 * breaker, the byte budget, settings parsing and the origin check. A few tests start the real
 * thread on real time, to check that stop() cuts waits short and that a restart after a timed-out
 * stop uploads again. A ScriptedClient replaces the HTTP layer for the table of upload outcomes.
 */
#include "quillmetry/sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quillmetry/event_queue.h"
#include "quillmetry/testing_log.h"
#include "quillmetry/version.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/manual_clock.h"

namespace quillmetry {
namespace {

using Json = base::json::Value;
using corvane_test::FakeHttpService;
using corvane_test::ManualClock;
using corvane_test::RecordedRequest;
using corvane_test::ScriptedAnswer;

// A fixed key, checked to reach the session request body and never to reach a log line.
constexpr const char* kSenderKey = "qmk_live_0123456789abcdefghijklmnopqrstuvwxyzABCDE";

// A 200 session answer with a one-hour expiry; cust-9 is what the session log line is checked
// against.
ScriptedAnswer session_answer(const std::string& token) {
  return {200,
          R"({"session_token":")" + token + R"(","expires_in":3600,"customer_id":"cust-9"})",
          {},
          0};
}

// Null when the recorded body does not parse as JSON.
Json events_of(const RecordedRequest& r) {
  const auto body = base::json::parse(r.body);
  if (!body) return nullptr;
  return (*body)["events"];
}

Value numbered(int n) { return Value::object({{"event", "custom"}, {"n", n}}); }
// The 100-character pad makes both a 50-event body and a 10-event body longer than 1024
// characters, so those uploads are gzipped.
Value padded(int n) {
  return Value::object({{"event", "custom"}, {"n", n}, {"pad", std::string(100, 'p')}});
}

// A sender on the fake service, driven step by step on a manual clock.
class SenderTest : public ::testing::Test {
 protected:
  // Default answers for every request; tests enqueue one-off answers that are used ahead of these.
  SenderTest() {
    service_.answer("/auth/session", session_answer("tok-1"));
    service_.answer("/ingest", {200, "{}", {}, 0});
  }

  std::shared_ptr<BackgroundSender> make(Json config = Json::object()) {
    // The trailing "//" checks that slashes are stripped before paths are appended. Passing the
    // manual clock as the sleeper makes waits advance it and get recorded.
    return BackgroundSender::create(enhanced_, kSenderKey, service_.origin() + "//", config,
                                    {nullptr, &clock_, &clock_});
  }

  // The waits other than a collection's wait for the queue (which lasts `collection` seconds
  // when nothing else is pushed).
  std::vector<double> waits(double collection) const {
    // In a stepped pass the queue is empty after the first event is taken, so collect_batch waits
    // once for exactly max_batch_wait; filtering out that length leaves the retry and back-off
    // waits.
    std::vector<double> out;
    for (double s : clock_.sleeps()) {
      if (s != collection) out.push_back(s);
    }
    return out;
  }

  FakeHttpService service_;
  ManualClock clock_;
  std::shared_ptr<EventQueue> queue_ = std::make_shared<EventQueue>();
  std::shared_ptr<EnhancedEventQueue> enhanced_ = std::make_shared<EnhancedEventQueue>(queue_);
  testing::RecordedLog log_;
};

// Batch size 50 splits the 60 events into 50 and then 10. The second pass reuses the session from
// the first, so one session request covers both uploads.
TEST_F(SenderTest, SixtyEventsGoOutAsFiftyAndTenWithTheProtocolHeaders) {
  auto sender = make();
  for (int i = 0; i < 60; ++i) queue_->push(padded(i));
  sender->run_pass();
  sender->run_pass();

  const auto uploads = service_.requests_to("/ingest");
  ASSERT_EQ(uploads.size(), 2u);
  ASSERT_EQ(events_of(uploads[0]).size(), 50u);
  ASSERT_EQ(events_of(uploads[1]).size(), 10u);
  EXPECT_EQ(events_of(uploads[0])[0],
            (Json{{"event", "custom"}, {"n", 0}, {"pad", std::string(100, 'p')}}));
  EXPECT_EQ(events_of(uploads[1])[9]["n"], 59);
  EXPECT_EQ(uploads[0].body.substr(0, 11), R"({"events":[)") << "compact";
  for (const auto& u : uploads) {
    EXPECT_EQ(u.method, "POST");
    EXPECT_TRUE(u.gzipped);
    EXPECT_EQ(u.header("Content-Type"), "application/json");
    EXPECT_EQ(u.header("X-SDK-Language"), "cpp");
    EXPECT_EQ(u.header("X-SDK-Version"), "0.1.5");
    EXPECT_EQ(u.header("User-Agent"), user_agent());
    EXPECT_EQ(u.header("X-Session-Token"), "tok-1");
    EXPECT_FALSE(u.header("X-QUILLMETRY-KEY").has_value());
    EXPECT_FALSE(u.header("Expect").has_value());
  }
  EXPECT_EQ(user_agent().rfind("Quillmetry-cpp/0.1.5 (cpp ", 0), 0u) << user_agent();

  const auto sessions = service_.requests_to("/auth/session");
  ASSERT_EQ(sessions.size(), 1u) << "the session is reused";
  EXPECT_EQ(base::json::parse(sessions[0].body), (Json{{"api_key", kSenderKey}}));
  EXPECT_EQ(sender->get_stats()["total_sent"], 60);
  EXPECT_TRUE(log_.contains(
      "DEBUG quillmetry.sender: Quillmetry: New session created for customer cust-9"));
  EXPECT_FALSE(log_.mentions(kSenderKey)) << "the key never reaches a log line";
  EXPECT_FALSE(log_.mentions("tok-1")) << "nor the token";
}

TEST_F(SenderTest, BodiesOverTenTwentyFourCharactersAreCompressed) {
  auto sender = make();
  // {"events":[{"t":"..."}]} is 21 characters around the text.
  for (int length : {1003, 1004}) {
    queue_->push(Value::object({{"t", std::string(static_cast<std::size_t>(length), 'x')}}));
    sender->run_pass();
  }
  const auto uploads = service_.requests_to("/ingest");
  ASSERT_EQ(uploads.size(), 2u);
  // At exactly 1024 characters the body is sent plain, and one more character switches gzip on,
  // because compression starts only above the threshold.
  EXPECT_EQ(uploads[0].body.size(), 1024u);
  EXPECT_FALSE(uploads[0].gzipped);
  EXPECT_EQ(uploads[1].body.size(), 1025u);
  EXPECT_TRUE(uploads[1].gzipped);
}

// retry_attempts 0 keeps the first session failure to a single request. The second pass gets the
// default tok-1 session, but the key header added on fallback is still sent beside it.
TEST_F(SenderTest, FailedSessionFallsBackToTheKeyHeaderWhichStays) {
  service_.enqueue("/auth/session", {500, "", {}, 0});
  auto sender = make(Json{{"retry_attempts", 0}});
  queue_->push(numbered(1));
  sender->run_pass();
  queue_->push(numbered(2));
  sender->run_pass();

  const auto uploads = service_.requests_to("/ingest");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].header("X-QUILLMETRY-KEY"), kSenderKey);
  EXPECT_FALSE(uploads[0].header("X-Session-Token").has_value());
  EXPECT_EQ(uploads[1].header("X-Session-Token"), "tok-1");
  EXPECT_EQ(uploads[1].header("X-QUILLMETRY-KEY"), kSenderKey) << "once set, the key header stays";
  EXPECT_EQ(service_.count("/auth/session"), 2u);
  EXPECT_TRUE(
      log_.contains("DEBUG quillmetry.sender: Quillmetry: Failed to get session token, falling "
                    "back to API key authentication"));
}

// Answers in order: session tok-1, upload 401, session tok-2, then the default 200 for the resend.
// The resend succeeds, so all three events count as sent and the failure count stays zero.
TEST_F(SenderTest, UnauthorizedUploadRenewsTheSessionOnceAndResends) {
  service_.enqueue("/auth/session", session_answer("tok-1"));
  service_.enqueue("/auth/session", session_answer("tok-2"));
  service_.enqueue("/ingest", {401, "", {}, 0});
  auto sender = make();
  for (int i = 0; i < 3; ++i) queue_->push(numbered(i));
  sender->run_pass();

  EXPECT_EQ(service_.count("/auth/session"), 2u);
  const auto uploads = service_.requests_to("/ingest");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].body, uploads[1].body);
  EXPECT_EQ(uploads[0].header("X-Session-Token"), "tok-1");
  EXPECT_EQ(uploads[1].header("X-Session-Token"), "tok-2");
  const auto stats = sender->get_stats();
  EXPECT_EQ(stats["total_sent"], 3);
  EXPECT_EQ(stats["consecutive_failures"], 0);
}

// With no expires_in the session lasts 3600 s and is renewed 60 s early: at 3539 it is still used,
// at 3540.5 a new one is requested.
TEST_F(SenderTest, SessionWithoutExpiryIsRenewedAfter3540Seconds) {
  service_.answer("/auth/session", {200, R"({"session_token":"tok-1"})", {}, 0});
  auto sender = make();
  EXPECT_TRUE(sender->ensure_session());
  clock_.advance_seconds(3539.0);
  EXPECT_TRUE(sender->ensure_session());
  EXPECT_EQ(service_.count("/auth/session"), 1u);
  clock_.advance_seconds(1.5);
  EXPECT_TRUE(sender->ensure_session());
  EXPECT_EQ(service_.count("/auth/session"), 2u);
}

// With the default three retries and backoff 1, each request waits 1, 2 and 4 s between its four
// tries. Each pass fails the session (four requests), falls back to the key and fails the upload
// (four more), then waits 2^streak seconds: 2, 4, 8, 16, 32. After five passes
// consecutive_failures reaches the default threshold of 5.
TEST_F(SenderTest, ServiceUnavailableRetriesBacksOffAndOpensTheBreaker) {
  service_.answer("/auth/session", {503, "", {}, 0});
  service_.answer("/ingest", {503, "", {}, 0});
  auto sender = make(Json{{"max_batch_wait", 0.5}});
  for (int pass = 0; pass < 5; ++pass) {
    queue_->push(numbered(pass));
    sender->run_pass();
  }
  // Each upload: the session request and the upload, each tried once and retried three times.
  EXPECT_EQ(service_.count("/auth/session"), 20u);
  EXPECT_EQ(service_.count("/ingest"), 20u);
  const std::vector<double> retry = {1, 2, 4};
  std::vector<double> expected;
  for (double loop_wait : {2.0, 4.0, 8.0, 16.0, 32.0}) {
    expected.insert(expected.end(), retry.begin(), retry.end());  // session request
    expected.insert(expected.end(), retry.begin(), retry.end());  // upload
    expected.push_back(loop_wait);
  }
  EXPECT_EQ(waits(0.5), expected);
  // This get_stats already runs the breaker check, which stamps the opening time at the current
  // clock.
  auto stats = sender->get_stats();
  EXPECT_EQ(stats["total_failed"], 5);
  EXPECT_EQ(stats["consecutive_failures"], 5);
  EXPECT_TRUE(log_.contains("DEBUG quillmetry.sender: Quillmetry: HTTP 503"));

  // Open: batches are dropped without a request for 60 seconds.
  const std::vector<Value> batch = {numbered(99)};
  EXPECT_FALSE(sender->send_batch(batch));
  clock_.advance_seconds(59.9);
  EXPECT_FALSE(sender->send_batch(batch));
  EXPECT_TRUE(sender->get_stats()["circuit_open"]);
  EXPECT_EQ(service_.count("/ingest"), 20u);
  EXPECT_EQ(service_.count("/auth/session"), 20u);
  clock_.advance_seconds(0.1);
  // Now 60 s after the stamp, the check resets the count and this send makes four upload tries. It
  // fails, so total_failed becomes 6 and the count 1.
  EXPECT_FALSE(sender->send_batch(batch));
  EXPECT_EQ(service_.count("/ingest"), 24u)
      << "after the timeout the next send is a normal attempt";
  stats = sender->get_stats();
  EXPECT_EQ(stats["total_failed"], 6);
  EXPECT_EQ(stats["consecutive_failures"], 1);
}

// With a 200-byte budget, the first pass sends one 100-byte event and carries the second. The
// second pass takes the carried one, drops the 300-byte and 190-byte events as failed (13 + 191 =
// 204 > 200), and adds the 50-byte one (114 + 51 = 165).
TEST_F(SenderTest, EventsThatDoNotFitAreCarriedOverOrCountedAsFailed) {
  auto sender = make(Json{{"max_batch_bytes", 200}});
  const auto sized = [](std::size_t bytes) {  // {"t":"..."} of `bytes` bytes
    return Value::object({{"t", std::string(bytes - 8, 'x')}});
  };
  queue_->push(sized(100));
  queue_->push(sized(100));  // 13 + 101 + 101 > 200: carried over to the next batch
  queue_->push(sized(300));  // over the byte budget
  queue_->push(sized(190));  // fits the budget, but not even into an empty batch
  queue_->push(sized(50));
  sender->run_pass();
  sender->run_pass();
  const auto uploads = service_.requests_to("/ingest");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(events_of(uploads[0]).size(), 1u);
  ASSERT_EQ(events_of(uploads[1]).size(), 2u);
  // A 50-byte {"t":"..."} holds 50 − 8 = 42 characters of text.
  EXPECT_EQ(events_of(uploads[1])[1]["t"].get<std::string>().size(), 42u);
  const auto stats = sender->get_stats();
  EXPECT_EQ(stats["total_sent"], 3);
  EXPECT_EQ(stats["total_failed"], 2);
}

TEST_F(SenderTest, StoppingSendsAFinalBatchOfAtMostOneEvent) {
  service_.enqueue("/ingest", {503, "", {}, 0});
  // Real time and waits here: the stop must cut the failure wait short.
  auto sender = BackgroundSender::create(enhanced_, kSenderKey, service_.origin(),
                                         Json{{"retry_attempts", 0}, {"max_batch_wait", 0.05}});
  // The first upload gets 503, so the thread then waits 2 s. stop() cuts that wait short, and the
  // final batch takes only event 1, answered by the default 200, leaving four of the five pushed
  // events in the queue.
  queue_->push(numbered(0));
  sender->start();
  ASSERT_TRUE(service_.wait_for_requests("/ingest", 1, 10.0));
  for (int i = 1; i <= 5; ++i) queue_->push(numbered(i));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(sender->stop(5.0));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2))
      << "the 2 s wait was cut short";

  const auto uploads = service_.requests_to("/ingest");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(events_of(uploads[1]), (Json::array({{{"event", "custom"}, {"n", 1}}})));
  EXPECT_EQ(queue_->size(), 4u);
  EXPECT_FALSE(sender->get_stats()["thread_alive"]);
}

// With nothing queued, wait_for_event sleeps the full 2 s once on the manual clock and then finds
// the queue still empty.
TEST_F(SenderTest, IdleCollectionWaitsOnceInsteadOfPolling) {
  auto sender = make();
  EXPECT_TRUE(sender->collect_batch().empty());
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{2.0})) << "one wait for the whole collection";
}

TEST_F(SenderTest, APushWakesTheWaitingCollectionAndStopEndsIt) {
  // Real time: the collection waits up to 30 s for a second event.
  auto sender = BackgroundSender::create(enhanced_, kSenderKey, service_.origin(),
                                         Json{{"batch_size", 2}, {"max_batch_wait", 30.0}});
  sender->start();
  queue_->push(numbered(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The thread has taken event 1 and is waiting on the queue. This push wakes it, and with
  // batch_size 2 the batch is full and uploads at once.
  queue_->push(numbered(2));
  ASSERT_TRUE(service_.wait_for_requests("/ingest", 1, 10.0));
  EXPECT_EQ(events_of(service_.requests_to("/ingest")[0]).size(), 2u);

  const auto started = std::chrono::steady_clock::now();
  // The thread now waits up to 30 s on an empty queue, and request_stop wakes it.
  EXPECT_TRUE(sender->stop(5.0));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2))
      << "the stop wakes the empty collection";
}

TEST_F(SenderTest, StartAfterATimedOutStopSendsAgain) {
  // The upload answer is held back long enough for stop(0.1) to give up. The abort then ends the
  // transfer, and with it the thread.
  service_.enqueue("/ingest", {200, "{}", {}, 5.0});
  auto sender = BackgroundSender::create(enhanced_, kSenderKey, service_.origin(),
                                         Json{{"retry_attempts", 0}, {"batch_size", 1}});
  queue_->push(numbered(1));
  sender->start();
  ASSERT_TRUE(service_.wait_for_requests("/ingest", 1, 10.0));
  EXPECT_FALSE(sender->stop(0.1)) << "the upload hangs";
  // Polls for up to about 5 s until the detached thread has finished.
  for (int i = 0; i < 500 && sender->get_stats()["thread_alive"].get<bool>(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(sender->get_stats()["thread_alive"]) << "the aborted transfer ended the thread";

  // start() clears abort_, so the restarted thread's upload is not aborted as well.
  queue_->push(numbered(2));
  sender->start();
  EXPECT_TRUE(service_.wait_for_requests("/ingest", 2, 10.0));
  EXPECT_TRUE(sender->stop(5.0));
}

// Each case sets a single key, and comparing to_json shows that every field kept its default.
// 9.3e18 is just above the largest long long; a string or a boolean is refused before any range
// check.
TEST(SenderSettingsFromConfig, NumbersOutsideTheIntegerRangeKeepTheDefaults) {
  struct Case {
    const char* key;
    Json value;
  };
  const Case cases[] = {
      {"batch_size", 1e300},
      {"max_batch_bytes", -1e300},
      {"max_batch_bytes", 9.3e18},
      {"retry_attempts", 1e19},
      {"circuit_breaker_threshold", 18446744073709551615ULL},
      {"max_batch_bytes", "12"},
      {"batch_size", true},
  };
  const SenderSettings defaults;
  for (const auto& c : cases) {
    const SenderSettings s = SenderSettings::from_config(Json{{c.key, c.value}});
    EXPECT_EQ(s.to_json(), defaults.to_json()) << c.key << " = " << c.value.dump();
  }
  // In range, a fraction is cut toward zero.
  EXPECT_EQ(SenderSettings::from_config(Json{{"max_batch_bytes", 4096.9}}).max_batch_bytes, 4096);
  // The largest long long is itself in range and is kept exactly.
  EXPECT_EQ(SenderSettings::from_config(Json{{"circuit_breaker_threshold", 9223372036854775807LL}})
                .circuit_breaker_threshold,
            9223372036854775807LL);
}

// Plain http is refused unless the host is loopback, any other scheme is refused even to loopback,
// and an https URL with a trailing slash is accepted. Construction sends no request, so nothing
// needs to listen on the loopback port.
TEST(SenderOrigin, OnlyHttpsOrLoopbackHttpIsAccepted) {
  auto queue = std::make_shared<EnhancedEventQueue>(std::make_shared<EventQueue>());
  EXPECT_THROW(
      BackgroundSender::create(queue, kSenderKey, "http://telemetry.example.com", Json::object()),
      std::invalid_argument);
  EXPECT_THROW(BackgroundSender::create(queue, kSenderKey, "ftp://127.0.0.1", Json::object()),
               std::invalid_argument);
  EXPECT_NO_THROW(BackgroundSender::create(queue, kSenderKey, "https://telemetry.example.com/",
                                           Json::object()));
  EXPECT_NO_THROW(
      BackgroundSender::create(queue, kSenderKey, "http://127.0.0.1:9", Json::object()));
}

// An in-memory HTTP seam: the session answers as scripted, uploads follow `upload`.
class ScriptedClient final : public base::http::Client {
 public:
  std::function<base::http::Response()> session;
  std::function<base::http::Response()> upload;
  // Routes by URL suffix: anything ending in /ingest is an upload, and everything else is the
  // session request. The client sits under the sender's retrying layer, so a retried upload calls
  // `upload` again.
  base::http::Response send(const base::http::Request& request) override {
    return request.url.size() >= 7 && request.url.substr(request.url.size() - 7) == "/ingest"
               ? upload()
               : session();
  }
};

// One send_batch of two events per case. A refused session (403) makes the upload use the key, so
// its 401 means the key was refused; with a session, an upload that always answers 401 fails even
// after renewal. Both 401 paths count one breaker failure but no failed events, while every other
// failure counts both events in total_failed.
TEST(SenderOutcomes, EachUploadOutcomeCountsAsTheProtocolSays) {
  using base::http::ErrorKind;
  using base::http::HttpError;
  using base::http::Response;
  struct Case {
    const char* name;
    bool session_ok;
    std::function<Response()> upload;
    bool success;
    int consecutive;
    int sent;
    int failed;
    const char* log;
  };
  // status builds a scripted answer; error builds one that throws the given transport error kind.
  const auto status = [](int s) { return [s] { return Response{s, {}, ""}; }; };
  const auto error = [](ErrorKind kind) {
    return [kind]() -> Response { throw HttpError(kind, "transport says no"); };
  };
  const Case cases[] = {
      {"accepted", true, status(200), true, 0, 2, 0, ""},
      {"401 with the key", false, status(401), false, 1, 0, 0,
       "Quillmetry: API key authentication failed"},
      {"401 twice with a session", true, status(401), false, 1, 0, 0,
       "Quillmetry: Authentication failed"},
      {"other status", true, status(418), false, 1, 0, 2, "Quillmetry: HTTP 418"},
      {"time-out", true, error(ErrorKind::kTimeout), false, 1, 0, 2, "Quillmetry: Request timeout"},
      {"no connection", true, error(ErrorKind::kConnect), false, 1, 0, 2,
       "Quillmetry: Connection error"},
      {"tls", true, error(ErrorKind::kTls), false, 1, 0, 2, "Quillmetry: Connection error"},
      {"other error", true, error(ErrorKind::kOther), false, 1, 0, 2,
       "Quillmetry: Batch send failed: transport says no"},
  };
  // A fresh log, clock, client and sender for each case, so counters never carry over.
  for (const auto& c : cases) {
    testing::RecordedLog log;
    ManualClock clock;
    auto client = std::make_shared<ScriptedClient>();
    client->session = [ok = c.session_ok] {
      return ok ? Response{200, {}, R"({"session_token":"t"})"} : Response{403, {}, ""};
    };
    client->upload = c.upload;
    auto queue = std::make_shared<EnhancedEventQueue>(std::make_shared<EventQueue>());
    auto sender = BackgroundSender::create(queue, kSenderKey, "https://telemetry.example.com",
                                           Json::object(), {client, &clock, &clock});
    EXPECT_EQ(sender->send_batch({numbered(1), numbered(2)}), c.success) << c.name;
    const auto stats = sender->get_stats();
    EXPECT_EQ(stats["consecutive_failures"], c.consecutive) << c.name;
    EXPECT_EQ(stats["total_sent"], c.sent) << c.name;
    EXPECT_EQ(stats["total_failed"], c.failed) << c.name;
    // An empty log text means the case checks no log line.
    if (*c.log) {
      EXPECT_TRUE(log.contains(std::string("DEBUG quillmetry.sender: ") + c.log)) << c.name;
    }
  }
}

// Sessions are always granted but every upload is refused. Each batch renews, resends and records
// one failure, so five batches reach the default threshold, and the check inside get_stats opens
// the breaker.
TEST(SenderOutcomes, AKeyWhoseSessionsAreRefusedOpensTheBreaker) {
  using base::http::Response;
  ManualClock clock;
  auto client = std::make_shared<ScriptedClient>();
  client->session = [] { return Response{200, {}, R"({"session_token":"t"})"}; };
  client->upload = [] { return Response{401, {}, ""}; };
  auto queue = std::make_shared<EnhancedEventQueue>(std::make_shared<EventQueue>());
  auto sender = BackgroundSender::create(queue, kSenderKey, "https://telemetry.example.com",
                                         Json::object(), {client, &clock, &clock});
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(sender->send_batch({numbered(i)}));
  EXPECT_TRUE(sender->get_stats()["circuit_open"]);
}

}  // namespace
}  // namespace quillmetry
