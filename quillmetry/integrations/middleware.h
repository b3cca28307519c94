// middleware.h
//
// The middleware utilities: two execution-context variables and wrappers that remember what a
// failing middleware was called with.
//
//   "qlmy_request_context"    a request's context (a Value) a host sets for later reports
//   "qlmy_exception_context"  what the last failing wrapped middleware was called with
//
// Both start empty. They are per thread, not per task: C++ has no task-local storage, pplx
// runs a task's continuations on its scheduler's threads, and the async web adapter keeps its
// failed-request slot per thread for the same reason. The asynchronous wrapper stores the
// failure on the thread whose continuation sees it; under a one-thread scheduler (an event
// loop, as a service runs it) that is the thread the host's own continuation runs on, so the
// host sees it there. Under a pool of threads a host reads it only in a continuation that runs
// on that same thread.
//
// MiddlewareWrapper calls the middleware with the same arguments (passed on as lvalues, so they
// are still there to describe after a failure) and returns its result. When it throws, the
// wrapper stores an ExceptionContext and rethrows the same exception object:
//   error       the exception
//   middleware  the demangled type name of the wrapped callable
//   args        the text form of each positional argument, cut to 100 characters
//   kwargs      each named argument's text form, cut to 100 characters, leaving out every name
//               that holds "password", "secret" or "token" (in any case)
// C++ has no named arguments: a middleware that takes them takes a NamedArgs (an ordered list
// of name/text pairs) among its parameters, and the wrapper reads its entries as the named
// arguments; every other argument is positional. A text form is the text itself for strings,
// "true"/"false" for booleans, the streamed form for anything that can be written to a
// std::ostream, else "<" + its demangled type name + ">".
// AsyncMiddlewareWrapper does the same around a middleware that returns a pplx::task: a throw
// from the call and a failure of the task are both stored (the task's on the thread of the
// continuation that observes it) and reach the caller unchanged, a throw as a throw, a failed
// task as a failed task with the same exception. wrap_middleware picks the asynchronous form
// for a callable with one call signature that returns a task. A callable without one (a generic
// lambda, a class with several operator() overloads) gets MiddlewareWrapper, which picks the
// form at each call from the call's result with the given arguments: a task, the asynchronous
// form's handling; anything else, the plain one.
// Thread safety: the wrappers are as thread-safe as the middleware they wrap; the variables are
// the calling thread's own. Failure: only the middleware's own errors leave a wrapper.
#pragma once

#include <pplx/pplxtasks.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "quillmetry/value.h"

namespace quillmetry::integrations {

inline constexpr std::string_view kRequestContextVariable = "qlmy_request_context";
inline constexpr std::string_view kExceptionContextVariable = "qlmy_exception_context";
inline constexpr std::size_t kArgumentTextLength = 100;

// A middleware's named arguments, in order.
struct NamedArgs {
  std::vector<std::pair<std::string, std::string>> items;
};

struct ExceptionContext {
  std::exception_ptr error;
  std::string middleware;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> kwargs;
};

std::optional<Value> get_request_context();
void set_request_context(Value context);
std::optional<ExceptionContext> get_exception_context();
// Empties both variables of the calling thread.
void clear_context();

namespace middleware_detail {

std::string demangled(const std::type_info& type);
// Cut to kArgumentTextLength characters.
std::string cut(std::string_view text);
bool secret_name(std::string_view name);
void store(ExceptionContext context);

template <class T>
std::string text_of(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (requires(std::ostream & out) { out << value; }) {
    std::ostringstream out;
    out << value;
    return out.str();
  } else {
    return "<" + demangled(typeid(U)) + ">";
  }
}

// The arguments' texts, positional and named.
struct Described {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> kwargs;
};

template <class T>
void describe_one(Described& out, const T& value) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, NamedArgs>) {
    for (const auto& [name, text] : value.items) {
      if (!secret_name(name)) out.kwargs.emplace_back(name, cut(text));
    }
  } else {
    out.args.push_back(cut(text_of(value)));
  }
}

