/*
 * Holds the process-wide spawn function behind spawn() and set_spawn_function, plus the hooks that
 * AsyncInstrumentation swaps in. setup_hooks installs a spawn function that gives each task an id
 * and pushes a created event through track. It then runs the task inside a wrapper coroutine that
 * reports the end through done, rethrows any failure, and hands the wrapped task to the function
 * it replaced. cleanup_hooks puts the replaced function back. The spawn function and the HTTP
 * client patch are heap statics, each read under its own mutex and called after that mutex is
 * released.
 */
#include "quillmetry/integrations/async_instrumentation.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/error.hpp>
#include <atomic>
#include <system_error>

#include "base/time.h"
#include "quillmetry/bounds.h"
#include "quillmetry/context.h"
#include "quillmetry/exception_report.h"
#include "quillmetry/quillmetry.h"

namespace quillmetry::async {
namespace {

// Shared by every instrumentation instance and never reset, so ids start at 1 and keep rising
// across cleanup and re-hooking.
std::atomic<std::uint64_t> g_next_id{1};

// The default spawn function ignores the name and origin and only forwards the task and slot to
// co_spawn.
void plain_spawn(asio::io_context& context, asio::awaitable<void> task, std::string,
                 asio::cancellation_slot slot, TaskOrigin) {
  // A task's failure ends only the task, as with co_spawn's detached completion.
  asio::co_spawn(context, std::move(task),
                 asio::bind_cancellation_slot(slot, [](std::exception_ptr) {}));
}

std::mutex g_spawn_mu;
SpawnFunction& spawn_function() {
  // The pointer is never deleted, so the function stays usable by spawns made during static
  // destruction.
  static SpawnFunction* f = new SpawnFunction(plain_spawn);
  return *f;
}

// Every event starts with its name and a wall-clock `ts` in seconds, and callers add the rest.
Value event_base(std::string_view name) {
  Value e{Map{}};
  e.set("event", std::string(name));
  e.set("ts", base::to_seconds(base::system_clock().now_utc()));
  return e;
}

std::mutex g_patch_mu;
std::function<void()>& http_client_patch() {
  static auto* f = new std::function<void()>();
  return *f;
}

}  // namespace

void set_http_client_patch(std::function<void()> patch) {
  std::lock_guard<std::mutex> lock(g_patch_mu);
  http_client_patch() = std::move(patch);
}

// The patch is copied under the lock and called after it is released, so a patch may itself call
// set_http_client_patch without deadlocking on the non-recursive mutex.
void AsyncInstrumentation::patch_async_http_client() {
  std::function<void()> patch;
  {
    std::lock_guard<std::mutex> lock(g_patch_mu);
    patch = http_client_patch();
  }
  if (patch) patch();
}

void spawn(asio::io_context& context, asio::awaitable<void> task, std::string name,
           asio::cancellation_slot slot, std::source_location where) {
  // The function is copied under the lock and called outside it, so a spawn function may spawn or
  // replace the function without deadlocking.
  SpawnFunction f;
  {
    std::lock_guard<std::mutex> lock(g_spawn_mu);
    f = spawn_function();
  }
  // The defaulted source_location records the caller, so a spawn from the test file reports that
  // file and line.
  f(context, std::move(task), std::move(name), slot,
    TaskOrigin{where.function_name(), where.file_name(), static_cast<int>(where.line())});
}

SpawnFunction set_spawn_function(SpawnFunction function) {
  std::lock_guard<std::mutex> lock(g_spawn_mu);
  // An empty function falls back to plain_spawn, so the current function is never empty and the
  // value returned is always callable.
  return std::exchange(spawn_function(),
                       function ? std::move(function) : SpawnFunction(plain_spawn));
}

// An exception_ptr can only be inspected by rethrowing it. Only a std::system_error whose code
// equals operation_aborted counts, and a null pointer or any other type gives false.
bool is_cancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// The summary starts from the `exception` entry of the thread-exception event, then sets `msg`.
// For example, runtime_error("task broke") gives msg "task broke". A non-std exception gets its
// type name, or "" when `type` is not a string.
Value exception_summary(const std::exception_ptr& error) {
  const Value event = build_thread_exception_event(error, "");
  const Value* exception = event.find("exception");
  Value out = exception != nullptr ? *exception : Value(Map{});
  // Its text: what() of a std::exception, else the type's name.
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    if (const Value* t = out.find("type"); t != nullptr && t->is<std::string>())
      text = t->as<std::string>();
  }
  out.set("msg", text);
  return out;
}

// Only `type` and `msg` are kept and the traceback is dropped. A key the summary lacks is left
// out.
Value exception_brief(const std::exception_ptr& error) {
  Value summary = exception_summary(error);
  Value out{Map{}};
  if (const Value* t = summary.find("type")) out.set("type", *t);
  if (const Value* m = summary.find("msg")) out.set("msg", *m);
  return out;
}

Value current_context() { return Context::get_current(); }

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

