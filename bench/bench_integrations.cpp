// The telemetry integrations' cost: a log record, an HTTP exchange, (when the PostgreSQL adapter
// is built) a statement and (when the MongoDB adapter is built) a MongoDB find, each bare and then
// with its integration recording a breadcrumb. Goals: the exchange's breadcrumb under 5% of the
// exchange, a statement or command through the adapter under 10% over the bare driver call.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/http.h"
#include "base/log.h"
#include "base/process.h"
#include "bench_support.h"
#include "quillmetry/quillmetry.h"
#include "tests/support/fake_http_service.h"
#ifdef QUILLMETRY_BENCH_POSTGRES
#include <netinet/in.h>
#include <sys/socket.h>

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
BENCHMARK(BM_LogRecordBare)->UseRealTime();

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
BENCHMARK(BM_HttpExchangeBare)->UseRealTime()->MinTime(2.0);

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
BENCHMARK(BM_StatementBare)->UseRealTime()->MinTime(2.0);

void BM_StatementThroughAdapter(benchmark::State& state) {
  if (!postgres().ok()) return state.SkipWithError("PostgreSQL did not start");
  auto connection = quillmetry::integrations::connect(postgres().conninfo());
  auto cursor = connection->cursor();
  for (auto _ : state) benchmark::DoNotOptimize(PQntuples(cursor.execute("SELECT $1::int + 1", {"7"}).get()));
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

// The same find on a client of its own; `attach` sets the integration's listener on it.
void mongo_finds(benchmark::State& state, bool attach) {
  mongoc_client_t* c = mongoc_client_new(mongo_responder().uri().c_str());
  if (attach) quillmetry::integrations::attach_command_listener(c);
  mongoc_collection_t* items = mongoc_client_get_collection(c, "app", "items");
  bson_t* filter = BCON_NEW("email", BCON_UTF8("ann@example.com"));
  bson_t* opts = BCON_NEW("limit", BCON_INT64(1));
  for (auto _ : state) {
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(items, filter, opts, nullptr);
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor, &doc)) benchmark::DoNotOptimize(doc);
    if (mongoc_cursor_error(cursor, nullptr)) state.SkipWithError("find failed");
    mongoc_cursor_destroy(cursor);
  }
  bson_destroy(opts);
  bson_destroy(filter);
  mongoc_collection_destroy(items);
  mongoc_client_destroy(c);
}
void BM_MongoFindBare(benchmark::State& state) { mongo_finds(state, false); }
void BM_MongoFindThroughAdapter(benchmark::State& state) { mongo_finds(state, true); }
BENCHMARK(BM_MongoFindBare)->UseRealTime()->MinTime(2.0);
#endif

BENCHMARK(BM_LogRecordWithBreadcrumb)->UseRealTime();
BENCHMARK(BM_HttpExchangeWithBreadcrumb)->UseRealTime()->MinTime(2.0);
#ifdef QUILLMETRY_BENCH_POSTGRES
BENCHMARK(BM_StatementThroughAdapter)->UseRealTime()->MinTime(2.0);
#endif
#ifdef QUILLMETRY_BENCH_MONGO
BENCHMARK(BM_MongoFindThroughAdapter)->UseRealTime()->MinTime(2.0);
#endif

void print_ratios(const corvane_bench::TimeKeepingReporter& times) {
  auto line = [&](const char* what, const char* bare, const char* with, double goal) {
    const double b = times.seconds(bare), w = times.seconds(with);
    if (b <= 0 || w <= 0) return;
    std::printf("%s: bare %.2f us, with the integration %.2f us, overhead %.1f%%%s\n", what, b * 1e6, w * 1e6,
                (w - b) / b * 100.0, goal > 0 ? (" (goal under " + std::to_string(static_cast<int>(goal)) + "%)").c_str() : "");
  };
  std::printf("\n");
  line("log record", "BM_LogRecordBare", "BM_LogRecordWithBreadcrumb", 0);
  line("HTTP exchange", "BM_HttpExchangeBare", "BM_HttpExchangeWithBreadcrumb", 5);
  line("statement", "BM_StatementBare", "BM_StatementThroughAdapter", 10);
  line("MongoDB find", "BM_MongoFindBare", "BM_MongoFindThroughAdapter", 10);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Records go nowhere: the numbers are the cost of dispatch and of the breadcrumb.
  base::log::configure_companion(base::log::Level::kInfo);
  base::log::set_line_sink([](const std::string&) {});
#ifdef QUILLMETRY_BENCH_POSTGRES
  quillmetry::integrations::provide_postgres_driver();
#endif
#ifdef QUILLMETRY_BENCH_MONGO
  mongoc_init();
  quillmetry::integrations::provide_mongo_driver();
#endif
  ensure_started();
  corvane_bench::TimeKeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
