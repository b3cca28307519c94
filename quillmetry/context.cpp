/*
 * Keeps three key-value layers: a process-wide map under a mutex, a per-thread map, and a
 * per-thread scope map. get_current copies them in that order, so a later layer overwrites an
 * earlier one's key. ContextScope swaps its map in and restores the saved one on destruction, so
 * scopes on a thread must end in reverse order of creation. The header helpers read the current
 * context to fill the trace and user headers, or build a map from them.
 */
#include "quillmetry/context.h"

#include <openssl/rand.h>

#include <cstdio>
#include <mutex>
#include <random>

#include "quillmetry/encoding.h"

namespace quillmetry {
namespace {

struct Global {
  std::mutex mu;
  Value values{Map{}};  // guarded by mu
};

// Never destroyed: threads that end while the process exits may still read it.
Global& global() {
  static Global* g = new Global();
  return *g;
}

thread_local Value thread_values{Map{}};
thread_local Value scope_values{Map{}};

// A non-map source is ignored and only string keys are copied, replacing existing ones: target
// {a:1} merged with {a:2, 5:x} gives {a:2}.
void merge_into(Value& target, const Value& source) {
  if (!source.is<Map>()) return;
  for (const auto& [key, value] : source.as<Map>().entries) {
    if (key.is<std::string>()) target.set(key.as<std::string>(), value);
  }
}

bool has(const Value& map, std::string_view key) {
  return map.is<Map>() && map.find(key) != nullptr;
}

// A string comes back as its raw text, with no quotes; any other value takes write_compact's form.
std::string text_of(const Value& value) {
  if (value.is<std::string>()) return value.as<std::string>();
  return write_compact(value);
}

}  // namespace

void Context::set_global(std::string key, Value value) {
  std::lock_guard<std::mutex> lock(global().mu);
  global().values.set(std::move(key), std::move(value));
}

void Context::update_global(const Value& mapping) {
  std::lock_guard<std::mutex> lock(global().mu);
  merge_into(global().values, mapping);
}

void Context::clear_global() {
  std::lock_guard<std::mutex> lock(global().mu);
  global().values = Value(Map{});
}

void Context::set_thread(std::string key, Value value) {
  thread_values.set(std::move(key), std::move(value));
}

void Context::clear_thread() { thread_values = Value(Map{}); }

Value Context::get_current() {
  Value current;
  {
    std::lock_guard<std::mutex> lock(global().mu);
    // Copying under the lock lets the thread and scope merges run without holding the mutex.
    current = global().values;
  }
  merge_into(current, thread_values);
  merge_into(current, scope_values);
  return current;
}

void Context::add_to_event(Value& event) {
  Value current = get_current();
  // An empty context adds no `context` key at all.
  if (current.is<Map>() && !current.as<Map>().entries.empty())
    event.set("context", std::move(current));
}

ContextScope::ContextScope(Value values) : previous_(std::move(scope_values)) {
  // A non-map argument becomes an empty map, which then gets a request_id.
  if (!values.is<Map>()) values = Value(Map{});
  if (!has(values, "request_id") && !has(values, "trace_id"))
    values.set("request_id", generate_trace_id());
  scope_values = std::move(values);
}

ContextScope::~ContextScope() { scope_values = std::move(previous_); }

std::string generate_trace_id() {
  unsigned char b[16];
  // When RAND_bytes fails, random_device fills the bytes instead.
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device device;
    for (auto& byte : b) byte = static_cast<unsigned char>(device());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // 32 hex digits plus 4 dashes make 36 characters, plus the terminator.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

std::string get_or_create_trace_id() {
  const Value current = Context::get_current();
  // trace_id is checked before request_id, and a null value counts as absent.
  for (const char* key : {"trace_id", "request_id"}) {
    const Value* id = current.find(key);
    if (id != nullptr && !id->is_null()) return text_of(*id);
  }
  return generate_trace_id();
}

Value extract_from_headers(const base::http::Headers& headers) {
  Value out{Map{}};
  for (const auto& [name, value] : headers) {
    // Names are compared exactly, and among duplicate headers the first one wins.
    if (name == TRACE_ID_HEADER && out.find("trace_id") == nullptr) out.set("trace_id", value);
    if (name == USER_ID_HEADER && out.find("user_id") == nullptr) out.set("user_id", value);
  }
  return out;
}

namespace {

// Only the first matching header is overwritten; without a match, the header is appended.
void set_exact(base::http::Headers& headers, std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace

void inject_to_headers(base::http::Headers& headers) {
  const Value current = Context::get_current();
  const Value* trace = current.find("trace_id");
  if (trace == nullptr || trace->is_null()) trace = current.find("request_id");
  if (trace != nullptr && !trace->is_null()) set_exact(headers, TRACE_ID_HEADER, text_of(*trace));
  const Value* user = current.find("user_id");
  if (user != nullptr && !user->is_null()) set_exact(headers, USER_ID_HEADER, text_of(*user));
}

}  // namespace quillmetry
