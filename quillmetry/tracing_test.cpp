/*
 * Checks the path, frame, severity, sampling and source-context rules directly, then runs a real
 * RuntimeInstrumentation with its hooks in and reads the events it queues. Traced builds the
 * queues and the instrumentation over a ManualClock, swaps the main program's uncaught-exception
 * hook for a no-op and installs the hooks. Its destructor undoes both in reverse order, so each
 * test leaves the process hooks as it found them. Exceptions come from the corvane_test support
 * functions, whose file is the program's own, while throws written in this file count as the
 * client's own code.
 */
#include "quillmetry/tracing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "base/run_main.h"
#include "quillmetry/event_queue.h"
#include "quillmetry/instrumentation.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_home.h"
#include "tests/support/traced_app.h"

namespace quillmetry {
namespace {

using Json = base::json::Value;

std::string trace_text(const Value& map, const char* key) {
  const Value* v = map.find(key);
  return v != nullptr && v->is<std::string>() ? v->as<std::string>() : "<none>";
}

// Keys come back in stored order, so a comparison checks the event's key order as well as its
// keys. The value must be a Map.
std::vector<std::string> trace_keys_of(const Value& map) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : map.as<Map>().entries) keys.push_back(k.as<std::string>());
  return keys;
}

TEST(TracingRules, PathsAndFrames) {
  struct Case {
    std::string path;
    bool application;
    bool in_app;
  };
  // The two tests disagree on purpose: /opt/ and /_deps/ files are application code but not
  // in-app, client files are in-app but not application code, and a .py file is in-app without
  // being a C++ source.
  const std::vector<Case> cases = {
      {"/src/corvane/engine/session.cpp", true, true},
      {"/src/corvane/store/local_db.h", true, true},
      {"C:\\src\\corvane\\sync.cc", true, true},
      {"/src/quillmetry/sender.cpp", false, true},  // the client's own code
      {"C:\\src\\quillmetry\\sender.cpp", false, true},
      {"/src/quillmetry_extras/x.cpp", true, true},  // a segment must be exactly "quillmetry"
      {"/usr/include/nlohmann/json.hpp", false, false},
      {"/usr/include/c++/12/bits/basic_string.h", false, false},
      {"/usr/local/include/lib/x.hpp", false, false},
      {"/usr/lib/gcc/x86_64-linux-gnu/12/include/x.h", false, false},
      {"/opt/vendor/include/lib.hpp", true, false},
      {"/build/_deps/lib-src/lib.cpp", true, false},
      {"/src/corvane/script.py", false, true},  // not a C++ source
      {"<built-in>", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_application_code(c.path), c.application) << c.path;
    EXPECT_EQ(is_in_app(c.path), c.in_app) << c.path;
  }

  // The raising frame skips the C++ runtime: its compiled helpers and its headers.
  const std::vector<StackFrame> stoi = {
      {"", 0, "std::__throw_invalid_argument"},
      {"/usr/include/c++/12/ext/string_conversions.h", 85, "__gnu_cxx::__stoa"},
      {"/usr/include/c++/12/bits/basic_string.h", 4000, "std::stoi"},
      {"/src/corvane/parse.cpp", 12, "corvane::parse_count"},
      {"/src/corvane/main.cpp", 3, "main"}};
  // Frames 0 to 2 are a file-less std:: helper and two libstdc++ headers, so the program's
  // parse_count at index 3 raises.
  EXPECT_EQ(raising_frame(stoi), 3u);
  const std::vector<StackFrame> library = {
      {"/usr/include/nlohmann/detail/exceptions.hpp", 200, "create"},
      {"/src/corvane/parse.cpp", 20, "corvane::read_port"}};
  // A third-party header is not the runtime, so its frame 0 raises even though the program's
  // caller comes next.
  EXPECT_EQ(raising_frame(library), 0u);
  const std::vector<StackFrame> unknown = {{"", 0, ""},
                                           {"/src/corvane/parse.cpp", 20, "corvane::read_port"}};
  EXPECT_EQ(raising_frame(unknown), 0u) << "a frame nobody can name is not the runtime's";
  // A stack made only of runtime frames has no raising frame.
  EXPECT_EQ(raising_frame({{"", 0, "std::__throw_bad_alloc"}}), std::nullopt);
}

