/*
 * Runs libpq statements and records each as a `db` breadcrumb. connect() opens a PGconn and hands
 * ownership to a QuillConnection. That connection's cursor sends statements through run(), which
 * uses PQexecParams with text parameters and reports libpq's message on failure. execute() and
 * executemany() time the call, pass the outcome to record(), and throw PgError after recording a
 * failure. record() adds nothing until setup_once has set g_marker.
 */
#include "quillmetry/integrations/postgres.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "base/text.h"
#include "quillmetry/integrations/sql_rules.h"
#include "quillmetry/quillmetry.h"

namespace quillmetry::integrations {
namespace {

// g_wraps is raised only by the call that moves g_marker from false to true, so later setups leave
// it at 1.
std::atomic<bool> g_marker{false};
std::atomic<int> g_wraps{0};

// Null becomes an empty string; stripping removes the trailing newline that libpq messages carry.
std::string trimmed(const char* text) {
  return std::string(base::text::strip(text != nullptr ? text : ""));
}

// Every failure inside is swallowed so recording never changes the statement's outcome. For
// example, 0.0042 s becomes 4.2 ms and the message "PostgreSQL SELECT (4ms)", and a port of "5432"
// is stored as the number 5432.
void record(const QuillConnection& connection, std::string_view statement, double seconds,
            const Value& params, bool many, const std::string* error) {
  if (!g_marker.load()) return;
  try {
    auto tracker = breadcrumb_tracker();
    if (!tracker) return;
    // Whether parameters are kept is decided per call from the first live integration.
    const auto integration = first_live_integration<PostgresDriverIntegration>();
    const bool capture = integration && integration->capture_params();
    const double ms = seconds * 1000.0;
    const std::string op = sql::operation(statement, sql::Dialect::kPostgres);
    PGconn* c = connection.native();
    Value data{Map{}};
    data.set("db.system", "postgresql");
    data.set("db.operation", op);
    data.set("db.statement", sql::recorded_statement(statement));
    // Empty or null connection fields are left out rather than recorded as empty strings.
    if (const char* db = PQdb(c); db != nullptr && *db != '\0')
      data.set("db.name", std::string(db));
    if (const char* host = PQhost(c); host != nullptr && *host != '\0')
      data.set("server.address", std::string(host));
    if (const char* port = PQport(c); port != nullptr && *port != '\0')
      data.set("server.port", std::atoi(port));
    data.set("duration_ms", round_two_decimals(ms));
    if (capture && !params.is_null()) data.set("db.params", params);
    if (many) data.set("db.executemany", true);
    if (error != nullptr) data.set("error", *error);
    std::string message = "PostgreSQL " + op;
    if (const long long whole = sql::message_millis(ms); whole > 0)
      message += " (" + std::to_string(whole) + "ms)";
    if (error != nullptr) message += " [FAILED]";
    tracker->add_breadcrumb(message, "db", error != nullptr ? "error" : "info", data);
  } catch (...) {
  }
}

}  // namespace

PostgresDriverIntegration::PostgresDriverIntegration(bool capture_params)
    : Integration("postgres_driver", Value::object({{"capture_params", capture_params}})),
      capture_params_(capture_params) {}

void PostgresDriverIntegration::setup_once() {
  bool expected = false;
  if (g_marker.compare_exchange_strong(expected, true)) g_wraps.fetch_add(1);
}

bool postgres_connect_wrapped() noexcept { return g_marker.load(); }
int postgres_wrap_count() noexcept { return g_wraps.load(); }

// A nullopt parameter is sent as a null pointer, which libpq treats as SQL NULL. Null type and
// format arrays send every value as text and let the server infer types, and the final 0 asks for
// text results. `error` is written only on failure, so callers pass it in empty.
PgResult QuillCursor::run(std::string_view statement, const PgParams& params, std::string& error) {
  const std::string text(statement);
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  PgResult result(PQexecParams(connection_.native(), text.c_str(), static_cast<int>(values.size()),
                               nullptr, values.empty() ? nullptr : values.data(), nullptr, nullptr,
                               0));
  // A null result is treated as fatal; its message then comes from the connection instead of the
  // result.
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  // An empty query string counts as success along with the two normal success codes.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
    error = result ? trimmed(PQresultErrorMessage(result.get()))
                   : trimmed(PQerrorMessage(connection_.native()));
    if (error.empty()) error = "PostgreSQL error";
  }
  return result;
}

// The timer covers only the server round trip. On failure the result is released as the exception
// leaves, after the breadcrumb is added.
PgResult QuillCursor::execute(std::string_view statement, const PgParams& params) {
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  PgResult result = run(statement, params, error);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Value recorded = sql::recorded_params(params);
  if (!error.empty()) {
    record(connection_, statement, seconds, recorded, false, &error);
    throw PgError(error);
  }
  record(connection_, statement, seconds, recorded, false, nullptr);
  return result;
}

// Each run's result is freed at once, and the first failure stops the loop with earlier sets
// already applied. One breadcrumb covers the whole batch. On failure it carries no parameters; on
// success two sets are summarised as "[2 sets]", and an empty list runs nothing and records null
// parameters.
void QuillCursor::executemany(std::string_view statement, const std::vector<PgParams>& param_sets) {
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  for (const auto& params : param_sets) {
    run(statement, params, error);
    if (!error.empty()) break;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!error.empty()) {
    record(connection_, statement, seconds, Value(), true, &error);
    throw PgError(error);
  }
  record(connection_, statement, seconds,
         param_sets.empty() ? Value() : Value("[" + std::to_string(param_sets.size()) + " sets]"),
         true, nullptr);
}

// PQconnectdb returns null only when it cannot allocate. A failed connection object must still be
// finished before throwing; a good one is finished by QuillConnection's destructor. conninfo
// itself is never put into a breadcrumb.
std::unique_ptr<QuillConnection> connect(const std::string& conninfo) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (c == nullptr) throw PgError("PostgreSQL: out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    const std::string error = trimmed(PQerrorMessage(c));
    PQfinish(c);
    throw PgError(error);
  }
  return std::make_unique<QuillConnection>(c);
}

// Registers a factory under "postgres_driver" so that start() builds the integration with
// capture_params off.
void provide_postgres_driver() {
  provide_client_integration("postgres_driver",
                             [] { return std::make_shared<PostgresDriverIntegration>(false); });
}

}  // namespace quillmetry::integrations