// A non-string or missing "event" gives an empty name. Every other string key is copied over the
// base, so a caller's own `ts` replaces the generated one. Any throw, such as a non-map event,
// drops the event silently.
void push_to_client(Value event) {
  try {
    auto queue = base_queue();
    if (!queue) return;
    Value e = event_base(event.find("event") != nullptr && event.find("event")->is<std::string>()
                             ? event.find("event")->as<std::string>()
                             : std::string());
    for (auto& [k, v] : event.as<Map>().entries) {
      if (k.is<std::string>() && k.as<std::string>() != "event") e.set(k.as<std::string>(), v);
    }
    queue->push(e);
  } catch (...) {
  }
}

AsyncInstrumentation::AsyncInstrumentation(std::shared_ptr<EventQueue> queue, Value settings)
    : queue_(std::move(queue)), settings_(std::move(settings)) {}

// patched_ makes a second call a no-op, so each task is wrapped once. The weak self lets the
// installed function outlive this object and fall back to plain_spawn.
void AsyncInstrumentation::setup_hooks() {
  std::lock_guard<std::mutex> lock(mu_);
  if (patched_) return;
  try {
    std::weak_ptr<AsyncInstrumentation> self = weak_from_this();
    SpawnFunction hooked = [self](asio::io_context& context, asio::awaitable<void> task,
                                  std::string name, asio::cancellation_slot slot,
                                  TaskOrigin origin) {
      auto me = self.lock();
      if (!me) {
        plain_spawn(context, std::move(task), std::move(name), slot, std::move(origin));
        return;
      }
      // saved_ is copied and mu_ released before track and the next spawn function run.
      SpawnFunction saved;
      {
        std::lock_guard<std::mutex> l(me->mu_);
        saved = me->saved_;
      }
      const std::uint64_t id = g_next_id.fetch_add(1);
      // An unnamed task gets its id, e.g. id 4 → "Task-4".
      const std::string task_name = name.empty() ? "Task-" + std::to_string(id) : name;
      // The done event reports this creation-time context, not the context at completion.
      const Value context_at_creation = current_context();
      me->track(id, task_name, origin, context_at_creation);
      // The task runs inside a wrapper coroutine that sees how it ended.
      auto wrapped = [](std::weak_ptr<AsyncInstrumentation> owner, asio::awaitable<void> inner,
                        std::uint64_t task_id, std::string n, Value ctx) -> asio::awaitable<void> {
        std::exception_ptr error;
        try {
          co_await std::move(inner);
        } catch (...) {
          error = std::current_exception();
        }
        // If the instrumentation is gone, no done event is pushed.
        if (auto o = owner.lock()) o->done(task_id, n, ctx, error);
        // The rethrow lets the spawn function's completion handler still see the failure.
        if (error) std::rethrow_exception(error);
      };
      // Passing the wrapped task to the previous function lets hooks chain.
      saved(context, wrapped(self, std::move(task), id, task_name, context_at_creation), task_name,
            slot, std::move(origin));
    };
    // The replaced function is kept both for chaining and for cleanup_hooks.
    saved_ = set_spawn_function(std::move(hooked));
    patched_ = true;
  } catch (...) {
    // Left unhooked.
  }
}

// Tasks spawned after this are not tracked. Tasks already running still report done through their
// wrapper's weak owner.
void AsyncInstrumentation::cleanup_hooks() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!patched_) return;
  set_spawn_function(saved_);
  patched_ = false;
}

// active_tasks counts ids tracked but not yet done.
Value AsyncInstrumentation::get_stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Value::object(
      {{"active_tasks", static_cast<long long>(live_.size())}, {"patched", patched_}});
}

// The id is inserted under the lock, and the event is built and pushed outside it. An empty
// function or file, or a line ≤ 0, becomes null.
void AsyncInstrumentation::track(std::uint64_t id, const std::string& name,
                                 const TaskOrigin& origin, const Value& context) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    live_.insert(id);
  }
  Value e = event_base("async_task_created");
  e.set("task_id", static_cast<long long>(id));
  e.set("task_name", name);
  e.set("context", context);
  e.set("coroutine",
        Value::object({{"name", origin.function.empty() ? Value() : Value(origin.function)},
                       {"file", origin.file.empty() ? Value() : Value(origin.file)},
                       {"line", origin.line > 0 ? Value(origin.line) : Value()}}));
  queue_->push(e);
}

// A cancelled task gets cancelled=true and no exception. Any other failure gets the full summary.
void AsyncInstrumentation::done(std::uint64_t id, const std::string& name, const Value& context,
                                const std::exception_ptr& error) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    live_.erase(id);
  }
  Value e = event_base("async_task_done");
  e.set("task_id", static_cast<long long>(id));
  e.set("task_name", name);
  e.set("context", context);
  const bool cancelled = is_cancellation(error);
  e.set("cancelled", cancelled);
  if (error && !cancelled) e.set("exception", exception_summary(error));
  queue_->push(e);
}

}  // namespace quillmetry::async
