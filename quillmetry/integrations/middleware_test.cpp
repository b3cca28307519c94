/*
 * Tests the middleware wrappers: results and errors pass through unchanged, a failure is stored
 * with the wrapped type's name and described arguments, and wrap_middleware picks the plain or
 * task form. The task tests run pplx on one scheduler thread so that a continuation reads the
 * thread-local context the wrapper stored there. A serial in each thrown error and a comparison of
 * object addresses show that the caller and the stored context hold the same exception object.
 */
#include "quillmetry/integrations/middleware.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/pplx_one_thread.h"

namespace quillmetry::integrations {
namespace {

// The error a failing middleware throws, numbered so a caller can tell it is the one thrown.
struct Declined : std::runtime_error {
  // serial lets a catcher match the error to the g_thrown count at the moment of the throw.
  explicit Declined(int n) : std::runtime_error("declined"), serial(n) {}
  int serial;
};
// Counts every Declined thrown across all tests; it is never reset.
int g_thrown = 0;

struct Opaque {};

template <class W>
struct is_async_wrapper : std::false_type {};
template <class F>
struct is_async_wrapper<AsyncMiddlewareWrapper<F>> : std::true_type {};

// A non-generic const call operator returning a string, so wrap_middleware gives the plain
// wrapper; "/ok" succeeds and any other path throws.
struct CheckoutMiddleware {
  std::string operator()(const std::string& path, int attempt, bool retry, const Opaque&,
                         const NamedArgs& named) const {
    (void)named;
    if (path == "/ok")
      return "served " + path + " " + std::to_string(attempt) + (retry ? " retry" : "");
    throw Declined(++g_thrown);
  }
};

// Of these five, only user and note should survive: password, Secret and api_token hold a secret
// fragment, and note's 150 characters are cut to 100.
const NamedArgs kNamed{{{"user", "ada"},
                        {"password", "hunter2"},
                        {"Secret", "s"},
                        {"api_token", "t"},
                        {"note", std::string(150, 'n')}}};

// Shared by both failing calls: a 150-character path cut to 100, an int and a bool in text form,
// and Opaque, which has no stream operator, as its demangled type name in angle brackets.
void expect_described(const ExceptionContext& context, const std::string& middleware) {
  EXPECT_EQ(context.middleware, middleware);
  const std::vector<std::string> args = {
      std::string(100, 'p'), "3", "true",
      "<quillmetry::integrations::(anonymous namespace)::Opaque>"};
  EXPECT_EQ(context.args, args);
  const std::vector<std::pair<std::string, std::string>> kwargs = {{"user", "ada"},
                                                                   {"note", std::string(100, 'n')}};
  EXPECT_EQ(context.kwargs, kwargs) << "secret names are left out, long texts cut";
}

TEST(MiddlewareWrapper, PassesResultsAndRemembersAFailureWithItsArguments) {
  clear_context();
  auto wrapped = wrap_middleware(CheckoutMiddleware{});
  static_assert(std::is_same_v<decltype(wrapped), MiddlewareWrapper<CheckoutMiddleware>>);
  // A success stores nothing, so the context cleared at the start stays empty.
  EXPECT_EQ(wrapped(std::string("/ok"), 2, true, Opaque{}, kNamed), "served /ok 2 retry");
  EXPECT_FALSE(get_exception_context().has_value());

  const std::string long_path(150, 'p');
  const Declined* caught = nullptr;
  try {
    wrapped(long_path, 3, true, Opaque{}, kNamed);
    FAIL() << "the error must reach the caller";
  } catch (const Declined& e) {
    EXPECT_EQ(e.serial, g_thrown);
    caught = &e;
  }
  const auto context = get_exception_context();
  ASSERT_TRUE(context.has_value());
  expect_described(*context, "quillmetry::integrations::(anonymous namespace)::CheckoutMiddleware");
  try {
    std::rethrow_exception(context->error);
  } catch (const Declined& e) {
    EXPECT_EQ(&e, caught) << "the stored error is the exception object the caller caught";
  }

  // Another thread has variables of its own.
  std::thread([] { EXPECT_FALSE(get_exception_context().has_value()); }).join();
}

TEST(AsyncMiddlewareWrapper, AFailedTaskIsRememberedOnTheLoopAndReachesTheCallerUnchanged) {
  // One scheduler thread, so the wrapper's continuation and the test's own .then() run on the same
  // thread.
  corvane_test::use_one_scheduler_thread();
  auto wrapped =
      wrap_middleware([](const std::string& path, int attempt, bool retry, const Opaque& opaque,
                         const NamedArgs& named) -> pplx::task<std::string> {
        // Throws before any task exists, to test the throw path apart from the failed-task path.
        if (path == "/now") throw std::invalid_argument("refused at once");
        return pplx::create_task(
            [=] { return CheckoutMiddleware{}(path, attempt, retry, opaque, named); });
      });
  static_assert(is_async_wrapper<decltype(wrapped)>::value,
                "a task-returning middleware gets the async form");
  EXPECT_EQ(wrapped(std::string("/ok"), 1, false, Opaque{}, kNamed).get(), "served /ok 1");

  // The host's own continuation, on the loop's thread, sees what the wrapper stored there.
  const std::string long_path(150, 'p');
  // The failure is read inside a continuation on the loop thread, where the wrapper's own
  // continuation stored it, not on the test thread.
  auto observed =
      wrapped(long_path, 3, true, Opaque{}, kNamed).then([](pplx::task<std::string> done) {
        const Declined* caught = nullptr;
        try {
          done.get();
        } catch (const Declined& e) {
          EXPECT_EQ(e.serial, g_thrown) << "the error the middleware threw";
          caught = &e;
        }
        return std::make_pair(caught, get_exception_context());
      });
  const auto [caught, context] = observed.get();
  ASSERT_NE(caught, nullptr);
  ASSERT_TRUE(context.has_value());
  try {
    std::rethrow_exception(context->error);
  } catch (const Declined& e) {
    EXPECT_EQ(&e, caught) << "the stored error is the exception object the caller caught";
  }
  // A lambda's demangled name is made by the compiler, so only "lambda" in it is checked and
  // expect_described takes the name as read.
  EXPECT_NE(context->middleware.find("lambda"), std::string::npos) << context->middleware;
  expect_described(*context, context->middleware);

  // A throw from the call itself stays a throw, and is remembered on the calling thread.
  clear_context();
  // No task is returned here; the invalid_argument leaves the call itself and is stored on the
  // test thread.
  EXPECT_THROW(wrapped(std::string("/now"), 1, false, Opaque{}, kNamed), std::invalid_argument);
  ASSERT_TRUE(get_exception_context().has_value());
  EXPECT_EQ(get_exception_context()->args.front(), "/now");
}

// A generic lambda has no one result type: each call takes the form of its own result.
TEST(MiddlewareWrapper, AGenericLambdaTakesTheFormOfEachCallsResult) {
  corvane_test::use_one_scheduler_thread();
  clear_context();
  auto wrapped = wrap_middleware([](auto value) {
    if constexpr (std::is_same_v<decltype(value), int>) {
      if (value < 0) throw Declined(++g_thrown);
      return value * 2;
    } else {
      return pplx::create_task([value]() -> std::string {
        if (value == "late") throw Declined(++g_thrown);
        return value + "!";
      });
    }
  });
  // The result type differs per argument: int for an int, a task for a string, so the wrapper
  // picks its form per call.
  static_assert(std::is_same_v<decltype(wrapped(1)), int>);
  static_assert(std::is_same_v<decltype(wrapped(std::string())), pplx::task<std::string>>);

  EXPECT_EQ(wrapped(21), 42);
  // The int path takes the plain form: the throw is stored with "-1" as its only argument.
  EXPECT_THROW(wrapped(-1), Declined);
  ASSERT_TRUE(get_exception_context().has_value());
  EXPECT_EQ(get_exception_context()->args, std::vector<std::string>{"-1"});

  EXPECT_EQ(wrapped(std::string("on time")).get(), "on time!");
  // The string path's failure shows only when the task is observed, in the continuation on the
  // loop thread.
  const auto context = wrapped(std::string("late"))
                           .then([](pplx::task<std::string> done) {
                             EXPECT_THROW(done.get(), Declined) << "the failed task stays failed";
                             return get_exception_context();
                           })
                           .get();
  ASSERT_TRUE(context.has_value()) << "the task's failure is remembered on the loop";
  EXPECT_EQ(context->args, std::vector<std::string>{"late"});
}

TEST(MiddlewareContext, SetGetAndClear) {
  EXPECT_EQ(kRequestContextVariable, "qlmy_request_context");
  EXPECT_EQ(kExceptionContextVariable, "qlmy_exception_context");
  clear_context();
  EXPECT_FALSE(get_request_context().has_value());
  set_request_context(Value::object({{"path", "/orders"}}));
  try {
    // A failing wrapped call fills the exception context but leaves the request context as set;
    // clear_context then empties both.
    wrap_middleware([](int) -> int { throw std::runtime_error("x"); })(1);
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(get_request_context().has_value());
  EXPECT_EQ(*get_request_context(), Value::object({{"path", "/orders"}}));
  EXPECT_TRUE(get_exception_context().has_value());
  clear_context();
  EXPECT_FALSE(get_request_context().has_value());
  EXPECT_FALSE(get_exception_context().has_value());
}

}  // namespace
}  // namespace quillmetry::integrations
