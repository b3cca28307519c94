#include "quillmetry/exception_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/regex.h"
#include "base/run_main.h"
#include "base/thread.h"
#include "quillmetry/event_queue.h"
#include "quillmetry/instrumentation.h"
#include "quillmetry/stack_trace.h"

namespace quillmetry {
namespace {

using Json = base::json::Value;

std::string text(const Value& map, const char* key) {
  const Value* v = map.find(key);
  return v != nullptr && v->is<std::string>() ? v->as<std::string>() : "<none>";
}

__attribute__((noinline)) void process_payment() { throw std::invalid_argument("bad amount"); }

class CaptureOn : public ::testing::Test {
 protected:
  CaptureOn() { set_throw_capture(true); }
  ~CaptureOn() override { set_throw_capture(false); }
};

TEST_F(CaptureOn, FramesOfTheThrowAreKeptPerThrownObject) {
  std::exception_ptr error;
  try {
    process_payment();
  } catch (...) {
    error = std::current_exception();
  }
  const auto frames = thrown_stack(error);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].function, "quillmetry::(anonymous namespace)::process_payment");
  EXPECT_NE(frames[0].file.find("exception_report_test.cpp"), std::string::npos) << frames[0].file;
  EXPECT_GT(frames[0].line, 0);
  EXPECT_TRUE(thrown_stack(std::make_exception_ptr(std::runtime_error("never thrown"))).empty());

  // A throw inside the C++ library passes the hook too.
  try {
    (void)std::stoi("x");
  } catch (...) {
    error = std::current_exception();
  }
  EXPECT_FALSE(thrown_stack(error).empty());
}

