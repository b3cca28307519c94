// traced_app.h
//
// A few functions that fail the way a program's own code does, for the tests of the telemetry
// client's tracing of caught exceptions. They live here, outside the client's folder, because
// the tracing leaves the client's own code (any path under a "quillmetry" folder) alone.
#pragma once

#include <string>

namespace corvane_test {

// Throws std::invalid_argument("bad amount").
void process_payment();
// std::stoi(text): a throw of the C++ runtime on behalf of this function.
int parse_count(const std::string& text);
// The "port" of a JSON object that has none: the JSON library throws from its own header.
int read_port(const std::string& json_text);
// Throws std::runtime_error(message).
void fail_sync(const std::string& message);

}  // namespace corvane_test