template <class... Args>
Described describe(const Args&... args) {
  Described out;
  (describe_one(out, args), ...);
  return out;
}

template <class F>
void store_failure(std::exception_ptr error, Described described) noexcept {
  try {
    store(ExceptionContext{std::move(error), demangled(typeid(F)), std::move(described.args),
                           std::move(described.kwargs)});
  } catch (...) {
    // Remembering the failure must never replace it.
  }
}

template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<pplx::task<T>> : std::true_type {};

// The result type of a callable with one call signature (a function, a function pointer, a
// std::function, a lambda that is not generic).
template <class F, class = void>
struct result_of_callable {};
template <class R, class... A>
struct result_of_callable<R (*)(A...)> {
  using type = R;
};
template <class R, class... A>
struct result_of_callable<R(A...)> {
  using type = R;
};
template <class Op>
struct member_result;
template <class C, class R, class... A>
struct member_result<R (C::*)(A...)> {
  using type = R;
};
template <class C, class R, class... A>
struct member_result<R (C::*)(A...) const> {
  using type = R;
};
template <class C, class R, class... A>
struct member_result<R (C::*)(A...) noexcept> {
  using type = R;
};
template <class C, class R, class... A>
struct member_result<R (C::*)(A...) const noexcept> {
  using type = R;
};
template <class F>
struct result_of_callable<F, std::void_t<decltype(&F::operator())>> {
  using type = typename member_result<decltype(&F::operator())>::type;
};

template <class F>
concept has_one_signature = requires {
  typename result_of_callable<F>::type;
};

// The asynchronous form's call: the middleware's task, continued so that its failure is stored.
template <class F, class... Args>
auto call_async(F& middleware, Args&... args) {
  using Task = std::invoke_result_t<F&, Args&...>;
  // Described now: the arguments may be gone by the time the task fails.
  auto described = describe(args...);
  Task pending;
  try {
    pending = std::invoke(middleware, args...);
  } catch (...) {
    store_failure<F>(std::current_exception(), std::move(described));
    throw;
  }
  return pending.then([described = std::move(described)](Task done) {
    try {
      return done.get();
    } catch (...) {
      store_failure<F>(std::current_exception(), described);
      throw;
    }
  });
}

}  // namespace middleware_detail

template <class F>
class MiddlewareWrapper {
 public:
  explicit MiddlewareWrapper(F middleware) : middleware_(std::move(middleware)) {}

  template <class... Args>
  decltype(auto) operator()(Args&&... args) {
    if constexpr (middleware_detail::is_task<std::invoke_result_t<F&, Args&...>>::value) {
      return middleware_detail::call_async(middleware_, args...);
    } else {
      try {
        return std::invoke(middleware_, args...);
      } catch (...) {
        middleware_detail::store_failure<F>(std::current_exception(),
                                            middleware_detail::describe(args...));
        throw;
      }
    }
  }

 private:
  F middleware_;
};

template <class F>
class AsyncMiddlewareWrapper {
 public:
  explicit AsyncMiddlewareWrapper(F middleware) : middleware_(std::move(middleware)) {}

  template <class... Args>
  auto operator()(Args&&... args) {
    static_assert(middleware_detail::is_task<std::invoke_result_t<F&, Args&...>>::value,
                  "AsyncMiddlewareWrapper wraps a middleware returning a pplx::task");
    return middleware_detail::call_async(middleware_, args...);
  }

 private:
  F middleware_;
};

// The asynchronous wrapper for a callable with one call signature that returns a pplx::task;
// the plain one, which picks the form at each call, otherwise.
template <class F>
auto wrap_middleware(F middleware) {
  using D = std::decay_t<F>;
  if constexpr (middleware_detail::has_one_signature<D>) {
    if constexpr (middleware_detail::is_task<
                      typename middleware_detail::result_of_callable<D>::type>::value) {
      return AsyncMiddlewareWrapper<D>(std::move(middleware));
    } else {
      return MiddlewareWrapper<D>(std::move(middleware));
    }
  } else {
    return MiddlewareWrapper<D>(std::move(middleware));
  }
}

}  // namespace quillmetry::integrations
