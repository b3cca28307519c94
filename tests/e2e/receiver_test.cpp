// Black-box tests of the browser-extension receiver in a running corvane-monitor: raw HTTP on
// 127.0.0.1:19876, and the rows the monitor leaves in the activity store of its temp home.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_http.h"
#include "tests/support/process_driver.h"
#include "tests/support/temp_home.h"

namespace corvane_test {
namespace {

// The port the monitor's receiver must listen on; the Host header in post_event names the same
// port.
constexpr int kPort = 19876;

// Returns the receiver's raw answer, status line and headers included.
std::string roundtrip(const std::string& request) {
  return loopback_roundtrip(kPort, request, /*half_close=*/false);
}

// Replaces the Date header's value by "<date>" once it has the IMF-fixdate shape
// "Sun, 06 Nov 1994 08:49:37 GMT"; leaves the answer as it is otherwise, so a comparison fails.
std::string with_date_normalised(std::string answer) {
  const std::string key = "\r\nDate: ";
  const std::size_t at = answer.find(key);
  if (at == std::string::npos) return answer;
  const std::size_t start = at + key.size();
  // A '0' in the shape stands for a digit, 'A' for an upper-case letter and 'a' for a lower-case
  // one; any other character must match itself. "Sun, 06 Nov 1994 08:49:37 GMT" passes, while
  // "Sun, 6 Nov 1994 ..." fails at the day's second digit.
  const std::string shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  if (answer.size() < start + shape.size()) return answer;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = answer[start + i];
    const char s = shape[i];
    const bool fits = s == '0'   ? std::isdigit(static_cast<unsigned char>(c)) != 0
                      : s == 'A' ? std::isupper(static_cast<unsigned char>(c)) != 0
                      : s == 'a' ? std::islower(static_cast<unsigned char>(c)) != 0
                                 : c == s;
    if (!fits) return answer;
  }
  // Only the first Date header is touched. The key starts with CRLF, so it never matches text on
  // the status line.
  return answer.replace(start, shape.size(), "<date>");
}

std::string post_event(const std::string& body, const std::string& origin) {
  return "POST /event HTTP/1.1\r\nHost: 127.0.0.1:19876\r\nOrigin: " + origin +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The header lines that every answer below carries after its status line, with the date already
// normalised.
const std::string kServerAndDate = "Server: CorvaneReceiver/1.0\r\nDate: <date>\r\n";

// The columns of activity_log as text ("<null>" for NULL), one vector per row.
std::vector<std::vector<std::string>> query(const std::filesystem::path& db, const char* sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* conn = nullptr;
  // Opened read-only and without the create flag, so a store the monitor never made fails the test
  // instead of reading as empty.
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db;
    sqlite3_close(conn);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(conn);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // sqlite3_column_text turns every value into text, so a REAL 0 reads "0.0" and a true
        // comparison reads "1".
        const auto* text = sqlite3_column_text(st, i);
        row.push_back(text != nullptr ? reinterpret_cast<const char*>(text) : "<null>");
      }
      rows.push_back(row);
    }
  }
  // After a failed prepare st is still null, which sqlite3_finalize accepts.
  sqlite3_finalize(st);
  sqlite3_close(conn);
  return rows;
}

class ReceiverProcess : public ::testing::Test {
 protected:
  // Tests connect only after the monitor has logged that it is listening. TearDown expects exit
  // status 0 after SIGTERM, so every test also checks for a clean shutdown.
  void SetUp() override {
    monitor_.emplace(
        ProcessSpec{{bin("corvane-monitor").string()}, child_environment(home_.path())});
    ASSERT_TRUE(monitor_->wait_for_stderr(
        "[corvane.browser_receiver] INFO: Browser receiver listening on 127.0.0.1:19876"));
  }
  void TearDown() override {
    monitor_->signal(SIGTERM);
    EXPECT_EQ(monitor_->wait(), 0);
  }
  std::filesystem::path db() const { return home_.data_file("activity.db"); }

  TempHome home_;
  std::optional<ChildProcess> monitor_;
};

