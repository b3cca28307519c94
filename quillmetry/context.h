// context.h
//
// The client's key-value context, which custom events (and traced exception events) carry under
// `context`: a process-wide global mapping, a per-thread mapping, and a scope mapping set by a
// ContextScope for as long as it lives on its thread. The current context is a copy of the
// global mapping, then the thread's entries, then the scope's (later ones win). A scope replaces
// the enclosing scope's mapping for its duration (the outer values are hidden inside) and puts
// it back when it ends, also by an exception. A scope naming neither `request_id` nor
// `trace_id` gets a fresh `request_id` (a random version-4 UUID).
//
// Trace ids travel in the headers "X-Quillmetry-Trace-ID" and "X-Quillmetry-User-ID" (exact,
// case-sensitive names).
// Thread safety: the global mapping has its own mutex; the thread and scope mappings belong to
// their thread. Failure: nothing throws beyond std::bad_alloc.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/http.h"
#include "quillmetry/value.h"

namespace quillmetry {

inline constexpr std::string_view TRACE_ID_HEADER = "X-Quillmetry-Trace-ID";
inline constexpr std::string_view USER_ID_HEADER = "X-Quillmetry-User-ID";

class Context final {
 public:
  static void set_global(std::string key, Value value);
  static void update_global(const Value& mapping);
  static void clear_global();
  // Sets a key of the calling thread's own mapping.
  static void set_thread(std::string key, Value value);
  static void clear_thread();
  // global, then thread, then scope.
  static Value get_current();
  // Sets the event's `context` to the current context when it is not empty.
  static void add_to_event(Value& event);
};

// A scope: its values are the scope mapping of this thread while it lives.
class ContextScope final {
 public:
  explicit ContextScope(Value values = Value(Map{}));
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  Value previous_;
};

// The module operations.
inline void set_context(const Value& mapping) { Context::update_global(mapping); }
inline void clear_context() { Context::clear_global(); }
inline void add_context(std::string key, Value value) {
  Context::set_global(std::move(key), std::move(value));
}
inline void inject_context(Value& event) { Context::add_to_event(event); }

// Runs `fn` inside a new scope of `values`, so each call gets its own request_id.
template <typename F>
auto with_context(Value values, F&& fn) {
  ContextScope scope(std::move(values));
  return fn();
}

// A random version-4 UUID in its 36-character text form.
std::string generate_trace_id();
// The current trace_id, else the current request_id, else a new id (not stored).
std::string get_or_create_trace_id();
// `trace_id` and `user_id` from the two headers, each only when present.
Value extract_from_headers(const base::http::Headers& headers);
// Sets the trace header from trace_id (else request_id) and the user header from user_id, when
// the current context has them.
void inject_to_headers(base::http::Headers& headers);

}  // namespace quillmetry
