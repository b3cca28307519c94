#include "corvane/receiver/browser_receiver.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/stop.h"
#include "corvane/store/local_db.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_home.h"

namespace corvane {
namespace {

using corvane_test::connect_loopback;
using corvane_test::LogCapture;
using corvane_test::loopback_roundtrip;
using corvane_test::read_to_end;
using ::testing::Contains;
using ::testing::HasSubstr;

// The ManualClock's default time, 1700000000 s.
constexpr char kDate[] = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr char kRecordedAt[] = "2023-11-14T22:13:20+00:00";

// The answers, byte for byte, with the date above.
const std::string kServerAndDate =
    std::string("Server: CorvaneReceiver/1.0\r\nDate: ") + kDate + "\r\n";
const std::string kOk = "HTTP/1.0 200 OK\r\n" + kServerAndDate +
                        "Access-Control-Allow-Origin: *\r\n"
                        "\r\n"
                        "{\"ok\":true}";
const std::string kPreflight = "HTTP/1.0 200 OK\r\n" + kServerAndDate +
                               "Access-Control-Allow-Origin: *\r\n"
                               "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
                               "Access-Control-Allow-Headers: Content-Type\r\n"
                               "\r\n";
const std::string kBadRequest = "HTTP/1.0 400 Bad Request\r\n" + kServerAndDate + "\r\n";
const std::string kForbidden = "HTTP/1.0 403 Forbidden\r\n" + kServerAndDate + "\r\n";
const std::string kNotFound = "HTTP/1.0 404 Not Found\r\n" + kServerAndDate + "\r\n";
const std::string kNotImplementedHead = "HTTP/1.0 501 Not Implemented\r\n" + kServerAndDate +
                                        "Content-Type: text/html;charset=utf-8\r\n"
                                        "Content-Length: 147\r\n"
                                        "\r\n";
const std::string kNotImplemented = kNotImplementedHead +
                                    "<!DOCTYPE html>\n"
                                    "<html>\n"
                                    "<head><title>501 Not Implemented</title></head>\n"
                                    "<body><h1>501 Not Implemented</h1>"
                                    "<p>Unsupported method.</p></body>\n"
                                    "</html>\n";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// A POST of `body` with a matching Content-Length; `{port}` in headers is filled in later.
std::string post(const std::string& path, const std::string& body,
                 const std::string& headers = "Host: 127.0.0.1:{port}\r\n",
                 const std::string& version = "HTTP/1.1") {
  return "POST " + path + " " + version + "\r\n" + headers +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

const std::string kChromeReport =
    R"({"event_type": "browser_navigation", "url": "https://example.com/a?b=1", )"
    R"("url_domain": "example.com", "title": "Example", "metadata": {"browser": "chrome", )"
    R"("tabId": 7}})";

// A 200 answer to a report, whatever its date.
bool answered_ok(const std::string& answer) {
  return answer.rfind("HTTP/1.0 200 OK\r\n", 0) == 0 && answer.size() > 11 &&
         answer.substr(answer.size() - 11) == R"({"ok":true})";
}

// A receiver on an ephemeral port with a store in a temp home, a manual clock and a stop token
// of its own.
class Rig {
 public:
  explicit Rig(double read_timeout = 2.0)
      : store(std::make_shared<LocalActivityDB>(home.data_file("activity.db"), clock)),
        receiver(0, read_timeout, clock, &stop) {
    receiver.start_server(store);
  }
  int port() const { return receiver.port(); }
  std::string send(const std::string& request, bool half_close = true) {
    return loopback_roundtrip(port(), replace_all(request, "{port}", std::to_string(port())),
                              half_close);
  }
  std::vector<EventRow> rows() { return store->get_unsynced_batch(1000); }

  corvane_test::TempHome home;
  corvane_test::ManualClock clock;
  base::StopToken stop;
  std::shared_ptr<LocalActivityDB> store;
  BrowserReceiver receiver;
};

struct StoredRow {
  std::string event_type;
  std::string app_name;
  std::string url;
  std::string url_domain;
  std::string window_title;
  std::string metadata;  // as stored: spaced JSON, non-ASCII escaped
};

struct Cached {
  std::string key;
  std::string url;
  std::string title;
};

struct Case {
  const char* name;
  std::string request;
  std::string answer;
  std::optional<StoredRow> row = std::nullopt;  // none: nothing stored or cached
  std::optional<Cached> cached = std::nullopt;
};

TEST(BrowserReceiverExchange, AnswersRawRequestsByteForByte) {
  const std::string header_over_bound = "X-Big: " + std::string(8 * 1024, 'a') + "\r\n";
  std::string many_headers;
  for (int i = 0; i < 65; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";

  const Case cases[] = {
      {"chromium navigation from its extension",
       post("/event", kChromeReport,
            "Host: 127.0.0.1:{port}\r\nOrigin: chrome-extension://abcdefghijklmnop\r\n"),
       kOk,
       StoredRow{"browser_navigation", "chrome", "https://example.com/a?b=1", "example.com",
                 "Example", R"({"browser": "chrome", "tabId": 7})"},
       Cached{"chrome", "https://example.com/a?b=1", "Example"}},
      {"firefox tab change without Host, HTTP/1.0",
       post("/event",
            R"({"event_type": "browser_tab_change", "url": "https://b.example/", )"
            R"("metadata": {"browser": "firefox"}})",
            "Origin: moz-extension://0b4a7e1c-2c3d\r\n", "HTTP/1.0"),
       kOk,
       StoredRow{"browser_tab_change", "firefox", "https://b.example/", "", "",
                 R"({"browser": "firefox"})"},
       Cached{"firefox", "https://b.example/", ""}},
      {"no metadata: app 'browser', key 'chrome'",
       post("/event", R"({"url": "https://c.example/", "title": "C"})",
            "Host: localhost:{port}\r\n"),
       kOk, StoredRow{"browser_event", "browser", "https://c.example/", "", "C", "{}"},
       Cached{"chrome", "https://c.example/", "C"}},
      {"empty browser counts as none",
       post("/event", R"({"url": "u", "metadata": {"browser": ""}})"), kOk,
       StoredRow{"browser_event", "browser", "u", "", "", R"({"browser": ""})"},
       Cached{"chrome", "u", ""}},
      {"non-ASCII kept; unknown keys ignored; key order kept",
       post(
           "/event",
           R"({"title": "Caf\u00e9 ☕", "extra": 1, "metadata": {"z": [1, 2.5], "browser": "chrome", "a": {"b": null}}})"),
       kOk,
       StoredRow{"browser_event", "chrome", "", "", "Café ☕",
                 R"({"z": [1, 2.5], "browser": "chrome", "a": {"b": null}})"},
       Cached{"chrome", "", "Café ☕"}},
      {"bare line feeds", "POST /event HTTP/1.0\nContent-Length: 2\n\n{}", kOk,
       StoredRow{"browser_event", "browser", "", "", "", "{}"}, Cached{"chrome", "", ""}},
      {"bytes after the announced body are not read",
       "POST /event HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}garbage", kOk,
       StoredRow{"browser_event", "browser", "", "", "", "{}"}, Cached{"chrome", "", ""}},

      {"query string makes another path", post("/event?x=1", kChromeReport), kNotFound},
      {"trailing slash makes another path", post("/event/", kChromeReport), kNotFound},
      {"other path", post("/", kChromeReport), kNotFound},

      {"missing Content-Length", "POST /event HTTP/1.0\r\n\r\n" + kChromeReport, kBadRequest},
      {"negative Content-Length", "POST /event HTTP/1.0\r\nContent-Length: -1\r\n\r\n{}",
       kBadRequest},
      {"non-numeric Content-Length", "POST /event HTTP/1.0\r\nContent-Length: ten\r\n\r\n{}",
       kBadRequest},
      {"body over 1 MiB, not read", "POST /event HTTP/1.0\r\nContent-Length: 1048577\r\n\r\n{}",
       kBadRequest},
      {"huge Content-Length",
       "POST /event HTTP/1.0\r\nContent-Length: 18446744073709551616\r\n\r\n", kBadRequest},
      {"body ends before its length", "POST /event HTTP/1.0\r\nContent-Length: 50\r\n\r\n{}",
       kBadRequest},
      {"not JSON", post("/event", "{\"url\": "), kBadRequest},
      {"not an object", post("/event", R"(["url"])"), kBadRequest},
      {"metadata not an object", post("/event", R"({"metadata": "chrome"})"), kBadRequest},
      {"metadata null", post("/event", R"({"metadata": null})"), kBadRequest},
      {"url not a text", post("/event", R"({"url": 5})"), kBadRequest},
      {"title null", post("/event", R"({"title": null})"), kBadRequest},
      {"browser not a text", post("/event", R"({"metadata": {"browser": 1}})"), kBadRequest},
      {"invalid UTF-8", post("/event", "{\"title\": \"\xff\"}"), kBadRequest},
      {"empty body", post("/event", ""), kBadRequest},

      {"preflight on any path",
       "OPTIONS /anything?x HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
       "Origin: chrome-extension://abc\r\nAccess-Control-Request-Method: POST\r\n\r\n",
       kPreflight},
      {"GET", "GET / HTTP/1.0\r\n\r\n", kNotImplemented},
      {"PUT to /event", "PUT /event HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}", kNotImplemented},
      {"lower-case post", "post /event HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}", kNotImplemented},
      {"HEAD has no body", "HEAD /event HTTP/1.0\r\n\r\n", kNotImplementedHead},

      {"web page origin",
       post("/event", kChromeReport, "Host: 127.0.0.1:{port}\r\nOrigin: https://example.com\r\n"),
       kForbidden},
      {"opaque origin", post("/event", kChromeReport, "Origin: null\r\n"), kForbidden},
      {"web page preflight", "OPTIONS /event HTTP/1.1\r\nOrigin: https://example.com\r\n\r\n",
       kForbidden},
      {"rebound host name", post("/event", kChromeReport, "Host: evil.example:{port}\r\n"),
       kForbidden},
      {"host without port", post("/event", kChromeReport, "Host: 127.0.0.1\r\n"), kForbidden},
      {"host with another port", post("/event", kChromeReport, "Host: 127.0.0.1:1\r\n"),
       kForbidden},
      {"two Host headers",
       post("/event", kChromeReport, "Host: 127.0.0.1:{port}\r\nHost: evil.example\r\n"),
       kBadRequest},

      {"garbage", "HELLO\r\n\r\n", kBadRequest},
      {"request line without version", "GET /\r\n\r\n", kBadRequest},
      {"header without colon", "POST /event HTTP/1.0\r\nContent-Length 2\r\n\r\n{}", kBadRequest},
      {"header line over 8 KiB", "POST /event HTTP/1.0\r\n" + header_over_bound + "\r\n",
       kBadRequest},
      {"65 header lines", "POST /event HTTP/1.0\r\n" + many_headers + "\r\n", kBadRequest},
      {"head cut short", "POST /event HTTP/1.0\r\nContent-Len", kBadRequest},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    EXPECT_EQ(rig.send(c.request), c.answer);
    const std::vector<EventRow> rows = rig.rows();
    if (c.row) {
      ASSERT_EQ(rows.size(), 1u);
      const EventRow& row = rows[0];
      EXPECT_EQ(row.event_type, c.row->event_type);
      EXPECT_EQ(row.app_name, c.row->app_name);
      EXPECT_EQ(row.bundle_id, "");
      EXPECT_EQ(row.url, c.row->url);
      EXPECT_EQ(row.url_domain, c.row->url_domain);
      EXPECT_EQ(row.window_title, c.row->window_title);
      EXPECT_EQ(row.duration_seconds, 0.0);
      EXPECT_EQ(base::json::write(row.metadata, base::json::Layout::kSpaced), c.row->metadata);
      EXPECT_EQ(row.recorded_at, kRecordedAt);
    } else {
      EXPECT_TRUE(rows.empty());
    }
    if (c.cached) {
      const LatestBrowserEvent latest = rig.receiver.get_latest_browser_event(c.cached->key);
      EXPECT_EQ(latest.url, c.cached->url);
      EXPECT_EQ(latest.title, c.cached->title);
      EXPECT_EQ(latest.age_seconds, 0.0);
      EXPECT_EQ(rig.receiver.get_event_counter(), 1);
    } else {
      EXPECT_EQ(rig.receiver.get_event_counter(), 0);
      EXPECT_EQ(rig.receiver.get_latest_browser_event().age_seconds, 999.0);
    }
  }
}

TEST(BrowserReceiverExchange, ABadReportIsLoggedAndTheServerGoesOn) {
  LogCapture log;
  Rig rig;
  EXPECT_EQ(rig.send(post("/event", "[1]")), kBadRequest);
  EXPECT_EQ(rig.send(post("/event", kChromeReport)), kOk);
  EXPECT_THAT(log.lines(),
              Contains(HasSubstr("[corvane.browser_receiver] WARNING: Bad browser event: body is "
                                 "not a JSON object")));
  EXPECT_EQ(rig.rows().size(), 1u);
}

TEST(BrowserReceiverRecording, OffAnswersOkAndKeepsNothing) {
  Rig rig;
  rig.receiver.set_recording_enabled(false);
  EXPECT_EQ(rig.send(post("/event", kChromeReport)), kOk);
  EXPECT_TRUE(rig.rows().empty());
  EXPECT_EQ(rig.receiver.get_event_counter(), 0);
  EXPECT_EQ(rig.receiver.get_latest_browser_event("chrome").url, "");

  rig.receiver.set_recording_enabled(true);
  EXPECT_EQ(rig.send(post("/event", kChromeReport)), kOk);
  EXPECT_EQ(rig.rows().size(), 1u);
  EXPECT_EQ(rig.receiver.get_event_counter(), 1);
}

TEST(BrowserReceiverStore, WithoutAStoreReportsAreCachedOnly) {
  Rig rig;
  rig.receiver.use_store(nullptr);
  EXPECT_EQ(rig.send(post("/event", kChromeReport)), kOk);
  EXPECT_TRUE(rig.rows().empty());
  EXPECT_EQ(rig.receiver.get_latest_browser_event("chrome").url, "https://example.com/a?b=1");
  EXPECT_EQ(rig.receiver.get_event_counter(), 1);
}

TEST(BrowserReceiverStore, AClosedStoreAnswersBadRequestAndCachesNothing) {
  LogCapture log;
  Rig rig;
  rig.store->close();
  EXPECT_EQ(rig.send(post("/event", kChromeReport)), kBadRequest);
  EXPECT_EQ(rig.receiver.get_event_counter(), 0);
  EXPECT_EQ(rig.receiver.get_latest_browser_event().url, "");
  EXPECT_THAT(log.lines(), Contains(HasSubstr("WARNING: Bad browser event: ")));
}

// A running server keeps its port and takes the new store; nothing is bound again, so nothing
// fails to bind and nothing says so.
TEST(BrowserReceiverStart, ASecondStartOrAStoreSwapOnlySwapsTheStore) {
  LogCapture log;
  Rig rig;
  const int port = rig.port();
  auto second = std::make_shared<LocalActivityDB>(rig.home.data_file("second.db"), rig.clock);
  rig.receiver.start_server(second);
  EXPECT_EQ(rig.port(), port);
  EXPECT_EQ(rig.send(post("/event", kChromeReport)), kOk);
  auto third = std::make_shared<LocalActivityDB>(rig.home.data_file("third.db"), rig.clock);
  rig.receiver.use_store(third);
  EXPECT_EQ(rig.send(post("/event", kChromeReport)), kOk);
  EXPECT_TRUE(rig.rows().empty());
  EXPECT_EQ(second->get_unsynced_count(), 1);
  EXPECT_EQ(third->get_unsynced_count(), 1);
  EXPECT_EQ(log.count("Failed to start browser receiver"), 0);
  EXPECT_EQ(log.count("listening"), 1);
}

TEST(BrowserReceiverStart, APortHeldElsewhereIsOnlyLogged) {
  LogCapture log;
  Rig holder;
  corvane_test::ManualClock clock;
  BrowserReceiver receiver(holder.port(), 1.0, clock, nullptr);
  receiver.start_server(holder.store);
  EXPECT_THAT(log.lines(),
              Contains(HasSubstr("WARNING: Failed to start browser receiver on port " +
                                 std::to_string(holder.port()) + ": Address already in use")));
  receiver.stop_server();  // nothing to stop
  EXPECT_EQ(holder.send(post("/event", kChromeReport)), kOk);
}

TEST(BrowserReceiverStart, StopFreesThePortForANewStart) {
  Rig rig;
  const int port = rig.port();
  rig.receiver.stop_server();
  EXPECT_EQ(loopback_roundtrip(port, "GET / HTTP/1.0\r\n\r\n"), "<connect failed>");
  rig.receiver.start_server(rig.store);
  EXPECT_EQ(rig.send(post("/event", kChromeReport)), kOk);
}

TEST(BrowserReceiverCache, LatestPerKeyAndOverall) {
  Rig rig;
  const auto report = [&](const std::string& browser, const std::string& url) {
    return rig.send(post("/event", R"({"url": ")" + url + R"(", "title": "T )" + url +
                                       R"(", "metadata": {"browser": ")" + browser + R"("}})"));
  };
  EXPECT_EQ(rig.receiver.get_latest_browser_event("safari").url, "");
  EXPECT_EQ(rig.receiver.get_latest_browser_event("safari").age_seconds, 999.0);

  ASSERT_TRUE(answered_ok(report("chrome", "c1")));
  rig.clock.advance_seconds(10);
  ASSERT_TRUE(answered_ok(report("firefox", "f1")));
  rig.clock.advance_seconds(5);

  const LatestBrowserEvent chrome = rig.receiver.get_latest_browser_event("chrome");
  EXPECT_EQ(chrome.url, "c1");
  EXPECT_EQ(chrome.title, "T c1");
  EXPECT_DOUBLE_EQ(chrome.age_seconds, 15.0);
  EXPECT_EQ(rig.receiver.get_latest_browser_event().url, "f1");

  ASSERT_TRUE(answered_ok(report("chrome", "c2")));
  EXPECT_EQ(rig.receiver.get_latest_browser_event().url, "c2");
  EXPECT_EQ(rig.receiver.get_latest_browser_event("").age_seconds, 0.0);
  EXPECT_EQ(rig.receiver.get_event_counter(), 3);
}

TEST(BrowserReceiverCache, KeepsAtMostSixteenKeysDroppingTheLeastRecent) {
  Rig rig;
  for (int i = 0; i < 17; ++i) {
    rig.clock.advance_seconds(1);
    ASSERT_TRUE(answered_ok(rig.send(post("/event", R"({"url": "u)" + std::to_string(i) +
                                                        R"(", "metadata": {"browser": "b)" +
                                                        std::to_string(i) + R"("}})"))));
    if (i == 3) {  // refreshing b0 makes b1 the least recent
      ASSERT_TRUE(answered_ok(
          rig.send(post("/event", R"({"url": "again", "metadata": {"browser": "b0"}})"))));
    }
  }
  EXPECT_EQ(rig.receiver.get_latest_browser_event("b0").url, "again");
  EXPECT_EQ(rig.receiver.get_latest_browser_event("b1").age_seconds, 999.0);
  EXPECT_EQ(rig.receiver.get_latest_browser_event("b2").url, "u2");
  EXPECT_EQ(rig.receiver.get_latest_browser_event("b16").url, "u16");
  EXPECT_EQ(rig.rows().size(), 18u);  // every report is still stored
}

TEST(BrowserReceiverPeers, AStalledConnectionIsClosedAndTheNextIsServed) {
  Rig rig(0.3);
  const int silent = connect_loopback(rig.port());
  ASSERT_GE(silent, 0);
  const int partial = connect_loopback(rig.port());
  ASSERT_GE(partial, 0);
  const std::string head = "POST /event HTTP/1.0\r\nContent-Length: 100\r\n\r\n{\"url\"";
  ::send(partial, head.data(), head.size(), MSG_NOSIGNAL);

  // Each ends unanswered at its own time-out.
  EXPECT_EQ(read_to_end(silent), "");
  EXPECT_EQ(read_to_end(partial), "");
  ::close(silent);
  ::close(partial);
  EXPECT_EQ(rig.send(post("/event", kChromeReport)), kOk);
  EXPECT_EQ(rig.rows().size(), 1u);
}

TEST(BrowserReceiverPeers, AReportGetsThroughWhileTwentyClientsTrickle) {
  Rig rig(5.0);
  const std::string request =
      replace_all(post("/event", kChromeReport), "{port}", std::to_string(rig.port()));
  corvane_test::TricklingClients trickling(rig.port(), 20, request, 0.1);
  ASSERT_EQ(trickling.connected(), 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all accepted and trickling

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.send(post("/event", kChromeReport)), kOk);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took.count(), 1.0);
  EXPECT_EQ(rig.rows().size(), 1u);  // the trickled copies never completed
}

// Waits up to `seconds` for `fd` to become readable and reads what is there: "<eof>" when the
// peer closed, "<none>" when nothing came.
std::string poll_read(int fd, double seconds) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return "<none>";
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n <= 0 ? "<eof>" : std::string(buf, static_cast<std::size_t>(n));
}

TEST(BrowserReceiverPeers, BeyondThirtyTwoConnectionsTheOldestIsDropped) {
  Rig rig(5.0);
  std::vector<int> idle;
  for (std::size_t i = 0; i < BrowserReceiver::MAX_CONNECTIONS; ++i) {
    idle.push_back(connect_loopback(rig.port()));
    ASSERT_GE(idle.back(), 0);
    ASSERT_EQ(::send(idle.back(), "P", 1, MSG_NOSIGNAL), 1);
  }
  // Every one of them is being read: the last one's byte arrived, so all were accepted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(poll_read(idle[0], 0.0), "<none>");

  EXPECT_EQ(rig.send(post("/event", kChromeReport)), kOk);  // the 33rd connection
  EXPECT_EQ(poll_read(idle[0], 2.0), "<eof>");
  // The second oldest is still read: its request completes and is answered.
  const std::string rest =
      replace_all(post("/event", kChromeReport).substr(1), "{port}", std::to_string(rig.port()));
  ::send(idle[1], rest.data(), rest.size(), MSG_NOSIGNAL);
  ::shutdown(idle[1], SHUT_WR);
  EXPECT_EQ(read_to_end(idle[1]), kOk);
  EXPECT_EQ(rig.rows().size(), 2u);
  for (int fd : idle) ::close(fd);
}

TEST(BrowserReceiverPeers, AnAnswerIsReadableWhenThePeerKeepsSending) {
  // The peer announces too much and does not half-close: it must still get its 400, not a reset.
  Rig rig;
  const std::string big(200 * 1024, ' ');
  const std::string request = "POST /event HTTP/1.0\r\nContent-Length: 2000000\r\n\r\n" + big;
  EXPECT_EQ(loopback_roundtrip(rig.port(), request, /*half_close=*/false), kBadRequest);
}

TEST(BrowserReceiverStop, StopServerEndsAnExchangeInProgress) {
  corvane_test::ManualClock clock;
  BrowserReceiver receiver(0, 600.0, clock, nullptr);
  receiver.start_server(nullptr);
  const int idle = connect_loopback(receiver.port());
  ASSERT_GE(idle, 0);
  ::send(idle, "POST", 4, MSG_NOSIGNAL);
  receiver.stop_server();  // would wait for the 600 s time-out if the read ignored the stop
  EXPECT_EQ(read_to_end(idle), "");
  ::close(idle);
}

TEST(BrowserReceiverStop, TheStopTokenEndsServing) {
  corvane_test::ManualClock clock;
  base::StopToken stop;
  BrowserReceiver receiver(0, 600.0, clock, &stop);
  receiver.start_server(nullptr);
  const int port = receiver.port();
  EXPECT_EQ(loopback_roundtrip(port, "OPTIONS / HTTP/1.0\r\n\r\n").substr(0, 17),
            "HTTP/1.0 200 OK\r\n");
  stop.request_stop();
  receiver.stop_server();
  EXPECT_EQ(loopback_roundtrip(port, "OPTIONS / HTTP/1.0\r\n\r\n"), "<connect failed>");
}

// The engine's identity change: hand the receiver the new store, then close the old one, while
// reports keep arriving. Every report answered 200 must be in exactly one store.
TEST(BrowserReceiverStore, SwapAgainstConcurrentAppendsLosesNothing) {
  corvane_test::TempHome home;
  corvane_test::ManualClock clock;
  BrowserReceiver receiver(0, 5.0, clock, nullptr);
  std::vector<std::shared_ptr<LocalActivityDB>> stores;
  stores.push_back(std::make_shared<LocalActivityDB>(home.data_file("s0.db"), clock));
  receiver.start_server(stores.back());
  const int port = receiver.port();

  constexpr int kSenders = 3;
  constexpr int kReportsEach = 60;
  std::atomic<int> ok{0};
  std::atomic<int> other{0};
  std::atomic<int> senders_done{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&] {
      for (int i = 0; i < kReportsEach; ++i) {
        (loopback_roundtrip(port, post("/event", kChromeReport, "")) == kOk ? ok : other)++;
      }
      ++senders_done;
    });
  }
  // Swaps for as long as reports arrive.
  while (senders_done.load() < kSenders && stores.size() < 200) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto next = std::make_shared<LocalActivityDB>(
        home.data_file("s" + std::to_string(stores.size()) + ".db"), clock);
    auto old = stores.back();
    stores.push_back(next);
    receiver.use_store(next);
    old->close();
  }
  for (auto& t : senders) t.join();
  receiver.stop_server();

  long long stored = 0;
  int stores_with_rows = 0;
  for (std::size_t i = 0; i < stores.size(); ++i) {
    LocalActivityDB reopened(home.data_file("s" + std::to_string(i) + ".db"), clock);
    const long long n = reopened.get_unsynced_count();
    stored += n;
    if (n > 0) ++stores_with_rows;
  }
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(ok.load(), kSenders * kReportsEach);
  EXPECT_EQ(stored, ok.load());
  EXPECT_EQ(receiver.get_event_counter(), ok.load());
  EXPECT_GE(stores_with_rows, 2);  // the swaps did happen while reports were being written
}

}  // namespace
}  // namespace corvane