TEST(TracingRules, Severity) {
  struct Case {
    std::exception_ptr error;
    std::string func;
    std::string file;
    std::string severity;
    std::string impact;
    std::string urgency;
  };
  namespace fs = std::filesystem;
  const auto enoent = std::make_error_code(std::errc::no_such_file_or_directory);
  const auto eacces = std::make_error_code(std::errc::permission_denied);
  // Each row follows the table in assess_severity: "Checkout" lower-cases to the keyword
  // "checkout"; "/src/db/open.cpp" contains "db"; an EACCES system_error and a thrown int are
  // unclassed; the "login" in sync::Client::login gives high impact with an unclassed
  // runtime_error, so high and urgent.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(std::invalid_argument("bad amount")), "shop::process_payment",
       "/src/shop.cpp", "critical", "high", "immediate"},
      {std::make_exception_ptr(std::invalid_argument("x")), "tools::parse_count", "/src/tools.cpp",
       "high", "medium", "high"},
      {std::make_exception_ptr(std::domain_error("x")), "f", "/src/Checkout.cpp", "critical",
       "high", "immediate"},
      {std::make_exception_ptr(std::out_of_range("x")), "f", "/src/a.cpp", "high", "medium",
       "high"},
      {std::make_exception_ptr(std::bad_variant_access()), "f", "/src/a.cpp", "high", "medium",
       "high"},
      {std::make_exception_ptr(std::bad_cast()), "f", "/src/a.cpp", "high", "medium", "high"},
      {std::make_exception_ptr(fs::filesystem_error("open", enoent)), "f", "/src/a.cpp", "high",
       "medium", "high"},
      {std::make_exception_ptr(std::system_error(enoent)), "store::open", "/src/db/open.cpp",
       "critical", "high", "immediate"},
      {std::make_exception_ptr(std::system_error(eacces)), "f", "/src/a.cpp", "medium", "medium",
       "normal"},
      {std::make_exception_ptr(std::runtime_error("x")), "sync::Client::login", "/src/a.cpp",
       "high", "high", "urgent"},
      {std::make_exception_ptr(std::runtime_error("x")), "f", "/src/a.cpp", "medium", "medium",
       "normal"},
      {std::make_exception_ptr(42), "f", "/src/a.cpp", "medium", "medium", "normal"},
  };
  for (const auto& c : cases) {
    const SeverityAssessment a = assess_severity(c.error, c.func, c.file);
    EXPECT_EQ(a.severity, c.severity) << c.func << " " << c.file;
    EXPECT_EQ(a.business_impact, c.impact) << c.func << " " << c.file;
    EXPECT_EQ(a.fix_urgency, c.urgency) << c.func << " " << c.file;
  }
}

TEST(TracingRules, FallbackRate) {
  const auto taken = [](double rate) {
    std::vector<int> out;
    for (int n = 1; n <= 12; ++n) {
      if (fallback_samples(rate, static_cast<std::uint64_t>(n))) out.push_back(n);
    }
    return out;
  };
  // For a rate of 0.25, the products 0.5 and 0.75 pass and 0.0 and 0.25 fail, giving pairs of
  // taken events out of every four.
  EXPECT_EQ(taken(0.25), (std::vector<int>{2, 3, 6, 7, 10, 11}));
  // For a rate of 0.5, odd n gives a remainder of 0.5 (taken) and even n gives 0.
  EXPECT_EQ(taken(0.5), (std::vector<int>{1, 3, 5, 7, 9, 11}));
  EXPECT_EQ(taken(1.0).size(), 12u);
  EXPECT_TRUE(taken(0.0).empty());
  EXPECT_TRUE(taken(-1.0).empty());
}

