// orm.h
//
// OrmIntegration ("orm") over SOCI sessions. SOCI's logger is called before each statement;
// it has no "after" or "on error" listener, so:
//   after     for the "sqlite3" backend, SQLite's own profile hook (sqlite3_trace_v2 with
//             SQLITE_TRACE_PROFILE) reports each statement that ran and its time;
//   on error  the host runs its SOCI calls through guarded(), which records the failure with the
//             statement the logger saw last and throws the same error again.
// Breadcrumbs: "Database {operation}" + " ({ms}ms)" (category "db", level "info") and
// "Database error" (level "error"). SOCI's logger sees only the statement text, so parameters
// are never captured. Attach only to a host's own sessions, never to the companions' store.
// Thread safety: a session and its attachment belong to one thread at a time.
#pragma once

#include <soci/soci.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillmetry/integrations.h"

namespace quillmetry::integrations {

class OrmIntegration final : public Integration {
 public:
  explicit OrmIntegration(bool capture_params = false);
  void setup_once() override;
};

// db.system of a SOCI backend name, by substring ("sqlite3" -> "sqlite", "postgresql" ->
// "postgresql", "odbc" -> "mssql", ...); none when it names no known system.
std::optional<std::string> orm_db_system(std::string_view backend);

// One statement's execution context: what "before" remembered.
struct OrmExecution {
  std::optional<std::string> statement;
  std::chrono::steady_clock::time_point start{};
};

class OrmAttachment {
 public:
  // Installs the logger on `session` (and, for sqlite3, the profile hook); `db_name` is the
  // database name to record (the connection string is never recorded).
  OrmAttachment(soci::session& session, std::string db_name);
  ~OrmAttachment();
  OrmAttachment(const OrmAttachment&) = delete;
  OrmAttachment& operator=(const OrmAttachment&) = delete;

  // Runs `work` (the host's SOCI calls); a failure adds the error breadcrumb and is thrown again.
  void guarded(const std::function<void()>& work);

  // For the hooks.
  void before(const std::string& statement);
  void after(const std::string& statement, double ms);

 private:
  soci::session& session_;
  std::string db_name_;
  std::optional<std::string> system_;
  void* sqlite_ = nullptr;
  std::shared_ptr<OrmExecution> execution_;
};

void provide_orm();

}  // namespace quillmetry::integrations
