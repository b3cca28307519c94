// The telemetry integrations' cost: a log record, an HTTP exchange, (when the PostgreSQL adapter
// is built) a statement and (when the MongoDB adapter is built) a MongoDB find, each bare and
// with its integration recording a breadcrumb. Goals: the breadcrumb of a log record and of an
// exchange each under 5% of the bare exchange, a statement or command through the adapter under
// 10% over the bare driver call.
//
// On a shared, loaded machine runs of a few seconds drift by more than the differences they
// measure, so each pair is measured interleaved: every iteration of a pair's benchmark times one
// bare operation and one with the integration back to back (the order flips every iteration),
// each on its own clock reading, so the two of a pair share the machine's state. The pairs are
// taken in 15 rounds, the three benchmarks taking turns, so that a change of load while the
// program runs falls on every benchmark alike.
// The summary gives, per pair: the median and quartiles of each variant (the spread), the ratio
// of the medians, the pooled overhead (the medians' difference as a share of the bare median)
// with its 95% interval from resampling whole pairs, the paired differences' median and
// quartiles, each round's overhead, and the result: the median of the rounds' overheads with
// their quartiles. The goal is met when even the rounds' upper quartile is under it, missed
// when even their lower quartile is over it, else not decided.
// --pairs=N scales the pairs (1: 150000 blocks of 20 log records, 15000 exchanges, 30000
// statements). Exchanges go to the loopback fake web service; statements to a PostgreSQL 15
// the program starts in a temp directory and stops at its end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/log.h"
#include "base/process.h"
#include "quillmetry/quillmetry.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/loopback_http.h"
#ifdef QUILLMETRY_BENCH_POSTGRES
#include "quillmetry/integrations/postgres.h"
#endif
#ifdef QUILLMETRY_BENCH_MONGO
#include "quillmetry/integrations/mongo.h"
#include "tests/support/mongo_responder.h"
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
    const fs::path config =
        fs::temp_directory_path() / ("qm-bench-" + std::to_string(::getpid()) + ".yaml");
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

