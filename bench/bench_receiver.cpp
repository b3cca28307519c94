// The browser receiver against the store's commit it wraps.
//
// 10,000 sequential report POSTs over loopback, each on its own connection as the extension
// sends them: with recording on (parse, append, cache), with recording off (the HTTP exchange
// alone), and LocalActivityDB::append_event alone with the row the receiver writes, on the same
// kind of store file, and a bare loopback exchange (the connection per report alone). Goal: with
// recording on the receiver costs less than 30% on top of the bare append (rate ratio >= 1 / 1.3).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "bench/bench_support.h"
#include "corvane/receiver/browser_receiver.h"
#include "corvane/store/local_db.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRequests = 10000;

using corvane_bench::bench_dir;

const std::string kBody =
    R"({"event_type": "browser_navigation", "url": "https://mail.example.com/inbox", )"
    R"("url_domain": "mail.example.com", "title": "Inbox (3) - Mail", )"
    R"("metadata": {"browser": "chrome", "tabId": 412, "windowId": 3}})";

std::string report_request(int port) {
  return "POST /event HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nOrigin: chrome-extension://abcdefghijklmnopabcdefghijklmnop"
         "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
}

// One report on a fresh connection; true when it was answered 200.
bool post_once(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    std::string answer;
    char buf[512];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      answer.append(buf, static_cast<std::size_t>(n));
    }
    ok = answer.rfind("HTTP/1.0 200 OK\r\n", 0) == 0;
  }
  ::close(fd);
  return ok;
}

void run_posts(benchmark::State& state, bool recording) {
  const fs::path path = bench_dir() / (recording ? "receiver_on.db" : "receiver_off.db");
  auto store = std::make_shared<corvane::LocalActivityDB>(path);
  corvane::BrowserReceiver receiver(0, 5.0, base::system_clock(), nullptr);
  receiver.set_recording_enabled(recording);
  receiver.start_server(store);
  const std::string request = report_request(receiver.port());
  for (auto _ : state) {
    if (!post_once(receiver.port(), request)) {
      state.SkipWithError("a report was not answered 200");
      break;
    }
  }
  receiver.stop_server();
  if (recording && store->get_total_count() != state.iterations()) {
    state.SkipWithError("not every report was stored");
  }
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ReceiverPostRecording(benchmark::State& state) { run_posts(state, true); }
void BM_ReceiverPostNotRecording(benchmark::State& state) { run_posts(state, false); }

// The least one loopback exchange per report can cost: a server that accepts, reads once,
// writes a fixed answer and closes, with the same client. What the receiver adds over this is
// its own cost; the rest is the kernel's connection per request, which the protocol requires.
void BM_BareLoopbackExchange(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("cannot listen");
    ::close(listener);
    return;
  }
  const int port = ntohs(addr.sin_port);
  std::thread server([listener] {
    constexpr std::string_view kAnswer = "HTTP/1.0 200 OK\r\n\r\n{\"ok\":true}";
    char buf[4096];
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (::recv(fd, buf, sizeof buf, 0) == 0) {  // the closing wake-up below
        ::close(fd);
        return;
      }
      ::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  });
  const std::string request = report_request(port);
  for (auto _ : state) {
    if (!post_once(port, request)) {
      state.SkipWithError("no answer");
      break;
    }
  }
  // Wakes the server with an empty connection, which ends it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::shutdown(listener, SHUT_RDWR);  // then accept fails, which ends it too
  }
  ::close(fd);
  server.join();
  ::close(listener);
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The row a report becomes, appended directly.
void BM_AppendEventAlone(benchmark::State& state) {
  corvane::LocalActivityDB store(bench_dir() / "append_alone.db");
  base::json::Value metadata = base::json::Value::object();
  metadata["browser"] = "chrome";
  metadata["tabId"] = 412;
  metadata["windowId"] = 3;
  const corvane::NewEvent event{.event_type = "browser_navigation",
                                .app_name = "chrome",
                                .window_title = "Inbox (3) - Mail",
                                .url = "https://mail.example.com/inbox",
                                .url_domain = "mail.example.com",
                                .metadata = metadata};
  for (auto _ : state) benchmark::DoNotOptimize(store.append_event(event));
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_AppendEventAlone)->Iterations(kRequests)->UseRealTime();
BENCHMARK(BM_ReceiverPostRecording)->Iterations(kRequests)->UseRealTime();
BENCHMARK(BM_ReceiverPostNotRecording)->Iterations(kRequests)->UseRealTime();
BENCHMARK(BM_BareLoopbackExchange)->Iterations(kRequests)->UseRealTime();

// The goal's ratio and the split of the costs, after the table.
void print_summary(const corvane_bench::TimeKeepingReporter& times) {
  const double append = times.seconds("BM_AppendEventAlone/");
  const double on = times.seconds("BM_ReceiverPostRecording/");
  const double off = times.seconds("BM_ReceiverPostNotRecording/");
  const double bare = times.seconds("BM_BareLoopbackExchange/");
  if (append <= 0 || on <= 0 || off <= 0 || bare <= 0) return;
  std::printf("append_event alone:        %10.0f per second\n", 1 / append);
  std::printf("POST, recording on:        %10.0f requests per second\n", 1 / on);
  std::printf("POST, recording off:       %10.0f requests per second\n", 1 / off);
  std::printf(
      "recording-on rate / append rate: %.3f (server cost on top of the commit %.1f%%;"
      " goal < 30%%)\n",
      append / on, (on - append) / append * 100);
  std::printf("recording-off rate / append rate: %.3f\n", append / off);
  std::printf("bare loopback exchange:    %10.0f per second\n", 1 / bare);
  std::printf(
      "receiver's own cost over a bare exchange: %.1f us (recording off), %.1f us "
      "(recording on, less the append)\n",
      (off - bare) * 1e6, (on - append - bare) * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corvane_bench::TimeKeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
