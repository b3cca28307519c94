/*
 * Checks the backend-to-system table, then runs a real in-memory SQLite session through a started
 * client. The client is started against a fake HTTP service with an empty config file. A create,
 * an insert and a select each should yield an info breadcrumb, and a failing select wrapped in
 * guarded() should yield an error breadcrumb. Breadcrumbs are compared after removing the parts
 * that vary between runs: timestamp, duration and the millisecond suffix.
 */
#include "quillmetry/integrations/orm.h"

#include <gtest/gtest.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "quillmetry/quillmetry.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/scoped_env.h"

namespace quillmetry::integrations {
namespace {

using Json = base::json::Value;

TEST(OrmRules, DatabaseSystemsOfBackends) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"sqlite3", "sqlite"},  {"postgresql", "postgresql"}, {"mysql", "mysql"},
      {"mariadb", "mariadb"}, {"oracle", "oracle"},         {"odbc", "mssql"},
      {"mssql", "mssql"},     {"firebird", std::nullopt}};
  // Streaming the backend name identifies which case failed.
  for (const auto& [backend, system] : cases) EXPECT_EQ(orm_db_system(backend), system) << backend;
}

TEST(OrmIntegrationTest, StatementsAndAFailureOfARealSqliteSession) {
  corvane_test::ScopedEnv no_disable{"QUILLMETRY_DISABLE_AUTO", std::nullopt};
  const auto config =
      std::filesystem::temp_directory_path() / ("qm-orm-" + std::to_string(::getpid()) + ".yaml");
  std::ofstream(config) << "";
  corvane_test::FakeHttpService service;
  service.answer("/auth/session", {200, R"({"session_token":"tok"})", {}, 0});
  service.answer("/ingest", {200, "{}", {}, 0});
  // Must come before start() so that start installs the integration, which the assertion below
  // confirms.
  provide_orm();
  StartOptions o;
  o.api_key = "qmk_live_0123456789abcdefghijklmnopqrstuvwxyzABCDE";
  o.server_url = service.origin();
  o.config_file = config;
  start(o);
  ASSERT_TRUE(first_live_integration<OrmIntegration>());

  soci::session session(soci::sqlite3, "db=:memory:");
  // Declared after the session so it is destroyed first, while its destructor can still reset the
  // session's logger.
  OrmAttachment attachment(session, "shop");
  session << "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)";
  const std::string name = "lamp";
  // The recorded statement keeps the placeholder `:name`; the bound value "lamp" appears in no
  // breadcrumb.
  session << "INSERT INTO items (id, name) VALUES (1, :name)", soci::use(name);
  std::string found;
  session << "SELECT name FROM items WHERE id = 1", soci::into(found);
  EXPECT_EQ(found, "lamp");
  std::string error;
  try {
    // The missing table fails before any profile event, so the error breadcrumb names the
    // statement the logger kept.
    attachment.guarded([&] { session << "SELECT * FROM missing_table"; });
  } catch (const soci::soci_error& e) {
    error = e.what();
  }
  EXPECT_FALSE(error.empty());

  std::vector<Json> crumbs;
  for (const auto& b : breadcrumb_tracker()->get_breadcrumbs()) {
    Json j = b.to_json();
    if (j["category"] != "db") continue;
    j.erase("timestamp");
    // Only success breadcrumbs carry duration_ms; it is checked for sign and then removed because
    // its value varies.
    if (j["data"].contains("duration_ms")) {
      EXPECT_GE(j["data"]["duration_ms"].get<double>(), 0.0);
      j["data"].erase("duration_ms");
    }
    // Removes the " (Nms)" suffix, which appears only when the rounded time is positive.
    j["message"] =
        std::regex_replace(j["message"].get<std::string>(), std::regex(R"( \(\d+ms\))"), "");
    crumbs.push_back(j);
  }
  stop(1.0);
  std::filesystem::remove(config);
  auto done = [](const std::string& op, const std::string& statement) {
    return Json{{"message", "Database " + op},
                {"category", "db"},
                {"level", "info"},
                {"data",
                 {{"db.operation", op},
                  {"db.statement", statement},
                  {"db.system", "sqlite"},
                  {"db.name", "shop"}}}};
  };
  // The error breadcrumb carries only the statement and the error, with no db.operation, db.system
  // or db.name.
  const std::vector<Json> expected = {
      done("CREATE", "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)"),
      done("INSERT", "INSERT INTO items (id, name) VALUES (1, :name)"),
      done("SELECT", "SELECT name FROM items WHERE id = 1"),
      {{"message", "Database error"},
       {"category", "db"},
       {"level", "error"},
       {"data", {{"db.statement", "SELECT * FROM missing_table"}, {"error", error}}}},
  };
  EXPECT_EQ(crumbs, expected);
}

}  // namespace
}  // namespace quillmetry::integrations
