// sql_rules.h
//
// The rules the database integrations share: operation names of statements, the recorded
// statement text, parameter redaction, millisecond rounding. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmetry/value.h"

namespace quillmetry::sql {

enum class Dialect { kOrm, kPostgres };

// The operation of a statement: the text after the 200-character cut, lower-cased and trimmed,
// by its prefix: SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, ALTER; for the PostgreSQL driver
// also begin -> "TRANSACTION", commit -> "COMMIT", rollback -> "ROLLBACK"; else "query".
std::string operation(std::string_view statement, Dialect dialect);

// The statement as recorded: cut to 200 characters plus "..." when longer.
std::string recorded_statement(std::string_view statement);

// Positional parameters as recorded: the first 10, each its text cut to 100 characters (an
// empty text is null; a real 0 stays "0").
Value recorded_params(const std::vector<std::optional<std::string>>& params);

// The whole milliseconds of a message, rounded half to even; none (-1) when zero or unknown.
long long message_millis(double ms);

}  // namespace quillmetry::sql
