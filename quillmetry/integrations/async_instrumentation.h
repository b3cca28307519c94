// async_instrumentation.h
//
// AsyncInstrumentation: follows code that runs as C++20 coroutines on standalone Asio
// io_contexts. Tasks are started through the process-wide spawn() below (a co_spawn with a
// name); setup_hooks replaces that spawn function by one that tracks each task it starts:
//   "async_task_created"  task_id, task_name, context, coroutine {name, file, line}
//   "async_task_done"     task_id, task_name, context (taken at creation), cancelled, and for a
//                         failure exception {type, msg, traceback (the last 5 lines)}
// A task counts as cancelled when it ended by asio's operation_aborted (its cancellation slot
// was emitted while it waited); it then carries no exception.
// async_track and track_async_context time coroutine functions and scoped asynchronous
// resources and push to the facade's base queue (nothing while the client is not started).
// patch_async_http_client turns on the asynchronous HTTP client's wrapper when the async web
// adapter (cpprestsdk) is linked and has provided it; without it, it does nothing.
// Thread safety: events are made on the thread that runs the io_context; the live-task set is
// locked; setup_hooks and cleanup_hooks from any one thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <source_location>
#include <string>
#include <utility>

#include "quillmetry/event_queue.h"
#include "quillmetry/integrations/async_events.h"
#include "quillmetry/value.h"

namespace quillmetry::async {

// Where a task's code was started from.
struct TaskOrigin {
  std::string function;
  std::string file;
  int line = 0;
};

// The task-creation function: starts `task` on `context`, named `name`, cancellable through
// `slot` (an unconnected slot: not cancellable). `done` gets the task's end.
using SpawnFunction =
    std::function<void(asio::io_context& context, asio::awaitable<void> task, std::string name,
                       asio::cancellation_slot slot, TaskOrigin origin)>;

// Starts a task through the current spawn function.
void spawn(asio::io_context& context, asio::awaitable<void> task, std::string name = "",
           asio::cancellation_slot slot = {},
           std::source_location where = std::source_location::current());
// Replaces the spawn function; returns the one before.
SpawnFunction set_spawn_function(SpawnFunction function);

// The event's `exception` of a failure: type, msg, traceback (its last 5 lines).
Value exception_summary(const std::exception_ptr& error);
// True when `error` is asio's operation_aborted (a cancelled wait).
bool is_cancellation(const std::exception_ptr& error);

class AsyncInstrumentation final : public std::enable_shared_from_this<AsyncInstrumentation> {
 public:
  AsyncInstrumentation(std::shared_ptr<EventQueue> queue, Value settings = Value());

  // Replaces the spawn function by one that tracks every task; does nothing when hooked.
  void setup_hooks();
  // Puts the saved spawn function back.
  void cleanup_hooks();
  // active_tasks, patched.
  Value get_stats() const;

  // Turns on the wrapping of the asynchronous HTTP client when its adapter was provided
  // (provide_async_http_client of the async web adapter); else does nothing.
  void patch_async_http_client();

 private:
  void track(std::uint64_t id, const std::string& name, const TaskOrigin& origin,
             const Value& context);
  void done(std::uint64_t id, const std::string& name, const Value& context,
            const std::exception_ptr& error);

  std::shared_ptr<EventQueue> queue_;
  Value settings_;
  mutable std::mutex mu_;
  std::set<std::uint64_t> live_;  // guarded by mu_
  SpawnFunction saved_;           // guarded by mu_
  bool patched_ = false;          // guarded by mu_
};

// --- the decorator and the scope tracker (push to the facade's base queue) ---

// async_track: wraps a coroutine function `f` (returning asio::awaitable<T>) under the name
// `func` of module `module`.
template <typename F>
auto async_track(std::string func, std::string module, F f) {
  return [func = std::move(func), module = std::move(module),
          f = std::move(f)](auto&&... args) -> decltype(f(std::forward<decltype(args)>(args)...)) {
    const auto start = std::chrono::steady_clock::now();
    push_to_client(Value::object({{"event", "async_function_start"},
                                  {"func", func},
                                  {"module", module},
                                  {"context", current_context()}}));
    try {
      if constexpr (std::is_void_v<typename decltype(f(
                        std::forward<decltype(args)>(args)...))::value_type>) {
        co_await f(std::forward<decltype(args)>(args)...);
        push_to_client(Value::object({{"event", "async_function_complete"},
                                      {"func", func},
                                      {"duration_ms", elapsed_ms(start)},
                                      {"context", current_context()}}));
      } else {
        auto result = co_await f(std::forward<decltype(args)>(args)...);
        push_to_client(Value::object({{"event", "async_function_complete"},
                                      {"func", func},
                                      {"duration_ms", elapsed_ms(start)},
                                      {"context", current_context()}}));
        co_return result;
      }
    } catch (...) {
      push_to_client(Value::object({{"event", "async_function_error"},
                                    {"func", func},
                                    {"duration_ms", elapsed_ms(start)},
                                    {"exception", exception_brief(std::current_exception())},
                                    {"context", current_context()}}));
      throw;
    }
  };
}

// An asynchronous scoped resource: `R` has asio::awaitable<T> enter() and
// asio::awaitable<bool> exit(std::exception_ptr) (true: the error is suppressed).
template <typename R>
class AsyncContextManager {
 public:
  AsyncContextManager(R& resource, std::string name)
      : resource_(resource), name_(std::move(name)) {}

  auto enter() -> decltype(std::declval<R&>().enter()) {
    start_ = std::chrono::steady_clock::now();
    entered_ = true;
    push_to_client(Value::object(
        {{"event", "async_context_enter"}, {"name", name_}, {"context", current_context()}}));
    co_return co_await resource_.enter();
  }

  asio::awaitable<bool> exit(std::exception_ptr error) {
    Value event = Value::object({{"event", "async_context_exit"},
                                 {"name", name_},
                                 {"duration_ms", entered_ ? elapsed_ms(start_) : 0.0},
                                 {"context", current_context()}});
    if (error) event.set("exception", exception_brief(error));
    push_to_client(std::move(event));
    co_return co_await resource_.exit(error);
  }

 private:
  R& resource_;
  std::string name_;
  std::chrono::steady_clock::time_point start_{};
  bool entered_ = false;
};

template <typename R>
AsyncContextManager<R> track_async_context(R& resource, std::string name) {
  return AsyncContextManager<R>(resource, std::move(name));
}

}  // namespace quillmetry::async