TEST(TracingRules, SourceContext) {
  corvane_test::TempHome home;
  const auto file = home.path() / "source.cpp";
  std::ofstream(file) << "one\n  two  \nthree\nfour\t\nfive\nsix\nseven\neight\n";
  const Value around = source_context(file.string(), 2);
  EXPECT_EQ(around, Value::object({{"file", file.string()},
                                   {"current_line", 2},
                                   {"lines", Value::object({{"1", "    one"},
                                                            {"2", ">>>   two"},
                                                            {"3", "    three"},
                                                            {"4", "    four"},
                                                            {"5", "    five"}})}}));
  EXPECT_EQ(trace_keys_of(*source_context(file.string(), 8).find("lines")),
            (std::vector<std::string>{"5", "6", "7", "8"}));
  const Value failed = Value::object({{"error", "Could not get source context"}});
  EXPECT_EQ(source_context(file.string(), 9), failed);
  EXPECT_EQ(source_context((home.path() / "missing.cpp").string(), 1), failed);
  // Both ends are stripped, the trailing tab included.
  EXPECT_EQ(source_line_text(file.string(), 4), "four");
}

// An instrumentation with its hooks in, over a queue the test reads.
struct Traced {
  // The main hook is swapped before setup_hooks runs, and the earlier hook is kept for the
  // destructor.
  explicit Traced(Json config, QueueLimits limits = {}) {
    base_queue = std::make_shared<EventQueue>(limits);
    auto queue = std::make_shared<EnhancedEventQueue>(base_queue);
    instrumentation =
        std::make_shared<RuntimeInstrumentation>(queue, std::move(config), nullptr, &clock);
    previous_main = base::set_uncaught_exception_hook([](std::exception_ptr) {});
    instrumentation->setup_hooks();
  }
  // Hooks come out before the main hook is restored, the reverse of the constructor's order.
  ~Traced() {
    instrumentation->cleanup_hooks();
    base::set_uncaught_exception_hook(previous_main);
  }
  // Pops up to 100 events, so each call drains the queue and later calls see only new events.
  std::vector<Value> events() { return base_queue->pop_batch(100); }

  corvane_test::ManualClock clock;
  std::shared_ptr<EventQueue> base_queue;
  std::shared_ptr<RuntimeInstrumentation> instrumentation;
  base::UncaughtExceptionHook previous_main;
};

const Json kTracingOn = {{"capture_caught_exceptions", true}};

