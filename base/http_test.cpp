#include "base/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/gzip.h"
#include "base/stop.h"
#include "tests/support/fake_http_service.h"

namespace base::http {
namespace {

using corvane_test::FakeHttpService;
using corvane_test::ScriptedAnswer;

Request post(const std::string& url, std::string body, Headers headers = {}) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

TEST(CurlClient, SendsTheRequestAndReturnsTheWholeAnswer) {
  FakeHttpService service;
  service.answer("/api/v1/sync/checkpoint", {201, R"({"ok":true})", {{"X-Reply", "yes"}}, 0});
  CurlClient client;
  const std::string zipped = gzip::compress(R"({"a":1})");
  const Response response = client.send(post(
      service.url("/api/v1/sync/checkpoint?x=1"), zipped,
      {{"X-API-Key", "k"}, {"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}));
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, R"({"ok":true})");
  EXPECT_EQ(response.header("x-reply"), "yes");

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v1/sync/checkpoint");
  EXPECT_EQ(requests[0].query, "x=1");
  EXPECT_EQ(requests[0].header("X-API-Key"), "k");
  EXPECT_TRUE(requests[0].gzipped);
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_FALSE(requests[0].header("Expect").has_value());
}

TEST(CurlClient, AddsNoContentTypeOfItsOwnAndFollowsNoRedirect) {
  FakeHttpService service;
  service.answer("/health", {302, "", {{"Location", "/elsewhere"}}, 0});
  service.answer("/elsewhere", {200, "", {}, 0});
  CurlClient client;
  EXPECT_EQ(client.send(post(service.url("/health"), "raw")).status, 302);
  Request get;
  get.url = service.url("/health");
  EXPECT_EQ(client.send(get).status, 302);
  EXPECT_EQ(service.count("/elsewhere"), 0u);
  EXPECT_FALSE(service.requests()[0].header("Content-Type").has_value());
  EXPECT_EQ(service.requests()[1].method, "GET");
}

TEST(CurlClient, TheExchangeObserverSeesEachAnsweredAttemptOnly) {
  FakeHttpService service;
  service.answer("/missing", {404, "", {}, 0});
  int closed_port = 0;
  {
    FakeHttpService gone;
    closed_port = gone.port();
  }
  std::vector<std::string> seen;
  const ExchangeObserver previous = set_exchange_observer([&](const Exchange& e) {
    seen.push_back(std::string(e.method) + " " + std::string(e.url) + " " +
                   std::to_string(e.status) + " " + std::string(e.reason));
  });
  CurlClient client;
  Request get;
  get.url = service.url("/missing?q=1");
  EXPECT_EQ(client.send(get).status, 404);
  EXPECT_THROW(client.send(post("http://127.0.0.1:" + std::to_string(closed_port) + "/x", "")),
               HttpError);
  set_exchange_observer(previous);
  EXPECT_EQ(seen,
            std::vector<std::string>{"GET " + service.url("/missing?q=1") + " 404 Not Found"});
}

TEST(CurlClient, TransportFailuresHaveKinds) {
  int closed_port = 0;
  {
    FakeHttpService gone;
    closed_port = gone.port();
  }
  FakeHttpService slow;
  slow.answer("/slow", {200, "late", {}, 2.0});
  CurlClient client;

  Request refused = post("http://127.0.0.1:" + std::to_string(closed_port) + "/x", "");
  try {
    client.send(refused);
    FAIL() << "connected to a closed port";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kConnect) << e.what();
  }

  Request timed = post(slow.url("/slow"), "");
  timed.timeout_seconds = 0.3;
  try {
    client.send(timed);
    FAIL() << "no time-out";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kTimeout) << e.what();
  }

  // A line break in a header would let a caller's value smuggle in a header of its own.
  EXPECT_THROW(client.send(post(slow.url("/x"), "", {{"X-A", "v\r\nX-Injected: 1"}})), HttpError);

  CurlClient tiny({"", 3});
  slow.answer("/big", {200, "0123456789", {}, 0});
  try {
    tiny.send(post(slow.url("/big"), ""));
    FAIL() << "no size limit";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kTooLarge);
  }
}

TEST(CurlClient, BodyChunksGoToTheSinkWithTheHeadAndUnderTheRequestsCap) {
  FakeHttpService service;
  const std::string big(300 * 1024, 'x');
  service.answer("/pkg", {200, big, {{"Content-Type", "application/octet-stream"}}, 0});
  CurlClient client;
  Request request;
  request.url = service.url("/pkg");
  std::string got;
  std::size_t chunks = 0;
  request.on_body_chunk = [&](const Response& head, std::string_view chunk) {
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(big.size()));
    got.append(chunk);
    ++chunks;
  };
  const Response response = client.send(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(got, big);
  EXPECT_GT(chunks, 1u);

  // The request's own cap holds for streamed bodies as well.
  request.max_body_bytes = 100 * 1024;
  try {
    client.send(request);
    FAIL() << "no size limit";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kTooLarge);
  }