TEST_F(ReceiverProcess, AChromiumReportBecomesARow) {
  const std::string body =
      R"({"event_type": "browser_navigation", "url": "https://news.example.com/story?id=7", )"
      R"("url_domain": "news.example.com", "title": "Story \u2013 News", )"
      R"("metadata": {"browser": "chrome", "tabId": 12, "windowId": 1}})";
  // The receiver answers with HTTP/1.0, allows any origin and sends a fixed JSON body.
  EXPECT_EQ(
      with_date_normalised(roundtrip(post_event(body, "chrome-extension://abcdefghijklmnop"))),
      "HTTP/1.0 200 OK\r\n" + kServerAndDate +
          "Access-Control-Allow-Origin: *\r\n\r\n{\"ok\":true}");

  const auto rows =
      query(db(),
            "SELECT event_type, app_name, bundle_id, window_title, url, url_domain, "
            "duration_seconds, metadata, is_synced, length(event_uuid), "
            "substr(event_uuid, 15, 1), recorded_at LIKE '____-__-__T__:__:__%+00:00' "
            "FROM activity_log WHERE app_name = 'chrome'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0],
              ::testing::ElementsAre("browser_navigation", "chrome", "", "Story \xe2\x80\x93 News",
                                     "https://news.example.com/story?id=7", "news.example.com",
                                     "0.0", R"({"browser": "chrome", "tabId": 12, "windowId": 1})",
                                     "0", "36", "7", "1"));
}

// A preflight gets 200 with the allowed methods and headers and no body.
TEST_F(ReceiverProcess, APreflightIsAnswered) {
  EXPECT_EQ(with_date_normalised(roundtrip("OPTIONS /event HTTP/1.1\r\nHost: localhost:19876\r\n"
                                           "Origin: chrome-extension://abcdefghijklmnop\r\n"
                                           "Access-Control-Request-Method: POST\r\n"
                                           "Access-Control-Request-Headers: content-type\r\n\r\n")),
            "HTTP/1.0 200 OK\r\n" + kServerAndDate +
                "Access-Control-Allow-Origin: *\r\n"
                "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
                "Access-Control-Allow-Headers: Content-Type\r\n\r\n");
}

TEST_F(ReceiverProcess, AWebPageIsRefusedAndStoresNothing) {
  const std::string body =
      R"({"event_type": "browser_navigation", "url": "https://evil.example/", )"
      R"("metadata": {"browser": "chrome"}})";
  // A web page's origin gets 403, with no body and no Access-Control header.
  EXPECT_EQ(with_date_normalised(roundtrip(post_event(body, "https://evil.example"))),
            "HTTP/1.0 403 Forbidden\r\n" + kServerAndDate + "\r\n");
  // A report that is let in afterwards shows the store was reachable all along.
  const std::string later = R"({"url": "https://ok.example/", "metadata": {"browser": "firefox"}})";
  EXPECT_THAT(roundtrip(post_event(later, "moz-extension://0b4a7e1c-2c3d")),
              ::testing::StartsWith("HTTP/1.0 200 OK\r\n"));
  // Only the later report left a row; the refused one stored nothing.
  EXPECT_THAT(query(db(), "SELECT url FROM activity_log WHERE url LIKE 'https://%'"),
              ::testing::ElementsAre(::testing::ElementsAre("https://ok.example/")));
}

TEST_F(ReceiverProcess, AReportGetsThroughWithinASecondWhileTwentyClientsTrickle) {
  const std::string trickled =
      post_event(R"({"url": "https://slow.example/", "metadata": {"browser": "chrome"}})",
                 "chrome-extension://abcdefghijklmnop");
  // Twenty connections that each send the same request slowly, with 0.1 given as their pace, so
  // their requests stay unfinished.
  TricklingClients trickling(kPort, 20, trickled, 0.1);
  ASSERT_EQ(trickling.connected(), 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all accepted and trickling

  const std::string body =
      R"({"url": "https://fast.example/", "metadata": {"browser": "firefox"}})";
  // The timing covers connecting, sending and the whole answer, and it must stay under one second.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(roundtrip(post_event(body, "moz-extension://0b4a7e1c-2c3d")),
              ::testing::StartsWith("HTTP/1.0 200 OK\r\n"));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took.count(), 1.0);
  // None of the trickled requests has finished, so the fast report is the only row.
  EXPECT_THAT(query(db(), "SELECT url FROM activity_log WHERE url LIKE 'https://%'"),
              ::testing::ElementsAre(::testing::ElementsAre("https://fast.example/")));
}

}  // namespace
}  // namespace corvane_test