TEST(Tracing, CaughtApplicationExceptionIsReportedWithItsSeverity) {
  Traced traced(kTracingOn);
  ASSERT_TRUE(traced.instrumentation->tracing());
  try {
    corvane_test::process_payment();
  } catch (const std::invalid_argument&) {
  }
  const auto events = traced.events();
  ASSERT_EQ(events.size(), 1u);
  const Value& event = events[0];
  // No context, memory, source_line or breadcrumbs are present because these options are off or
  // empty here; enhanced_context shows that the instrumentation supplied a snapshot.
  EXPECT_EQ(trace_keys_of(event),
            (std::vector<std::string>{"ts", "pid", "thread", "event", "func", "file", "file_path",
                                      "line", "exception", "locals", "globals", "enhanced_context",
                                      "context_size_bytes", "severity", "business_impact",
                                      "priority", "fix_urgency", "repository_context"}));
  EXPECT_EQ(trace_text(event, "event"), "exception");
  EXPECT_EQ(trace_text(event, "func"), "corvane_test::process_payment");
  EXPECT_EQ(trace_text(event, "file"), "traced_app.cpp");
  EXPECT_NE(trace_text(event, "file_path").find("tests/support/traced_app.cpp"), std::string::npos);
  // "payment" in the function name gives high impact, and invalid_argument is classed, so the
  // result is critical.
  EXPECT_EQ(trace_text(event, "severity"), "critical");
  EXPECT_EQ(trace_text(event, "business_impact"), "high");
  EXPECT_EQ(trace_text(event, "priority"), "ALWAYS");
  EXPECT_EQ(trace_text(event, "fix_urgency"), "immediate");
  EXPECT_EQ(*event.find("locals"), Value(Map{}));
  EXPECT_EQ(*event.find("globals"), Value(Map{}));

  const Value& exception = *event.find("exception");
  // Neither chain_summary nor root_cause is present, which means the chain holds at most one
  // entry.
  EXPECT_EQ(
      trace_keys_of(exception),
      (std::vector<std::string>{"type", "message", "traceback", "traceback_summary",
                                "structured_traceback", "source_context", "exception_chain"}));
  EXPECT_EQ(trace_text(exception, "type"), "invalid_argument");
  EXPECT_EQ(trace_text(exception, "message"), "bad amount");
  EXPECT_EQ(exception.find("traceback_summary")->as<List>().items.back(),
            Value("invalid_argument: bad amount\n"));
  const auto& frames = exception.find("structured_traceback")->as<List>().items;
  ASSERT_FALSE(frames.empty());
  // The structured traceback runs outermost first, so the innermost frame is the last one.
  const Value& innermost = frames.back();
  EXPECT_EQ(trace_keys_of(innermost),
            (std::vector<std::string>{"file", "file_path", "line", "func", "code", "locals",
                                      "globals", "frame_index", "in_app", "is_recursive"}));
  EXPECT_EQ(trace_text(innermost, "func"), "corvane_test::process_payment");
  EXPECT_EQ(*innermost.find("in_app"), Value(true));
  EXPECT_EQ(*innermost.find("frame_index"), Value(static_cast<long long>(frames.size() - 1)));
  EXPECT_NE(trace_text(innermost, "code").find("throw std::invalid_argument"), std::string::npos);
  ASSERT_NE(exception.find("source_context"), nullptr);
  const Value& context = *exception.find("source_context");
  // Read from the frame's source file: an error object here has no lines to look at.
  ASSERT_NE(context.find("current_line"), nullptr) << trace_text(context, "error");
  ASSERT_NE(context.find("lines"), nullptr);
  // The source context is read at the raising frame, so its current line matches the event's line.
  EXPECT_EQ(*context.find("current_line"), *event.find("line"));
  const std::string current = std::to_string(event.find("line")->as<std::int64_t>());
  // rfind with position 0 tests for the ">>> " prefix that marks the current line.
  EXPECT_EQ(trace_text(*context.find("lines"), current.c_str()).rfind(">>> ", 0), 0u);

  const Json stats = traced.instrumentation->get_stats();
  EXPECT_EQ(stats["event_count"], 0) << "the fallback counter runs only without strategic sampling";
  EXPECT_EQ(stats["strategic_sampling_enabled"], true);
  EXPECT_TRUE(stats.contains("strategic_sampling"));
}

TEST(Tracing, WhatIsAndIsNotTraced) {
  Traced traced(kTracingOn);
  // The C++ runtime throws on behalf of the application's frame: traced there.
  try {
    (void)corvane_test::parse_count("x");
  } catch (const std::exception&) {
  }
  // Another library throws from its own header: not the application's exception.
  try {
    (void)corvane_test::read_port("{}");
  } catch (const std::exception&) {
  }
  // Rethrown and caught again: still one exception.
  try {
    try {
      corvane_test::fail_sync("once");
    } catch (...) {
      // A bare rethrow does not produce a second event, so fail_sync is counted once.
      throw;
    }
  } catch (const std::exception&) {
  }
  // Thrown from the client's own folder (this test): left alone.
  try {
    throw std::runtime_error("client code");
  } catch (const std::exception&) {
  }
  const auto events = traced.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(trace_text(events[0], "func"), "corvane_test::parse_count");
  EXPECT_EQ(trace_text(*events[0].find("exception"), "type"), "invalid_argument");
  EXPECT_EQ(trace_text(events[1], "func"), "corvane_test::fail_sync");
  EXPECT_EQ(trace_text(*events[1].find("exception"), "message"), "once");
}

