/*
 * Pure helpers the database integrations share for naming statements and trimming what they record
 * about them.
 */
#include "quillmetry/integrations/sql_rules.h"

#include <array>
#include <cfenv>
#include <cmath>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"

namespace quillmetry::sql {

std::string operation(std::string_view statement, Dialect dialect) {
  // Only the first word matters, and every prefix is ASCII: lower-case just its first bytes.
  std::string text(base::text::strip(base::utf8::cut(statement, 200)).substr(0, 8));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kCommon = {
      {{"select", "SELECT"},
       {"insert", "INSERT"},
       {"update", "UPDATE"},
       {"delete", "DELETE"},
       {"create", "CREATE"},
       {"drop", "DROP"},
       {"alter", "ALTER"}}};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPostgres = {
      {{"begin", "TRANSACTION"}, {"commit", "COMMIT"}, {"rollback", "ROLLBACK"}}};
  for (const auto& [prefix, name] : kCommon) {
    // rfind at position 0 is a starts-with test, so "selection" also maps to SELECT.
    if (text.rfind(prefix, 0) == 0) return std::string(name);
  }
  // begin, commit and rollback are named only for PostgreSQL; the ORM dialect gives "query" for
  // them.
  if (dialect == Dialect::kPostgres) {
    for (const auto& [prefix, name] : kPostgres) {
      if (text.rfind(prefix, 0) == 0) return std::string(name);
    }
  }
  return "query";
}

std::string recorded_statement(std::string_view statement) {
  const std::string text = base::utf8::repair(statement);
  return base::utf8::length(text) > 200 ? base::utf8::cut(text, 200) + "..." : text;
}

Value recorded_params(const std::vector<std::optional<std::string>>& params) {
  // No parameters gives a null Value rather than an empty list. Parameters past the 10th are
  // dropped, and a missing or empty text records null.
  if (params.empty()) return Value();
  List out;
  for (std::size_t i = 0; i < params.size() && i < 10; ++i) {
    if (!params[i] || params[i]->empty()) {
      out.items.emplace_back(nullptr);
    } else {
      out.items.emplace_back(base::utf8::cut(base::utf8::repair(*params[i]), 100));
    }
  }
  return Value(std::move(out));
}

long long message_millis(double ms) {
  // Same rounding as the Redis rules: 2.5 gives 2, 3.5 gives 4, and anything rounding to 0 gives
  // -1.
  if (!(ms > 0)) return -1;
  std::fesetround(FE_TONEAREST);
  const long long whole = static_cast<long long>(std::nearbyint(ms));
  return whole == 0 ? -1 : whole;
}

}  // namespace quillmetry::sql
