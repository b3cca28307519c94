/*
 * Records SOCI statements as `db` breadcrumbs. A BeforeLogger installed as the session's logger
 * passes each statement text to before(), which keeps it in the shared OrmExecution. For the
 * "sqlite3" backend only, SQLite's profile hook calls on_profile, which passes the finished
 * statement and its time to after(); after() adds an info breadcrumb and clears the kept text.
 * guarded() wraps the host's calls and, on a std::exception, adds an error breadcrumb naming the
 * kept text and throws again. Nothing is recorded until OrmIntegration::setup_once sets
 * g_installed.
 */
#include "quillmetry/integrations/orm.h"

// SOCI's sqlite3 backend puts SQLite's declarations in namespace sqlite_api.
#include <soci/sqlite3/soci-sqlite3.h>

#include <array>
#include <atomic>
#include <utility>

#include "base/utf8.h"
#include "quillmetry/integrations/sql_rules.h"
#include "quillmetry/quillmetry.h"

namespace quillmetry::integrations {
namespace {

namespace sq = ::sqlite_api;

// Shared by every attachment; set only by OrmIntegration::setup_once. While false, after() returns
// at once, and guarded() still runs the work and throws again but records nothing.
std::atomic<bool> g_installed{false};

class BeforeLogger final : public soci::logger_impl {
 public:
  explicit BeforeLogger(OrmAttachment* owner) : owner_(owner) {}
  // owner_ is null for the logger the attachment's destructor leaves behind, so statements run
  // after the attachment is gone only update last_.
  void start_query(std::string const& query) override {
    last_ = query;
    if (owner_ != nullptr) owner_->before(query);
  }
  std::string get_last_query() const override { return last_; }

 private:
  // A clone shares the owner pointer but starts with no last query.
  logger_impl* do_clone() const override { return new BeforeLogger(owner_); }
  OrmAttachment* owner_;
  std::string last_;
};

// SQLite trace callback registered with this attachment as context. For a profile event the third
// argument is the statement and the fourth points at its run time in nanoseconds; for example
// 2,500,000 ns is passed to after() as 2.5 ms. Other event types are ignored.
int on_profile(unsigned type, void* context, void* statement, void* nanoseconds) {
  if (type != SQLITE_TRACE_PROFILE) return 0;
  auto* owner = static_cast<OrmAttachment*>(context);
  const char* sql = sq::sqlite3_sql(static_cast<sq::sqlite3_stmt*>(statement));
  const auto ns = *static_cast<sq::sqlite3_int64*>(nanoseconds);
  owner->after(sql != nullptr ? sql : "", static_cast<double>(ns) / 1e6);
  return 0;
}

// The backend library keeps its type information private, so the sanitizer's dynamic type check
// cannot see it; the backend name has already told the type.
__attribute__((no_sanitize("vptr"))) sq::sqlite3* native_sqlite(soci::session& session) {
  // The cast holds only because the caller first checks that the backend name is "sqlite3"; conn_
  // is the raw SQLite handle behind the session.
  return static_cast<soci::sqlite3_session_backend*>(session.get_backend())->conn_;
}

}  // namespace

// The first fragment found anywhere in the backend name wins, in table order. For example,
// "sqlite3" contains "sqlite", and "odbc" is reported as "mssql". A name holding no fragment, such
// as "firebird", gives nullopt.
std::optional<std::string> orm_db_system(std::string_view backend) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kSystems = {
      {{"sqlite", "sqlite"},
       {"postgres", "postgresql"},
       {"mariadb", "mariadb"},
       {"mysql", "mysql"},
       {"oracle", "oracle"},
       {"mssql", "mssql"},
       {"odbc", "mssql"}}};
  for (const auto& [fragment, system] : kSystems) {
    if (backend.find(fragment) != std::string_view::npos) return std::string(system);
  }
  return std::nullopt;
}

OrmIntegration::OrmIntegration(bool capture_params)
    : Integration("orm", Value::object({{"capture_params", capture_params}})) {}