TEST(Tracing, OffByDefault) {
  Traced traced(Json::object());
  // An empty config leaves tracing off, so neither events nor the counter move.
  EXPECT_FALSE(traced.instrumentation->tracing());
  try {
    corvane_test::process_payment();
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(traced.events().empty());
  EXPECT_EQ(traced.instrumentation->get_stats()["event_count"], 0);
}

TEST(Tracing, FallbackRateWithoutStrategicSampling) {
  Traced traced({{"capture_caught_exceptions", true},
                 {"sample_rate", 0.5},
                 {"strategic_sampling", {{"enabled", false}}}});
  for (int i = 0; i < 4; ++i) {
    try {
      corvane_test::fail_sync("attempt " + std::to_string(i + 1));
    } catch (const std::exception&) {
    }
  }
  const auto events = traced.events();
  // The fallback rate of 0.5 takes n=1 and n=3 and declines n=2 and n=4, so attempts 1 and 3
  // arrive.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(trace_text(*events[0].find("exception"), "message"), "attempt 1");
  EXPECT_EQ(trace_text(*events[1].find("exception"), "message"), "attempt 3");
  const Json stats = traced.instrumentation->get_stats();
  // The counter counts all four exceptions considered, not only those sampled in.
  EXPECT_EQ(stats["event_count"], 4);
  EXPECT_EQ(stats["strategic_sampling_enabled"], false);
  EXPECT_FALSE(stats.contains("strategic_sampling"));
}

TEST(Tracing, StatsCarryPerformanceUnlessSwitchedOff) {
  const Json empty_performance = {{"total_function_calls", 0},
                                  {"unique_functions", 0},
                                  {"hot_functions", Json::object()},
                                  {"slow_functions", Json::object()}};
  struct Case {
    Json config;
    bool performance;
    bool strategic;
  };
  // Performance stats are present unless capture_performance is false, strategic-sampling stats
  // unless it is disabled, and tracing does not change either.
  const Case cases[] = {
      {Json::object(), true, true},
      {kTracingOn, true, true},
      {{{"capture_performance", false}}, false, true},
      {{{"capture_performance", true}, {"strategic_sampling", {{"enabled", false}}}}, true, false},
  };
  for (const auto& c : cases) {
    Traced traced(c.config);
    const Json stats = traced.instrumentation->get_stats();
    EXPECT_EQ(stats.contains("performance"), c.performance) << c.config.dump();
    if (c.performance) {
      EXPECT_EQ(stats["performance"], empty_performance) << c.config.dump();
    }
    EXPECT_EQ(stats.contains("strategic_sampling"), c.strategic) << c.config.dump();
    EXPECT_EQ(stats["strategic_sampling_enabled"], c.strategic) << c.config.dump();
  }
}

// Catches the exception fail_sync throws, as run_main would on its way out of main.
std::exception_ptr caught_failure(const std::string& message) {
  try {
    corvane_test::fail_sync(message);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(Tracing, ATracedFailureLeftUncaughtIsReportedOnceWithinASecond) {
  Traced traced(kTracingOn);
  // caught_failure already queues the traced event, so the main-program report of the same failure
  // adds nothing.
  traced.instrumentation->report_main_exception(caught_failure("sync lost"));
  const auto first = traced.events();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].find("severity") != nullptr)
      << "the traced event, not the main-program report";

  // The same type and message after more than a second: a new failure.
  std::exception_ptr again = caught_failure("sync lost");
  // Drains the traced event queued by caught_failure, so only what the later report adds is
  // counted.
  traced.events();
  // Once more than a second has passed, the same type and message count as a new failure, and the
  // plain report without severity is queued.
  traced.clock.advance_seconds(1.1);
  traced.instrumentation->report_main_exception(again);
  const auto second = traced.events();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].find("severity"), nullptr);
  EXPECT_EQ(trace_text(*second[0].find("context"), "source"), "sys_excepthook");
}