  // What the sink throws ends the transfer and reaches the caller unchanged.
  request.max_body_bytes = 0;
  request.on_body_chunk = [](const Response&, std::string_view) {
    throw std::runtime_error("disk full");
  };
  try {
    client.send(request);
    FAIL() << "the sink's failure was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
}

TEST(CurlClient, StopAbortsATransferInFlight) {
  FakeHttpService service;
  service.answer("/wait", {200, "", {}, 60.0});
  StopToken stop;
  Request request = post(service.url("/wait"), "");
  request.stop = &stop;
  // The stop comes once the service holds the request, whose answer waits a minute: only an abort
  // ends the transfer with Interrupted.
  std::thread stopper([&] {
    EXPECT_TRUE(service.wait_for_requests("/wait", 1, 60.0));
    stop.request_stop(15);
  });
  bool interrupted = false;
  try {
    CurlClient().send(request);
  } catch (const Interrupted& i) {
    interrupted = true;
    EXPECT_EQ(i.signal, 15);
  }
  stopper.join();
  EXPECT_TRUE(interrupted);
  // A stop already requested sends nothing.
  EXPECT_THROW(CurlClient().send(request), Interrupted);
  EXPECT_EQ(service.count("/wait"), 1u);
}

class SelfSignedCert {
 public:
  SelfSignedCert() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "http-tls-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key() + " -out " + cert() + " >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  ~SelfSignedCert() { std::filesystem::remove_all(dir_); }
  bool ok() const { return ok_; }
  std::string cert() const { return (dir_ / "cert.pem").string(); }
  std::string key() const { return (dir_ / "key.pem").string(); }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

TEST(CurlClient, CertificatesAreAlwaysVerified) {
  SelfSignedCert cert;
  if (!cert.ok()) GTEST_SKIP() << "openssl could not make a certificate";
  FakeHttpService service(corvane_test::TlsFiles{cert.cert(), cert.key()});
  service.answer("/health", {200, "ok", {}, 0});
  Request get;
  get.url = service.url("/health");
  try {
    CurlClient().send(get);
    FAIL() << "an untrusted certificate was accepted";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kTls) << e.what();
  }
  EXPECT_EQ(CurlClient({cert.cert()}).send(get).status, 200);
}

TEST(Origins, HttpsOrLoopbackHttpOnly) {
  struct Case {
    const char* url;
    bool permitted;
  };
  const Case cases[] = {
      {"https://telemetry.example.com", true},
      {"HTTPS://telemetry.example.com/path", true},
      {"http://127.0.0.1:8000", true},
      {"http://127.255.0.9/", true},
      {"http://localhost:8000/x", true},
      {"http://[::1]:8000", true},
      {"http://telemetry.example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://127.0.0.1@evil.example.com/", false},
      {"http://evil.example.com#@127.0.0.1", false},
      {"http://127.0.0.1\\@evil.example.com/", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.256", false},
      {"ftp://127.0.0.1", false},
      {"https://", false},
      {"127.0.0.1:8000", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_permitted_origin(c.url), c.permitted) << c.url;
  }
  EXPECT_EQ(redact_url("https://user:secret@host.example/p?q=1"), "https://host.example/p?q=1");
  EXPECT_EQ(redact_url("https://host.example/a@b"), "https://host.example/a@b");
}

}  // namespace
}  // namespace base::http