TEST_F(CaptureOn, ChainOfCauseAndContext) {
  std::exception_ptr error;
  try {
    try {
      throw std::out_of_range("root");
    } catch (...) {
      try {
        throw std::invalid_argument("middle");
      } catch (...) {
        std::throw_with_nested(std::runtime_error("outer"));
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  const auto chain = ExceptionChainProcessor::extract_exception_chain(error);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(text(chain[0], "type"), "runtime_error");
  EXPECT_EQ(text(chain[0], "full_type"), "runtime_error");
  EXPECT_EQ(text(chain[0], "chained_via"), "cause");
  EXPECT_EQ(text(chain[1], "type"), "invalid_argument");
  EXPECT_EQ(text(chain[1], "chained_via"), "context");
  EXPECT_EQ(text(chain[2], "message"), "root");
  EXPECT_EQ(chain[2].find("chained_via"), nullptr);
  EXPECT_EQ(ExceptionChainProcessor::format_chain_for_display(chain),
            "Exception: runtime_error: outer\n\xe2\x86\xb3 Caused by: invalid_argument: middle\n"
            "\xe2\x86\xb3 During handling of: out_of_range: root");
  EXPECT_TRUE(ExceptionChainProcessor::has_exception_type(chain, "out_of_range"));
  EXPECT_FALSE(ExceptionChainProcessor::has_exception_type(chain, "bad_alloc"));

  const Value event = build_exception_event(error, ReportInputs{"MainThread", {}, std::nullopt, nullptr, nullptr});
  const Value& exception = *event.find("exception");
  EXPECT_EQ(text(exception, "type"), "runtime_error");
  EXPECT_EQ(*exception.find("root_cause"), Value::object({{"type", "out_of_range"}, {"message", "root"}}));
  EXPECT_EQ(text(event, "file"), "exception_report_test.cpp");
  EXPECT_EQ(*event.find("context"), Value::object({{"source", "sys_excepthook"}}));
  EXPECT_EQ(event.find("breadcrumbs"), nullptr);
  EXPECT_EQ(event.find("enhanced_context"), nullptr);
}

void nest(int depth) {
  if (depth == 0) throw std::runtime_error("level 0");
  try {
    nest(depth - 1);
  } catch (...) {
    std::throw_with_nested(std::runtime_error("level " + std::to_string(depth)));
  }
}

TEST_F(CaptureOn, LongChainsStopAtEight) {
  std::exception_ptr error;
  try {
    nest(11);
  } catch (...) {
    error = std::current_exception();
  }
  const auto chain = ExceptionChainProcessor::extract_exception_chain(error);
  ASSERT_EQ(chain.size(), 8u);
  EXPECT_EQ(text(chain.back(), "chained_via"), "cause") << "the cut is visible";
}

TEST(ExceptionTypeNames, UnqualifiedQualifiedAndWrapped) {
  EXPECT_EQ(exception_type_names(std::make_exception_ptr(std::runtime_error("x"))).full_type, "runtime_error");
  EXPECT_EQ(exception_type_names(std::make_exception_ptr(base::RegexError("p", "m", 0))).full_type,
            "base.RegexError");
  EXPECT_EQ(exception_type_names(std::make_exception_ptr(base::RegexError("p", "m", 0))).type, "RegexError");
  EXPECT_EQ(exception_type_names(nullptr).type, "Unknown");
  EXPECT_EQ(without_parameters("ns::A<int>::run(int, char const*) const"), "ns::A<int>::run");
  EXPECT_EQ(without_parameters("ns::Call::operator()(int) [clone .cold]"), "ns::Call::operator()");
  EXPECT_EQ(without_parameters("main"), "main");
}

TEST(ReportParts, RepositoryContextAndEnvironmentVariables) {
  EXPECT_EQ(repository_context(nullptr)["auto_fix_enabled"], false);
  EXPECT_EQ(repository_context(Json::array({"git@github.com:corvane/app.git"}))["repo_full_name"], "corvane/app");
  EXPECT_EQ(repository_context(Json::array({"https://github.com/corvane/app/"}))["repo_full_name"], "corvane/app");
  EXPECT_EQ(repository_context(Json::array({"https://example.com/x.git"}))["repo_full_name"], nullptr);

  const Json vars = reported_env_vars(
      {"APP_MODE=fast", "DEBUG_TOKEN=s3cret", "PATH=" + std::string(300, 'p'), "HOME=/h", "UNRELATED=1"});
  EXPECT_EQ(vars, (Json{{"PATH", std::string(200, 'p') + "...(truncated)"}, {"HOME", "/h"}, {"APP_MODE", "fast"}}));
}

TEST(Instrumentation, ThreadFailureIsReportedAndThePreviousHookRunsOnce) {
  std::atomic<int> previous_calls{0};
  base::ThreadExceptionHook before =
      base::set_thread_exception_hook([&](const std::string&, std::exception_ptr) { ++previous_calls; });
  auto base_queue = std::make_shared<EventQueue>();
  auto queue = std::make_shared<EnhancedEventQueue>(base_queue);
  auto instrumentation = std::make_shared<RuntimeInstrumentation>(queue, Json::object());
  instrumentation->setup_hooks();
  base::spawn_thread("worker-7", [] { throw std::runtime_error("worker failed"); }).join();
  instrumentation->cleanup_hooks();
  base::spawn_thread("worker-8", [] { throw std::runtime_error("after removal"); }).join();
  base::set_thread_exception_hook(before);

  EXPECT_EQ(previous_calls.load(), 2);
  const auto events = base_queue->pop_batch(10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(text(events[0], "event"), "thread_exception");
  EXPECT_EQ(text(events[0], "thread"), "worker-7");
  const Value& exception = *events[0].find("exception");
  EXPECT_EQ(text(exception, "type"), "runtime_error");
  EXPECT_NE(text(exception, "msg").find("worker failed"), std::string::npos);
  const auto& lines = exception.find("traceback")->as<List>().items;
  EXPECT_LE(lines.size(), 5u);
  EXPECT_EQ(lines.back(), Value("runtime_error: worker failed\n"));
}

TEST(Instrumentation, MainProgramFailureIsReportedThenForwarded) {
  std::vector<std::string> forwarded;
  base::UncaughtExceptionHook before = base::set_uncaught_exception_hook(
      [&](std::exception_ptr e) { forwarded.push_back(base::exception_type_name(e)); });
  auto base_queue = std::make_shared<EventQueue>();
  auto queue = std::make_shared<EnhancedEventQueue>(base_queue);
  auto crumbs = std::make_shared<BreadcrumbTracker>();
  crumbs->add_breadcrumb("before the failure");
  auto instrumentation = std::make_shared<RuntimeInstrumentation>(queue, Json::object(), crumbs);
  instrumentation->setup_hooks();
  try {
    process_payment();
  } catch (...) {
    base::report_uncaught_exception(std::current_exception());
  }
  instrumentation->cleanup_hooks();
  base::set_uncaught_exception_hook(before);

  EXPECT_EQ(forwarded, (std::vector<std::string>{"std::invalid_argument"}));
  const auto events = base_queue->pop_batch(10);
  ASSERT_EQ(events.size(), 1u);
  const Value& event = events[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : event.as<Map>().entries) keys.push_back(k.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "pid", "thread", "event", "exception", "context", "func", "file",
                                            "line", "breadcrumbs", "enhanced_context", "context_size_bytes",
                                            "repository_context"}));
  EXPECT_EQ(text(event, "func"), "quillmetry::(anonymous namespace)::process_payment");
  const Value& snapshot = *event.find("enhanced_context");
  EXPECT_NE(snapshot.find("system"), nullptr);
  EXPECT_NE(snapshot.find("environment"), nullptr);
  EXPECT_EQ(*snapshot.find("runtime")->find("runtime_implementation"), Value("GCC"));
}

}  // namespace
}  // namespace quillmetry
