/*
 * Checks the shared SQL rules directly, then starts a real PostgreSQL 15 server and runs
 * statements through a started client's cursor. The server lives in a temporary directory on a
 * free loopback port. The fixture starts the client against a fake HTTP service before each test
 * and stops it afterwards. The server test checks that a second setup does not wrap again. It then
 * compares every `db` breadcrumb with the expected list after removing the timestamp, duration and
 * millisecond suffix.
 */
#include "quillmetry/integrations/postgres.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "base/process.h"
#include "quillmetry/integrations/sql_rules.h"
#include "quillmetry/quillmetry.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/loopback_http.h"
#include "tests/support/scoped_env.h"

namespace quillmetry::integrations {
namespace {

using Json = base::json::Value;
namespace fs = std::filesystem;

// "SELECT " plus 243 characters is 250 long, so the recorded form is the first 200 characters
// followed by "...".
TEST(SqlRules, OperationsStatementsAndParameters) {
  const std::string long_select = "SELECT " + std::string(243, 'x');
  EXPECT_EQ(sql::recorded_statement(long_select), long_select.substr(0, 200) + "...");
  EXPECT_EQ(sql::recorded_statement("SELECT 1"), "SELECT 1");
  // Each case is the statement, the expected ORM operation and the expected PostgreSQL operation.
  // Leading spaces and letter case are ignored. The ORM rules report transaction keywords and WITH
  // as "query"; the PostgreSQL rules name BEGIN as TRANSACTION. An empty statement gives "query"
  // in both.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {long_select, "SELECT", "SELECT"},
      {"  begin", "query", "TRANSACTION"},
      {"COMMIT", "query", "COMMIT"},
      {"rollback to x", "query", "ROLLBACK"},
      {"insert into t", "INSERT", "INSERT"},
      {"Update t", "UPDATE", "UPDATE"},
      {"delete from t", "DELETE", "DELETE"},
      {"create table t", "CREATE", "CREATE"},
      {"drop table t", "DROP", "DROP"},
      {"ALTER table t", "ALTER", "ALTER"},
      {"with q as (select 1)", "query", "query"},
      {"", "query", "query"}};
  for (const auto& [statement, orm, postgres] : cases) {
    EXPECT_EQ(sql::operation(statement, sql::Dialect::kOrm), orm) << statement;
    EXPECT_EQ(sql::operation(statement, sql::Dialect::kPostgres), postgres) << statement;
  }
  // An empty string is recorded as null, like nullopt, and the 150-character value is cut to 100.
  const Value params = sql::recorded_params({"0", "", std::nullopt, std::string(150, 'p')});
  EXPECT_EQ(params.to_json(), (Json{"0", nullptr, nullptr, std::string(100, 'p')}));
  EXPECT_TRUE(sql::recorded_params({}).is_null());
  // Here halves go to the even whole number: 2.5 gives 2 and 3.5 gives 4. A time of 0.3 gives -1,
  // so such a message gets no suffix.
  EXPECT_EQ(sql::message_millis(2.5), 2);
  EXPECT_EQ(sql::message_millis(3.5), 4);
  EXPECT_EQ(sql::message_millis(0.3), -1);
}

// A real PostgreSQL 15 in a temp directory on a free loopback port, run as an unprivileged
// user (the server refuses to run as root): "nobody" when the test runs as root.
class PostgresServer {
 public:
  // mkdtemp replaces the XXXXXX in the buffer. Every early return leaves started_ false, which the
  // test asserts on while printing the log.
  PostgresServer() {
    std::string tmpl = (fs::temp_directory_path() / "qm-pg-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    port_ = corvane_test::free_loopback_port();
    // When running as root, the directory is restricted to its owner and given to another account
    // through chown. If that change fails, the server is not started.
    if (::geteuid() == 0) {
      std::error_code ec;
      fs::permissions(dir_, fs::perms::owner_all, ec);
      if (::chown(dir_.c_str(), 65534, 65534) != 0) return;
    }
    const fs::path bin = "/usr/lib/postgresql/15/bin";
    // Trust authentication needs no password. --no-sync speeds up setup, and the C locale keeps
    // server messages untranslated for the test's prefix check.
    if (!run({(bin / "initdb").string(), "-D", (dir_ / "data").string(), "-A", "trust", "-U",
              "postgres", "--no-sync", "-E", "UTF8", "--locale=C"}))
      return;
    // -w waits up to 60 seconds for the server to accept connections. The socket goes in the
    // temporary directory, the server listens on loopback only, and fsync is off for speed.
    started_ = run({(bin / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-l",
                    (dir_ / "log").string(), "-w", "-t", "60", "-o",
                    "-p " + std::to_string(port_) + " -k " + dir_.string() +
                        " -c listen_addresses=127.0.0.1 -c fsync=off",
                    "start"});
  }
  // An immediate stop skips the shutdown checkpoint; the directory is removed whether or not the
  // start succeeded.
  ~PostgresServer() {
    if (started_) {
      run({"/usr/lib/postgresql/15/bin/pg_ctl", "-D", (dir_ / "data").string(), "-m", "immediate",
           "-w", "-t", "30", "stop"});
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool started() const { return started_; }
  int port() const { return port_; }
  // Returns an empty string when no log file was written.
  std::string log() const {
    std::ifstream in(dir_ / "log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // As root, each command runs through runuser under another account. A failure is reported with
  // the last argument, such as "start", together with the command's output.
  bool run(std::vector<std::string> argv) {
    if (::geteuid() == 0) argv.insert(argv.begin(), {"runuser", "-u", "nobody", "--"});
    base::RunOptions options;
    options.argv = std::move(argv);
    options.timeout_seconds = 90;
    const base::RunResult r = base::system_process_runner().run(options);
    if (!r.ok()) ADD_FAILURE() << options.argv.back() << ": " << r.out << r.err;
    return r.ok();
  }

  fs::path dir_;
  int port_ = 0;
  bool started_ = false;
};

class PostgresTest : public ::testing::Test {
 protected:
  // start() runs after provide_postgres_driver so that the integration is installed, as the test
  // asserts.
  PostgresTest() {
    config_ = fs::temp_directory_path() / ("qm-pg-" + std::to_string(::getpid()) + ".yaml");
    std::ofstream(config_) << "";
    service_.answer("/auth/session", {200, R"({"session_token":"tok"})", {}, 0});
    service_.answer("/ingest", {200, "{}", {}, 0});
    provide_postgres_driver();
    StartOptions o;
    o.api_key = "qmk_live_0123456789abcdefghijklmnopqrstuvwxyzABCDE";
    o.server_url = service_.origin();
    o.config_file = config_;
    start(o);
  }
  ~PostgresTest() override {
    stop(1.0);
    fs::remove(config_);
  }
  // Every `db` breadcrumb here must carry duration_ms; it is checked for sign and then removed
  // along with the " (Nms)" suffix, because both vary between runs.
  std::vector<Json> crumbs() const {
    std::vector<Json> out;
    for (const auto& b : breadcrumb_tracker()->get_breadcrumbs()) {
      Json j = b.to_json();
      if (j["category"] != "db") continue;
      j.erase("timestamp");
      EXPECT_GE(j["data"]["duration_ms"].get<double>(), 0.0);
      j["data"].erase("duration_ms");
      j["message"] =
          std::regex_replace(j["message"].get<std::string>(), std::regex(R"( \(\d+ms\))"), "");
      out.push_back(j);
    }
    return out;
  }

  corvane_test::ScopedEnv no_disable_{"QUILLMETRY_DISABLE_AUTO", std::nullopt};
  fs::path config_;
  corvane_test::FakeHttpService service_;
};

// A second instance's setup finds the marker already set, so the count stays 1.
TEST_F(PostgresTest, StatementsAgainstARealServerAndSetupWrapsOnce) {
  ASSERT_TRUE(first_live_integration<PostgresDriverIntegration>());
  PostgresDriverIntegration again;
  again.setup_once();
  EXPECT_EQ(postgres_wrap_count(), 1);

  PostgresServer server;
  ASSERT_TRUE(server.started()) << server.log();
  // The password in conninfo appears nowhere in the expected breadcrumbs.
  auto connection =
      connect("host=127.0.0.1 port=" + std::to_string(server.port()) +
              " dbname=postgres user=postgres password=not-recorded connect_timeout=10");
  auto cursor = connection->cursor();
  cursor.execute("CREATE TABLE items (id int PRIMARY KEY, name text)");
  cursor.execute("INSERT INTO items VALUES ($1, $2)", {"1", "lamp"});
  // The second set sends NULL for the name; both sets produce a single breadcrumb.
  cursor.executemany("INSERT INTO items VALUES ($1, $2)", {{"2", "desk"}, {"3", std::nullopt}});
  // The result is kept so the row can be read back; the breadcrumb still shows the placeholder $1,
  // not "1".
  const PgResult found = cursor.execute("SELECT name FROM items WHERE id = $1", {"1"});
  ASSERT_EQ(PQntuples(found.get()), 1);
  EXPECT_STREQ(PQgetvalue(found.get(), 0, 0), "lamp");
  std::string error;
  try {
    cursor.execute("SELECT * FROM missing_table");
  } catch (const PgError& e) {
    error = e.what();
  }
  // rfind at position 0 tests for a prefix; libpq puts two spaces after "ERROR:".
  EXPECT_EQ(error.rfind("ERROR:  relation \"missing_table\" does not exist", 0), 0u) << error;

  auto data = [&](const std::string& op, const std::string& statement) {
    return Json{{"db.system", "postgresql"},     {"db.operation", op},
                {"db.statement", statement},     {"db.name", "postgres"},
                {"server.address", "127.0.0.1"}, {"server.port", server.port()}};
  };
  // With capture_params off, the batch breadcrumb adds only the executemany flag and no db.params.
  Json many = data("INSERT", "INSERT INTO items VALUES ($1, $2)");
  many["db.executemany"] = true;
  Json failed = data("SELECT", "SELECT * FROM missing_table");
  failed["error"] = error;
  // Five breadcrumbs in run order; only the failed select has level "error" and the " [FAILED]"
  // suffix.
  const std::vector<Json> expected = {
      {{"message", "PostgreSQL CREATE"},
       {"category", "db"},
       {"level", "info"},
       {"data", data("CREATE", "CREATE TABLE items (id int PRIMARY KEY, name text)")}},
      {{"message", "PostgreSQL INSERT"},
       {"category", "db"},
       {"level", "info"},
       {"data", data("INSERT", "INSERT INTO items VALUES ($1, $2)")}},
      {{"message", "PostgreSQL INSERT"}, {"category", "db"}, {"level", "info"}, {"data", many}},
      {{"message", "PostgreSQL SELECT"},
       {"category", "db"},
       {"level", "info"},
       {"data", data("SELECT", "SELECT name FROM items WHERE id = $1")}},
      {{"message", "PostgreSQL SELECT [FAILED]"},
       {"category", "db"},
       {"level", "error"},
       {"data", failed}},
  };
  EXPECT_EQ(crumbs(), expected);
}

}  // namespace
}  // namespace quillmetry::integrations
