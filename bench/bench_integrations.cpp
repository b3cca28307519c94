// The telemetry integrations' cost: a log record, an HTTP exchange and (when the PostgreSQL
// adapter is built) a statement, each bare and then with its integration recording a breadcrumb.
// Goals: the breadcrumb of a log record and of an exchange each under 5% of the exchange, a
// statement through the adapter under 10% over the bare driver call.
//
// On a shared, loaded machine one long run of each variant drifts more than the differences it
// measures. So the program runs many short rounds; each round runs every bare variant and its
// integration variant back to back (the order flips every round), so a round's two numbers
// share the machine's state. It then prints, per pair, the median of each variant, the ratio of
// the medians, the median of the rounds' paired overheads with its quartiles and range, and a
// verdict: the goal is met when even the upper quartile is under it, missed when even the lower
// quartile is over it, else the spread does not decide. --rounds=N sets the rounds (21).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/log.h"
#include "base/process.h"
#include "quillmetry/quillmetry.h"
#include "tests/support/fake_http_service.h"
#ifdef QUILLMETRY_BENCH_POSTGRES
#include <netinet/in.h>
#include <sys/socket.h>

#include "quillmetry/integrations/postgres.h"
#endif

namespace {

namespace fs = std::filesystem;

corvane_test::FakeHttpService& web() {
  static corvane_test::FakeHttpService* s = [] {
    auto* service = new corvane_test::FakeHttpService();
    service->answer("/items", {200, "ok", {}, 0});
    return service;
  }();
  return *s;
}

// Starts the client once (its integrations then stay installed for the rest of the run).
void ensure_started() {
  static bool started = [] {
    static corvane_test::FakeHttpService telemetry;
    telemetry.answer("/auth/session", {200, R"({"session_token":"tok"})", {}, 0});
    telemetry.answer("/ingest", {200, "{}", {}, 0});
    const fs::path config = fs::temp_directory_path() / ("qm-bench-" + std::to_string(::getpid()) + ".yaml");
    std::ofstream(config) << "";
    quillmetry::StartOptions o;
    o.api_key = "qmk_live_0123456789abcdefghijklmnopqrstuvwxyzABCDE";
    o.server_url = telemetry.origin();
    o.config_file = config;
    quillmetry::start(o);
    fs::remove(config);
    return true;
  }();
  (void)started;
}

void log_records(benchmark::State& state) {
  const base::log::Logger logger = base::log::get("corvane.bench");
  for (auto _ : state) logger.info("Checkpoint sent");
}
// The bare operation runs with the integration's observer taken out for the while, so both
// variants run beside the same running client (its sender thread included).
void BM_LogRecordBare(benchmark::State& state) {
  const base::log::DispatchHook hook = base::log::set_dispatch_hook(nullptr);
  log_records(state);
  base::log::set_dispatch_hook(hook);
}
void BM_LogRecordWithBreadcrumb(benchmark::State& state) { log_records(state); }

void exchanges(benchmark::State& state) {
  base::http::CurlClient client;
  base::http::Request request;
  request.url = web().url("/items?page=2");
  for (auto _ : state) benchmark::DoNotOptimize(client.send(request).status);
}
void BM_HttpExchangeBare(benchmark::State& state) {
  const base::http::ExchangeObserver observer = base::http::set_exchange_observer(nullptr);
  exchanges(state);
  base::http::set_exchange_observer(observer);
}
void BM_HttpExchangeWithBreadcrumb(benchmark::State& state) { exchanges(state); }

#ifdef QUILLMETRY_BENCH_POSTGRES
// A PostgreSQL 15 in a temp directory, as an unprivileged user when run as root.
class PostgresServer {
 public:
  PostgresServer() {
    std::string tmpl = (fs::temp_directory_path() / "qm-bench-pg-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    port_ = ntohs(a.sin_port);
    if (::geteuid() == 0 && ::chown(dir_.c_str(), 65534, 65534) != 0) return;
    const std::string bin = "/usr/lib/postgresql/15/bin/";
    ok_ = run({bin + "initdb", "-D", (dir_ / "data").string(), "-A", "trust", "-U", "postgres", "--no-sync"}) &&
          run({bin + "pg_ctl", "-D", (dir_ / "data").string(), "-l", (dir_ / "log").string(), "-w", "-t", "60", "-o",
               "-p " + std::to_string(port_) + " -k " + dir_.string() + " -c listen_addresses=127.0.0.1", "start"});
  }
  ~PostgresServer() {
    if (ok_) run({"/usr/lib/postgresql/15/bin/pg_ctl", "-D", (dir_ / "data").string(), "-m", "immediate", "stop"});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  std::string conninfo() const { return "host=127.0.0.1 dbname=postgres user=postgres port=" + std::to_string(port_); }

 private:
  static bool run(std::vector<std::string> argv) {
    if (::geteuid() == 0) argv.insert(argv.begin(), {"runuser", "-u", "nobody", "--"});
    base::RunOptions options;
    options.argv = std::move(argv);
    options.timeout_seconds = 90;
    return base::system_process_runner().run(options).ok();
  }
  fs::path dir_;
  int port_ = 0;
  bool ok_ = false;
};

PostgresServer& postgres() {
  static PostgresServer* server = new PostgresServer();
  return *server;
}

void BM_StatementBare(benchmark::State& state) {
  if (!postgres().ok()) return state.SkipWithError("PostgreSQL did not start");
  PGconn* c = PQconnectdb(postgres().conninfo().c_str());
  const char* params[] = {"7"};
  for (auto _ : state) {
    PGresult* r = PQexecParams(c, "SELECT $1::int + 1", 1, nullptr, params, nullptr, nullptr, 0);
    benchmark::DoNotOptimize(PQntuples(r));
    PQclear(r);
  }
  PQfinish(c);
}

void BM_StatementThroughAdapter(benchmark::State& state) {
  if (!postgres().ok()) return state.SkipWithError("PostgreSQL did not start");
  auto connection = quillmetry::integrations::connect(postgres().conninfo());
  auto cursor = connection->cursor();
  for (auto _ : state) benchmark::DoNotOptimize(PQntuples(cursor.execute("SELECT $1::int + 1", {"7"}).get()));
}
#endif


// Keeps every round's real time per iteration, by benchmark (the round's suffix cut off).
class RoundReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.run_name.function_name;
      times_[name.substr(0, name.find('/'))].push_back(run.GetAdjustedRealTime() /
                                                      benchmark::GetTimeUnitMultiplier(run.time_unit));
    }
  }
  // Seconds per iteration of each round, in round order (empty when the benchmark did not run).
  const std::vector<double>& rounds(const std::string& name) const {
    static const std::vector<double> none;
    const auto it = times_.find(name);
    return it == times_.end() ? none : it->second;
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(at);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

// One pair: `cost` of each round is its overhead in percent of `base` (the bare operation's
// round, or the bare exchange's for the log record's share of an exchange).
void print_pair(const RoundReporter& r, const char* what, const char* bare, const char* with, const char* base,
                double goal) {
  const auto& b = r.rounds(bare);
  const auto& w = r.rounds(with);
  const auto& d = r.rounds(base);
  if (b.empty() || b.size() != w.size() || d.size() != b.size()) return;
  std::vector<double> cost;
  for (std::size_t i = 0; i < b.size(); ++i) cost.push_back((w[i] - b[i]) / d[i] * 100.0);
  const double mb = quantile(b, 0.5), mw = quantile(w, 0.5), md = quantile(d, 0.5);
  const double q1 = quantile(cost, 0.25), q3 = quantile(cost, 0.75);
  std::printf("%s (%zu rounds)\n", what, b.size());
  std::printf("  bare: median %.3f us (quartiles %.3f .. %.3f); with the integration: median %.3f us (quartiles %.3f .. %.3f)\n",
              mb * 1e6, quantile(b, 0.25) * 1e6, quantile(b, 0.75) * 1e6, mw * 1e6, quantile(w, 0.25) * 1e6,
              quantile(w, 0.75) * 1e6);
  std::printf("  ratio of the medians %.4f; overhead from the medians %+.2f%%; paired per round: median %+.2f%%, "
              "quartiles %+.2f%% .. %+.2f%%, range %+.2f%% .. %+.2f%%\n",
              mw / mb, (mw - mb) / md * 100.0, quantile(cost, 0.5), q1, q3, quantile(cost, 0.0), quantile(cost, 1.0));
  if (goal > 0) {
    const char* verdict = q3 < goal ? "met" : q1 > goal ? "missed" : "not decided by the spread";
    std::printf("  goal under %.0f%%: %s\n", goal, verdict);
  }
}

void print_summary(const RoundReporter& r) {
  std::printf("\n");
  print_pair(r, "log record, breadcrumb cost in % of the bare log record", "BM_LogRecordBare",
             "BM_LogRecordWithBreadcrumb", "BM_LogRecordBare", 0);
  print_pair(r, "log record, breadcrumb cost in % of the bare HTTP exchange", "BM_LogRecordBare",
             "BM_LogRecordWithBreadcrumb", "BM_HttpExchangeBare", 5);
  print_pair(r, "HTTP exchange, breadcrumb cost in % of the bare exchange", "BM_HttpExchangeBare",
             "BM_HttpExchangeWithBreadcrumb", "BM_HttpExchangeBare", 5);
  print_pair(r, "statement, adapter overhead in % of the bare driver call", "BM_StatementBare",
             "BM_StatementThroughAdapter", "BM_StatementBare", 10);
}

// Registers the rounds: each round every pair once, bare and integration back to back.
void register_rounds(int rounds) {
  struct Pair {
    const char* bare;
    void (*bare_fn)(benchmark::State&);
    const char* with;
    void (*with_fn)(benchmark::State&);
    double min_time;
  };
  const std::vector<Pair> pairs = {
      {"BM_LogRecordBare", BM_LogRecordBare, "BM_LogRecordWithBreadcrumb", BM_LogRecordWithBreadcrumb, 0.05},
      {"BM_HttpExchangeBare", BM_HttpExchangeBare, "BM_HttpExchangeWithBreadcrumb", BM_HttpExchangeWithBreadcrumb,
       0.15},
#ifdef QUILLMETRY_BENCH_POSTGRES
      {"BM_StatementBare", BM_StatementBare, "BM_StatementThroughAdapter", BM_StatementThroughAdapter, 0.15},
#endif
  };
  for (int round = 0; round < rounds; ++round) {
    for (const auto& p : pairs) {
      const std::string suffix = "/round:" + std::to_string(round);
      auto add = [&](const char* name, void (*fn)(benchmark::State&)) {
        benchmark::RegisterBenchmark((name + suffix).c_str(), fn)->UseRealTime()->MinTime(p.min_time);
      };
      if (round % 2 == 0) {
        add(p.bare, p.bare_fn);
        add(p.with, p.with_fn);
      } else {
        add(p.with, p.with_fn);
        add(p.bare, p.bare_fn);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 21;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  // Records go nowhere: the numbers are the cost of dispatch and of the breadcrumb.
  base::log::configure_companion(base::log::Level::kInfo);
  base::log::set_line_sink([](const std::string&) {});
#ifdef QUILLMETRY_BENCH_POSTGRES
  quillmetry::integrations::provide_postgres_driver();
#endif
  ensure_started();
  register_rounds(rounds);
  RoundReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  benchmark::Shutdown();
  return 0;
}
