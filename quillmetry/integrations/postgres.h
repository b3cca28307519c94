// postgres.h
//
// PostgresDriverIntegration ("postgres_driver") over libpq. A C library has no connect function
// to replace, so the host connects through connect() here, which hands out a QuillConnection;
// its QuillCursor runs statements with libpq's own PQexecParams. While the integration is set
// up (once per process: a second setup finds the marker and does nothing) every execute and
// executemany leaves a `db` breadcrumb:
//   "PostgreSQL {operation}" + " ({ms}ms)" + " [FAILED]" on error
// with the prepared statement text only; parameters only with capture_params. The connection
// string is never recorded (it may hold a password): only the database name, host and port.
// A failed statement is recorded, then thrown as PgError with libpq's message.
// Thread safety: one connection per thread, as libpq wants.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quillmetry/integrations.h"

namespace quillmetry::integrations {

class PgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PostgresDriverIntegration final : public Integration {
 public:
  explicit PostgresDriverIntegration(bool capture_params = false);
  void setup_once() override;
  bool capture_params() const { return capture_params_; }

 private:
  bool capture_params_;
};

// The integration's marker: true once a PostgresDriverIntegration was set up in this process.
bool postgres_connect_wrapped() noexcept;
// How many times setting up actually wrapped (at most 1).
int postgres_wrap_count() noexcept;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;
using PgParams = std::vector<std::optional<std::string>>;  // nullopt: SQL NULL

class QuillConnection;

class QuillCursor final {
 public:
  // One statement with positional parameters ($1, $2, ...).
  PgResult execute(std::string_view statement, const PgParams& params = {});
  // The statement once per parameter set, stopping at the first failure.
  void executemany(std::string_view statement, const std::vector<PgParams>& param_sets);

 private:
  friend class QuillConnection;
  explicit QuillCursor(QuillConnection& connection) : connection_(connection) {}
  PgResult run(std::string_view statement, const PgParams& params, std::string& error);
  QuillConnection& connection_;
};

class QuillConnection final {
 public:
  explicit QuillConnection(PGconn* connection) : connection_(connection) {}
  ~QuillConnection() { PQfinish(connection_); }
  QuillConnection(const QuillConnection&) = delete;
  QuillConnection& operator=(const QuillConnection&) = delete;

  QuillCursor cursor() { return QuillCursor(*this); }
  PGconn* native() const { return connection_; }

 private:
  PGconn* connection_;
};

// PQconnectdb(conninfo); throws PgError (libpq's message) when the connection failed.
std::unique_ptr<QuillConnection> connect(const std::string& conninfo);

// Enables the integration: the client's start installs it without query parameters.
void provide_postgres_driver();

}  // namespace quillmetry::integrations