TEST(Tracing, AFailureWhoseTracedEventWasNotQueuedIsStillReported) {
  // Declined by sampling.
  {
    Traced traced({{"capture_caught_exceptions", true},
                   {"sample_rate", 0.0},
                   {"strategic_sampling", {{"enabled", false}}}});
    // A rate of 0 declines every event, so only the main-program report reaches the queue.
    traced.instrumentation->report_main_exception(caught_failure("declined"));
    const auto events = traced.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(trace_text(*events[0].find("context"), "source"), "sys_excepthook");
  }
  // Refused by a full queue.
  {
    QueueLimits limits;
    limits.maxsize = 1;
    limits.drop_strategy = "newest";
    Traced traced(kTracingOn, limits);
    // The filler fills the one-slot queue, so the traced event from the next line is refused.
    ASSERT_TRUE(traced.base_queue->push(Value::object({{"event", "filler"}})));
    const std::exception_ptr error = caught_failure("queue full");
    // Popping the filler empties the queue again, so the main-program report has room.
    EXPECT_EQ(trace_text(traced.events().at(0), "event"), "filler");
    traced.instrumentation->report_main_exception(error);
    const auto events = traced.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(trace_text(*events[0].find("context"), "source"), "sys_excepthook");
  }
}

TEST(Tracing, OptionalKeys) {
  Traced traced({{"capture_caught_exceptions", true},
                 {"capture_memory", true},
                 {"capture_source_lines", true}});
  for (int i = 0; i < 2; ++i) {
    try {
      corvane_test::process_payment();
    } catch (const std::exception&) {
    }
  }
  const auto events = traced.events();
  ASSERT_EQ(events.size(), 2u);
  // With capture_source_lines on, the event carries the throwing line with its white space
  // stripped.
  EXPECT_EQ(trace_text(events[0], "source_line"),
            "__attribute__((noinline)) void process_payment() { throw std::invalid_argument(\"bad "
            "amount\"); }");
  const Value& memory = *events[0].find("memory");
  EXPECT_EQ(trace_keys_of(memory), (std::vector<std::string>{"rss", "vms", "percent"}));
  // Only the second event's memory carries a delta.
  EXPECT_EQ(trace_keys_of(*events[1].find("memory")),
            (std::vector<std::string>{"rss", "vms", "percent", "delta"}));
}

TEST(Tracing, IgnoredFunctionsAndPatterns) {
  // fail_sync is dropped by name and process_payment by the pattern on its file, while the invalid
  // pattern "(" is skipped instead of breaking setup.
  Traced traced(
      {{"capture_caught_exceptions", true},
       {"ignore_functions", {"corvane_test::fail_sync"}},
       {"ignore_patterns", {"support/traced_app\\.cpp$", "("}}});  // an invalid one is skipped
  try {
    corvane_test::fail_sync("ignored");
  } catch (const std::exception&) {
  }
  try {
    corvane_test::process_payment();
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(traced.events().empty());
}

// Returns false and does nothing else; it exists only to occupy the throw-observer slot.
bool other_tool(const std::type_info*) noexcept { return false; }

TEST(Tracing, ASlotTakenByAnotherToolLeavesTracingOff) {
  ASSERT_TRUE(claim_throw_observer(other_tool, nullptr));
  {
    Traced traced(kTracingOn);
    // With the slot taken, the instrumentation is still active but does not trace.
    EXPECT_FALSE(traced.instrumentation->tracing());
    EXPECT_TRUE(traced.instrumentation->active());
  }
  // Once the slot is released, a new instrumentation can claim it and trace.
  release_throw_observer(other_tool);
  Traced traced(kTracingOn);
  EXPECT_TRUE(traced.instrumentation->tracing());
}

}  // namespace
}  // namespace quillmetry