#ifdef QUILLMETRY_BENCH_POSTGRES
// A PostgreSQL 15 in a temp directory, as an unprivileged user when run as root.
class PostgresServer {
 public:
  PostgresServer() {
    std::string tmpl = (fs::temp_directory_path() / "qm-bench-pg-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    port_ = corvane_test::free_loopback_port();
    if (::geteuid() == 0 && ::chown(dir_.c_str(), 65534, 65534) != 0) return;
    const std::string bin = "/usr/lib/postgresql/15/bin/";
    ok_ = run({bin + "initdb", "-D", (dir_ / "data").string(), "-A", "trust", "-U", "postgres",
               "--no-sync"}) &&
          run({bin + "pg_ctl", "-D", (dir_ / "data").string(), "-l", (dir_ / "log").string(), "-w",
               "-t", "60", "-o",
               "-p " + std::to_string(port_) + " -k " + dir_.string() +
                   " -c listen_addresses=127.0.0.1",
               "start"});
  }
  ~PostgresServer() {
    if (ok_)
      run({"/usr/lib/postgresql/15/bin/pg_ctl", "-D", (dir_ / "data").string(), "-m", "immediate",
           "stop"});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  std::string conninfo() const {
    return "host=127.0.0.1 dbname=postgres user=postgres port=" + std::to_string(port_);
  }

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

#endif

using Clock = std::chrono::steady_clock;

// The pairs' times, per benchmark: each pair's bare and integration seconds.
struct Pairs {
  std::vector<double> bare;
  std::vector<double> with;
};
std::map<std::string, Pairs>& pairs() {
  static std::map<std::string, Pairs> p;
  return p;
}
double g_scale = 1.0;
constexpr int kRounds = 15;

// Runs `bare` and `with` alternately, one of each per iteration, and keeps their times.
// `without` takes the integration's observer out and returns what puts it back.
template <typename Op, typename Without>
void interleaved(benchmark::State& state, const char* name, Op&& op, Without&& without) {
  Pairs& p = pairs()[name];
  Pairs& round = pairs()[std::string(name) + "#" + std::to_string(state.range(0))];
  std::size_t i = 0;
  for (auto _ : state) {
    double bare = 0, with = 0;
    for (int k = 0; k < 2; ++k) {
      const bool bare_now = (k == 0) == (i % 2 == 0);
      auto restore = bare_now ? without() : std::function<void()>();
      const auto t0 = Clock::now();
      op(bare_now);
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      if (restore) restore();
      (bare_now ? bare : with) = seconds;
    }
    p.bare.push_back(bare);
    p.with.push_back(with);
    round.bare.push_back(bare);
    round.with.push_back(with);
    state.SetIterationTime(bare + with);
    ++i;
  }
}

benchmark::IterationCount pairs_of(double base) {
  return static_cast<benchmark::IterationCount>(std::max(1.0, base * g_scale));
}

// Log records go nowhere: the numbers are the cost of dispatch and of the breadcrumb. A block of
// 20 records per timing keeps the clock's own cost small against the record's.
void BM_LogRecordPairs(benchmark::State& state) {
  const base::log::Logger logger = base::log::get("corvane.bench");
  interleaved(
      state, "log record",
      [&](bool) {
        for (int n = 0; n < 20; ++n) logger.info("Checkpoint sent");
      },
      [] {
        const base::log::DispatchHook hook = base::log::set_dispatch_hook(nullptr);
        return std::function<void()>([hook] { base::log::set_dispatch_hook(hook); });
      });
}

void BM_HttpExchangePairs(benchmark::State& state) {
  base::http::CurlClient client;
  base::http::Request request;
  request.url = web().url("/items?page=2");
  interleaved(
      state, "HTTP exchange", [&](bool) { benchmark::DoNotOptimize(client.send(request).status); },
      [] {
        const base::http::ExchangeObserver observer = base::http::set_exchange_observer(nullptr);
        return std::function<void()>([observer] { base::http::set_exchange_observer(observer); });
      });
}

#ifdef QUILLMETRY_BENCH_POSTGRES
std::unique_ptr<PostgresServer>& postgres() {
  static std::unique_ptr<PostgresServer> server = std::make_unique<PostgresServer>();
  return server;
}

// The bare driver call and the adapter's on the same connection (one server process answers
// both), the same statement.
void BM_StatementPairs(benchmark::State& state) {
  if (!postgres()->ok()) return state.SkipWithError("PostgreSQL did not start");
  auto connection = quillmetry::integrations::connect(postgres()->conninfo());
  PGconn* bare = connection->native();
  auto cursor = connection->cursor();
  const char* params[] = {"7"};
  interleaved(
      state, "statement",
      [&](bool bare_now) {
        if (bare_now) {
          PGresult* r =
              PQexecParams(bare, "SELECT $1::int + 1", 1, nullptr, params, nullptr, nullptr, 0);
          benchmark::DoNotOptimize(PQntuples(r));
          PQclear(r);
        } else {
          benchmark::DoNotOptimize(PQntuples(cursor.execute("SELECT $1::int + 1", {"7"}).get()));
        }
      },
      [] { return std::function<void()>(); });
}
#endif

#ifdef QUILLMETRY_BENCH_MONGO
corvane_test::MongoResponder& mongo_responder() {
  static corvane_test::MongoResponder* responder = [] {
    auto* r = new corvane_test::MongoResponder();
    // One stored document for the find to return.
    mongoc_client_t* c = mongoc_client_new(r->uri().c_str());
    mongoc_collection_t* items = mongoc_client_get_collection(c, "app", "items");
    bson_t* item = BCON_NEW("email", BCON_UTF8("ann@example.com"), "plan", BCON_UTF8("pro"));
    mongoc_collection_insert_one(items, item, nullptr, nullptr, nullptr);
    bson_destroy(item);
    mongoc_collection_destroy(items);
    mongoc_client_destroy(c);
    return r;
  }();
  return *responder;
}

// The same find on two clients of the same responder, only one of them with the integration's
// listener attached (the driver's monitoring is set per client, so it cannot be taken out).
void BM_MongoFindPairs(benchmark::State& state) {
  mongoc_client_t* bare = mongoc_client_new(mongo_responder().uri().c_str());
  mongoc_client_t* attached = mongoc_client_new(mongo_responder().uri().c_str());
  quillmetry::integrations::attach_command_listener(attached);
  mongoc_collection_t* bare_items = mongoc_client_get_collection(bare, "app", "items");
  mongoc_collection_t* attached_items = mongoc_client_get_collection(attached, "app", "items");
  bson_t* filter = BCON_NEW("email", BCON_UTF8("ann@example.com"));
  bson_t* opts = BCON_NEW("limit", BCON_INT64(1));
  bool failed = false;
  interleaved(
      state, "MongoDB find",
      [&](bool bare_now) {
        mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(
            bare_now ? bare_items : attached_items, filter, opts, nullptr);
        const bson_t* doc = nullptr;
        while (mongoc_cursor_next(cursor, &doc)) benchmark::DoNotOptimize(doc);
        if (mongoc_cursor_error(cursor, nullptr)) failed = true;
        mongoc_cursor_destroy(cursor);
      },
      [] { return std::function<void()>(); });
  if (failed) state.SkipWithError("find failed");
  bson_destroy(opts);
  bson_destroy(filter);
  mongoc_collection_destroy(attached_items);
  mongoc_collection_destroy(bare_items);
  mongoc_client_destroy(attached);
  mongoc_client_destroy(bare);
}
#endif

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(at);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

double median_of(std::vector<double>& v) {
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// The overhead (median with - median bare) / median of `base`'s bare, in percent, and its 95%
// interval from resampling whole pairs (which keeps each pair's shared machine state).
struct Overhead {
  double value, low, high;
};
Overhead overhead(const Pairs& p, const Pairs& base) {
  auto of = [](const Pairs& q, const Pairs& b) {
    return (quantile(q.with, 0.5) - quantile(q.bare, 0.5)) / quantile(b.bare, 0.5) * 100.0;
  };
  std::mt19937_64 random(20261216);
  auto resample = [&](const Pairs& q) {
    Pairs r;
    std::uniform_int_distribution<std::size_t> pick(0, q.bare.size() - 1);
    r.bare.resize(q.bare.size());
    r.with.resize(q.bare.size());
    for (std::size_t i = 0; i < q.bare.size(); ++i) {
      const std::size_t j = pick(random);
      r.bare[i] = q.bare[j];
      r.with[i] = q.with[j];
    }
    return r;
  };
  const bool same = &p == &base;
  std::vector<double> estimates;
  for (int n = 0; n < 400; ++n) {
    Pairs r = resample(p);
    const double mw = median_of(r.with), mb = median_of(r.bare);
    double md = mb;
    if (!same) {
      Pairs rb = resample(base);
      md = median_of(rb.bare);
    }
    estimates.push_back((mw - mb) / md * 100.0);
  }
  return {of(p, base), quantile(estimates, 0.025), quantile(estimates, 0.975)};
}

// `per_op`: operations per timed block.
void print_pair(const char* what, const char* name, const char* base, double per_op, double goal) {
  const auto it = pairs().find(name);
  const auto bt = pairs().find(base);
  if (it == pairs().end() || bt == pairs().end() || it->second.bare.empty() ||
      bt->second.bare.empty())
    return;
  const Pairs& p = it->second;
  const double mb = quantile(p.bare, 0.5), mw = quantile(p.with, 0.5);
  const double md = quantile(bt->second.bare, 0.5);
  std::vector<double> diff;
  for (std::size_t i = 0; i < p.bare.size(); ++i)
    diff.push_back((p.with[i] - p.bare[i]) / md * 100.0);
  const Overhead o = overhead(p, bt->second);
  auto us = [&](double seconds) { return seconds / per_op * 1e6; };
  std::printf("%s (%zu pairs)\n", what, p.bare.size());
  std::printf(
      "  bare: median %.3f us, quartiles %.3f .. %.3f; with the integration: median %.3f us, "
      "quartiles %.3f .. "
      "%.3f\n",
      us(mb), us(quantile(p.bare, 0.25)), us(quantile(p.bare, 0.75)), us(mw),
      us(quantile(p.with, 0.25)), us(quantile(p.with, 0.75)));
  std::printf(
      "  ratio of the medians %.4f; overhead %+.2f%% of the bare %s (95%% interval %+.2f%% .. "
      "%+.2f%%); "
      "paired differences: median %+.2f%%, quartiles %+.2f%% .. %+.2f%%\n",
      mw / mb, o.value, base, o.low, o.high, quantile(diff, 0.5), quantile(diff, 0.25),
      quantile(diff, 0.75));
  std::vector<double> rounds;
  for (int r = 0; r < kRounds; ++r) {
    const auto rt = pairs().find(std::string(name) + "#" + std::to_string(r));
    if (rt == pairs().end() || rt->second.bare.empty()) continue;
    rounds.push_back((quantile(rt->second.with, 0.5) - quantile(rt->second.bare, 0.5)) / md *
                     100.0);
  }
  if (rounds.empty()) return;
  std::printf("  overhead per round:");
  for (double r : rounds) std::printf(" %+.2f%%", r);
  const double q1 = quantile(rounds, 0.25), q3 = quantile(rounds, 0.75);
  std::printf("\n  result: median of the rounds %+.2f%% (quartiles %+.2f%% .. %+.2f%%)",
              quantile(rounds, 0.5), q1, q3);
  if (goal > 0)
    std::printf("; goal under %.0f%%: %s", goal,
                q3 < goal   ? "met"
                : q1 > goal ? "missed"
                            : "not decided");
  std::printf("\n");
}

void print_summary() {
  std::printf("\n");
  print_pair("log record, the breadcrumb against the bare record", "log record", "log record", 20,
             0);
  // One record's breadcrumb against one bare exchange.
  if (const auto it = pairs().find("log record"); it != pairs().end()) {
    Pairs one = it->second;
    for (auto& t : one.bare) t /= 20;
    for (auto& t : one.with) t /= 20;
    pairs()["log record, one"] = std::move(one);
    for (int r = 0; r < kRounds; ++r) {
      const auto rt = pairs().find("log record#" + std::to_string(r));
      if (rt == pairs().end()) continue;
      Pairs round = rt->second;
      for (auto& t : round.bare) t /= 20;
      for (auto& t : round.with) t /= 20;
      pairs()["log record, one#" + std::to_string(r)] = std::move(round);
    }
    print_pair("log record, the breadcrumb against the bare HTTP exchange", "log record, one",
               "HTTP exchange", 1, 5);
  }
  print_pair("HTTP exchange, the breadcrumb against the bare exchange", "HTTP exchange",
             "HTTP exchange", 1, 5);
  print_pair("statement, the adapter against the bare driver call", "statement", "statement", 1,
             10);
  print_pair("MongoDB find, the adapter against the bare driver call", "MongoDB find",
             "MongoDB find", 1, 10);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--pairs=", 8) == 0) {
      g_scale = std::max(0.001, std::atof(argv[i] + 8));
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
#ifdef QUILLMETRY_BENCH_MONGO
  quillmetry::integrations::provide_mongo_driver();
#endif
  ensure_started();
  // The pairs are spread over kRounds runs of each benchmark, the benchmarks taking turns, so
  // a change of the machine's load during the program shows as a spread between rounds.
  for (int r = 0; r < kRounds; ++r) {
    benchmark::RegisterBenchmark("BM_LogRecordPairs", BM_LogRecordPairs)
        ->Arg(r)
        ->UseManualTime()
        ->Iterations(pairs_of(150000.0 / kRounds));
    benchmark::RegisterBenchmark("BM_HttpExchangePairs", BM_HttpExchangePairs)
        ->Arg(r)
        ->UseManualTime()
        ->Iterations(pairs_of(15000.0 / kRounds));
#ifdef QUILLMETRY_BENCH_POSTGRES
    benchmark::RegisterBenchmark("BM_StatementPairs", BM_StatementPairs)
        ->Arg(r)
        ->UseManualTime()
        ->Iterations(pairs_of(30000.0 / kRounds));
#endif
#ifdef QUILLMETRY_BENCH_MONGO
    benchmark::RegisterBenchmark("BM_MongoFindPairs", BM_MongoFindPairs)
        ->Arg(r)
        ->UseManualTime()
        ->Iterations(pairs_of(30000.0 / kRounds));
#endif
  }
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
#ifdef QUILLMETRY_BENCH_POSTGRES
  postgres().reset();  // stops the server
#endif
  benchmark::Shutdown();
  return 0;
}
