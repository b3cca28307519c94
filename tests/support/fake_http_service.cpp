#include "tests/support/fake_http_service.h"

// The system's httplib is a compiled library; its class layouts follow these switches, so they
// must match how it was built.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>

#include <chrono>
#include <stdexcept>

#include "base/gzip.h"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer sees nothing of the system's httplib, which is not instrumented, but its calls
// into the C library (memcpy, memcmp): those look like races on memory that httplib synchronised
// in code the sanitizer never saw (its statics, its request buffers). The sanitizer lets the
// calls that library makes through unchecked, and that library's alone: every other library of a
// test binary that serves through the fake service (libcurl, SQLite, ...) stays checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace corvane_test {

namespace {

std::unique_ptr<httplib::Server> make_server(const std::optional<TlsFiles>& tls) {
  if (!tls) return std::make_unique<httplib::Server>();
  auto server = std::make_unique<httplib::SSLServer>(tls->cert_file.c_str(), tls->key_file.c_str());
  if (!server->is_valid()) throw std::runtime_error("fake service: cannot load the TLS files");
  return server;
}

}  // namespace

FakeHttpService::FakeHttpService(std::optional<TlsFiles> tls)
    : server_(make_server(tls)), tls_(tls.has_value()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    const auto q = req.target.find('?');
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) rec.headers.emplace_back(name, value);
    rec.raw_body = req.body;
    rec.body = req.body;
    const auto encoding = base::http::find_header(rec.headers, "Content-Encoding");
    if (encoding && *encoding == "gzip") {
      rec.gzipped = true;
      // httplib inflates gzip bodies itself (it refuses ones it cannot read); a body that still
      // carries the gzip magic was not inflated yet.
      if (req.body.size() >= 2 && static_cast<unsigned char>(req.body[0]) == 0x1f &&
          static_cast<unsigned char>(req.body[1]) == 0x8b) {
        try {
          rec.body = base::gzip::decompress(req.body);
        } catch (const base::gzip::GzipError&) {
          rec.body_unreadable = true;
        }
      }
    }
    const RecordedRequest seen = rec;
    record(std::move(rec));

    const ScriptedAnswer answer = next_answer(seen);
    if (answer.delay_seconds > 0) {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait_for(lock, std::chrono::duration<double>(answer.delay_seconds),
                        [this] { return shutting_down_; });
    }
    res.status = answer.status;
    std::string content_type = "application/json";
    for (const auto& [name, value] : answer.headers) {
      if (base::http::find_header({{name, value}}, "Content-Type")) {
        content_type = value;
      } else {
        res.set_header(name, value);
      }
    }
    if (!answer.body.empty()) res.set_content(answer.body, content_type);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  // httplib answers HEAD from the GET handler.

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake service: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server that is already running.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpService::~FakeHttpService() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    shutting_down_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeHttpService::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeHttpService::answer(const std::string& path, ScriptedAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  responders_.erase(path);
  standing_[path] = std::move(answer);
}

void FakeHttpService::respond(const std::string& path, Responder responder) {
  std::lock_guard<std::mutex> lock(mu_);
  standing_.erase(path);
  responders_[path] = std::move(responder);
}

void FakeHttpService::enqueue(const std::string& path, ScriptedAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  queued_[path].push_back(std::move(answer));
}

ScriptedAnswer FakeHttpService::next_answer(const RecordedRequest& request) {
  Responder responder;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto q = queued_.find(request.path);
    if (q != queued_.end() && !q->second.empty()) {
      ScriptedAnswer a = std::move(q->second.front());
      q->second.pop_front();
      return a;
    }
    auto s = standing_.find(request.path);
    if (s != standing_.end()) return s->second;
    auto r = responders_.find(request.path);
    if (r == responders_.end()) return ScriptedAnswer{404, "", {}, 0.0};
    responder = r->second;
  }
  return responder(request);
}

void FakeHttpService::record(RecordedRequest request) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(std::move(request));
  }
  changed_.notify_all();
}

std::vector<RecordedRequest> FakeHttpService::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeHttpService::requests_to(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeHttpService::count(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (const auto& r : requests_) n += (r.path == path) ? 1 : 0;
  return n;
}

bool FakeHttpService::wait_for_requests(const std::string& path, std::size_t n,
                                        double timeout_seconds) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [&] {
    std::size_t seen = 0;
    for (const auto& r : requests_) seen += (r.path == path) ? 1 : 0;
    return seen >= n;
  });
}

void FakeHttpService::clear_requests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

}  // namespace corvane_test