// Flips the process-wide flag that lets every attachment start recording.
void OrmIntegration::setup_once() { g_installed.store(true); }

OrmAttachment::OrmAttachment(soci::session& session, std::string db_name)
    : session_(session),
      db_name_(std::move(db_name)),
      execution_(std::make_shared<OrmExecution>()) {
  // Resolved once here; after() adds db.system only when the backend name matched a fragment.
  system_ = orm_db_system(session_.get_backend_name());
  session_.set_logger(new BeforeLogger(this));
  // Only SQLite gets the profile hook. On other backends, before() still keeps each statement for
  // guarded(), but no success breadcrumb is ever produced.
  if (session_.get_backend_name() == "sqlite3") {
    sq::sqlite3* connection = native_sqlite(session_);
    // Kept as an untyped pointer so the destructor knows whether there is a hook to remove.
    sqlite_ = connection;
    // `this` becomes the callback context that on_profile casts back, so the attachment must not
    // be destroyed while the hook is still set.
    sq::sqlite3_trace_v2(connection, SQLITE_TRACE_PROFILE, on_profile, this);
  }
}

// A zero mask removes the profile hook. Swapping in an owner-less logger stops later statements on
// a session that outlives this object from calling before() on freed memory.
OrmAttachment::~OrmAttachment() {
  if (sqlite_ != nullptr)
    sq::sqlite3_trace_v2(static_cast<sq::sqlite3*>(sqlite_), 0, nullptr, nullptr);
  session_.set_logger(new BeforeLogger(nullptr));
}

// Overwrites any earlier statement; after() takes its duration from SQLite's report rather than
// from `start`.
void OrmAttachment::before(const std::string& statement) {
  execution_->statement = statement;
  execution_->start = std::chrono::steady_clock::now();
}

// Any failure while building the breadcrumb is swallowed so the host's statement is unaffected.
// The early returns skip the reset at the end.
void OrmAttachment::after(const std::string& statement, double ms) {
  if (!g_installed.load()) return;
  try {
    auto tracker = breadcrumb_tracker();
    if (!tracker) return;
    const std::string op = sql::operation(statement, sql::Dialect::kOrm);
    Value data{Map{}};
    data.set("db.operation", op);
    data.set("db.statement", sql::recorded_statement(statement));
    if (system_) data.set("db.system", *system_);
    if (!db_name_.empty()) data.set("db.name", db_name_);
    data.set("duration_ms", round_two_decimals(ms));
    std::string message = "Database " + op;
    // For example, 0.3 ms gives a non-positive whole and the plain message "Database SELECT";
    // larger times append " (Nms)".
    if (const long long whole = sql::message_millis(ms); whole > 0)
      message += " (" + std::to_string(whole) + "ms)";
    tracker->add_breadcrumb(message, "db", "info", data);
  } catch (...) {
  }
  // Cleared so that an error raised after a completed statement reports "Unknown query" instead of
  // that statement.
  execution_->statement.reset();
}

// Only exceptions derived from std::exception are recorded. The bare `throw;` rethrows the
// original object, so the host still catches its own type, such as soci_error. The kept statement
// is cut to 200 before recording, and an empty what() is recorded as "Unknown error".
void OrmAttachment::guarded(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    if (g_installed.load()) {
      try {
        if (auto tracker = breadcrumb_tracker()) {
          const std::string statement =
              execution_->statement ? *execution_->statement : "Unknown query";
          tracker->add_breadcrumb(
              "Database error", "db", "error",
              Value::object(
                  {{"db.statement", base::utf8::cut(statement, 200)},
                   {"error", std::string(e.what()).empty() ? "Unknown error" : e.what()}}));
        }
      } catch (...) {
      }
    }
    execution_->statement.reset();
    throw;
  }
}

// Registers a factory under "orm" so that start() builds the integration with capture_params off.
void provide_orm() {
  provide_client_integration("orm", [] { return std::make_shared<OrmIntegration>(false); });
}

}  // namespace quillmetry::integrations
