/*
 * Functions that throw from distinct places for exception-tracing tests, marked noinline so each
 * keeps its own stack frame.
 */
#include "tests/support/traced_app.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace corvane_test {

__attribute__((noinline)) void process_payment() { throw std::invalid_argument("bad amount"); }

__attribute__((noinline)) int parse_count(const std::string& text) { return std::stoi(text); }

__attribute__((noinline)) int read_port(const std::string& json_text) {
  // at() throws nlohmann's out_of_range when "port" is missing.
  return nlohmann::json::parse(json_text).at("port").get<int>();
}

__attribute__((noinline)) void fail_sync(const std::string& message) {
  throw std::runtime_error(message);
}

}  // namespace corvane_test
