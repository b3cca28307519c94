// bench_sqlite.h
//
// Raw SQLite for the benchmarks that build stores by hand: check() throws std::runtime_error with
// the statement and SQLite's message for a result other than OK, DONE or ROW; exec() runs SQL
// text through it.
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace corvane_bench {

inline void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

inline void exec(sqlite3* db, const char* sql) {
  check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

}  // namespace corvane_bench
