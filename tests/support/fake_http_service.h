// fake_http_service.h
//
// A fake web service for tests: an HTTP/1.1 server on 127.0.0.1 with an ephemeral port that
// records every request (method, path, query, headers, body; a gzip body is also kept
// decompressed) and plays scripted answers per path. One-shot answers queued with enqueue() are
// played first, in order; then the path's standing answer, set with answer() or made from the
// request by the responder set with respond(); a path with neither gets 404. Any method is
// accepted. An answer may carry a delay, which ends early when the service shuts down. With TLS
// files it serves HTTPS instead (for tests of certificate checks).
// Thread safety: all members are safe from any thread; the server answers on its own threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"

namespace httplib {
class Server;
}

namespace corvane_test {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw text after "?", or empty
  base::http::Headers headers;
  std::string raw_body;  // as the server library handed it over (it may have inflated gzip)
  std::string body;      // decompressed when Content-Encoding is gzip, else as received
  bool gzipped = false;
  bool body_unreadable = false;  // said gzip but did not decompress

  std::optional<std::string> header(std::string_view name) const {
    return base::http::find_header(headers, name);
  }
};

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  base::http::Headers headers;  // "Content-Type" defaults to application/json when a body is set
  double delay_seconds = 0.0;
};

struct TlsFiles {
  std::string cert_file;  // PEM certificate (chain)
  std::string key_file;   // PEM private key
};

class FakeHttpService {
 public:
  FakeHttpService() : FakeHttpService(std::nullopt) {}
  explicit FakeHttpService(std::optional<TlsFiles> tls);
  ~FakeHttpService();
  FakeHttpService(const FakeHttpService&) = delete;
  FakeHttpService& operator=(const FakeHttpService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" ("https://..." with TLS)
  std::string origin() const;
  std::string url(const std::string& path) const { return origin() + path; }

  // The standing answer of `path` (exact match, without query).
  void answer(const std::string& path, ScriptedAnswer answer);
  // Makes an answer from the request it answers.
  using Responder = std::function<ScriptedAnswer(const RecordedRequest&)>;
  // The standing answer of `path`, made by `responder` for each request (on the server's
  // threads, outside the service's lock). Replaces a standing answer, and answer() replaces it.
  void respond(const std::string& path, Responder responder);
  // A one-shot answer of `path`, played before the standing one; several play in order.
  void enqueue(const std::string& path, ScriptedAnswer answer);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  std::size_t count(const std::string& path) const;
  // Waits (real time) until `path` has seen at least `n` requests; false on time-out.
  bool wait_for_requests(const std::string& path, std::size_t n, double timeout_seconds) const;
  void clear_requests();

 private:
  ScriptedAnswer next_answer(const RecordedRequest& request);
  void record(RecordedRequest request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool shutting_down_ = false;                                // guarded by mu_
  std::vector<RecordedRequest> requests_;                     // guarded by mu_
  std::map<std::string, std::deque<ScriptedAnswer>> queued_;  // guarded by mu_
  std::map<std::string, ScriptedAnswer> standing_;            // guarded by mu_
  std::map<std::string, Responder> responders_;               // guarded by mu_
};

}  // namespace corvane_test
