// Costs of the telemetry client's capture, each against its bare limit measured in the same run:
//   - a throw caught 10 frames up with the throw recording on, against the same with it off
//     (goal: at most 3x); and the same with the tracing of caught exceptions on, where every
//     catch builds and queues a full traced event (no goal: tracing is opt-in and reports each
//     exception);
//   - an enhanced push through both stages (scrubbing, de-duplication) against the bounded copy
//     alone;
//   - each built-in scrubbing pattern over 8192-character texts made to provoke backtracking
//     (goal: under 5 ms per text).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/regex.h"
#include "bench/bench_support.h"
#include "quillmetry/bounds.h"
#include "quillmetry/deduplicator.h"
#include "quillmetry/enhanced_queue.h"
#include "quillmetry/event_queue.h"
#include "quillmetry/instrumentation.h"
#include "quillmetry/pii_scrubber.h"
#include "quillmetry/stack_trace.h"

namespace {

using quillmetry::Value;

// Each call nests one frame deeper until depth 0 throws, so dive(10) makes eleven nested calls and
// the exception unwinds through all of them before any catch. noinline keeps the compiler from
// folding them into fewer frames.
__attribute__((noinline)) int dive(int depth) {
  if (depth == 0) throw std::runtime_error("deep");
  return dive(depth - 1) + 1;
}

// The capture switch is set before the timed loop, so the loop times only the throw and the catch.
// DoNotOptimize keeps both the call and what() from being dropped as unused.
void throw_and_catch(benchmark::State& state, bool hook) {
  quillmetry::set_throw_capture(hook);
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(dive(10));
    } catch (const std::runtime_error& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
  // Turning capture off afterwards means the hook-on run leaves no recording active for the
  // benchmarks that run after it in the same process.
  quillmetry::set_throw_capture(false);
}
void BM_ThrowCatchHookOff(benchmark::State& state) { throw_and_catch(state, false); }
void BM_ThrowCatchHookOn(benchmark::State& state) { throw_and_catch(state, true); }
BENCHMARK(BM_ThrowCatchHookOff);
BENCHMARK(BM_ThrowCatchHookOn);

void BM_ThrowCatchTracingOn(benchmark::State& state) {
  // The base queue is wrapped by the enhanced queue, which the instrumentation feeds. The base
  // queue is kept so the loop can read and clear what arrived.
  auto base = std::make_shared<quillmetry::EventQueue>();
  auto queue = std::make_shared<quillmetry::EnhancedEventQueue>(base);
  auto instrumentation = std::make_shared<quillmetry::RuntimeInstrumentation>(
      queue, base::json::Value{{"capture_caught_exceptions", true}});
  instrumentation->setup_hooks();
  bool traced_any = false;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(dive(10));
    } catch (const std::runtime_error& e) {
      benchmark::DoNotOptimize(e.what());
    }
    // Clearing at 100 stops the queue from growing with the iteration count, so later iterations
    // cost about the same as early ones.
    const std::size_t queued = base->size();
    traced_any = traced_any || queued > 0;
    if (queued >= 100) base->clear();
  }
  // If no catch ever queued an event, the time would not include any tracing, so the run is marked
  // as failed instead of reported.
  if (!traced_any) state.SkipWithError("nothing was traced");
  instrumentation->cleanup_hooks();
}
BENCHMARK(BM_ThrowCatchTracingOn);

// Each report carries personal-looking data for the scrubber: an address in every frame, and a
// card-like number and an address in the message, plus a password field. Because line is n % 50
// and everything else is fixed, report(3) and report(53) are identical, so the 64 reports hold 50
// distinct ones, which gives the de-duplicator repeats.
Value report(int n) {
  quillmetry::List frames;
  for (int i = 0; i < 32; ++i) {
    frames.items.push_back(Value::object({{"file", "/src/corvane/engine.cpp"},
                                          {"line", 100 + i},
                                          {"func", "corvane::Engine::step"},
                                          {"code", "write(session, user@example.com)"}}));
  }
  return Value::object(
      {{"ts", 1700000000.5},
       {"event", "exception"},
       {"func", "step"},
       {"file", "engine.cpp"},
       {"line", n % 50},
       {"exception", Value::object({{"type", "runtime_error"},
                                    {"message", "lost 4111 1111 1111 1234 for ann@example.com"},
                                    {"structured_traceback", Value(frames)}})},
       {"password", "hunter2"}});
}

void BM_EnhancedPushBothStages(benchmark::State& state) {
  auto base = std::make_shared<quillmetry::EventQueue>();
  quillmetry::EnhancedEventQueue queue(base, std::make_shared<quillmetry::EventDeduplicator>(),
                                       std::make_shared<quillmetry::PIIScrubber>());
  std::vector<Value> reports;
  for (int i = 0; i < 64; ++i) reports.push_back(report(i));
  std::size_t i = 0;
  for (auto _ : state) {
    // i % 64 cycles through the prepared reports. The base queue is cleared at 1000 so it stays
    // bounded however many iterations run.
    benchmark::DoNotOptimize(queue.push(reports[i++ % reports.size()]));
    if (base->size() >= 1000) base->clear();
  }
}
BENCHMARK(BM_EnhancedPushBothStages);

void BM_BoundedCopyAlone(benchmark::State& state) {
  std::vector<Value> reports;
  for (int i = 0; i < 64; ++i) reports.push_back(report(i));
  std::size_t i = 0;
  for (auto _ : state) {
    // This loop cycles through the same 64 reports in the same order as the enhanced push, so both
    // benchmarks see identical inputs.
    benchmark::DoNotOptimize(quillmetry::bounded_value(reports[i++ % reports.size()], 8192, 8192));
  }
}
BENCHMARK(BM_BoundedCopyAlone);

// Texts of 8192 characters built to keep a backtracking engine busy: long runs of what a pattern
// accepts, broken just before it would match.
std::vector<std::pair<std::string, std::string>> adversarial_texts() {
  // fill repeats the unit as many whole times as fit, then pads with 'x' to exactly 8192
  // characters. For example, "1234 " fits 1638 times (8190 characters) plus 2 x's, while
  // "a.b%c+d-" fits exactly 1024 times with no padding.
  const auto fill = [](const std::string& unit) {
    std::string s;
    while (s.size() + unit.size() <= 8192) s += unit;
    s.resize(8192, 'x');
    return s;
  };
  return {{"digits", fill("1")},        {"digit groups", fill("1234 ")},
          {"dotted", fill("1.")},       {"local parts", fill("a.b%c+d-")},
          {"at signs", fill("ab@cd.")}, {"hex colons", fill("abcd:")},
          {"base64", fill("eyJ.")},     {"key class", fill("A/+=")},
          {"dashes", fill("0a-")}};
}

// The names are kept so print_ratios can look up each pattern's time after the run.
std::vector<std::string> g_pattern_benchmarks;

void register_pattern_benchmarks() {
  for (const auto& [name, pattern] : quillmetry::PIIScrubber::builtin_patterns()) {
    for (const auto& [label, text] : adversarial_texts()) {
      const std::string bench_name = "BM_Pattern/" + name + "/" + label;
      g_pattern_benchmarks.push_back(bench_name);
      // The regex is compiled once, when the benchmark is registered, and the text is copied into
      // the lambda, so each iteration times findall alone. Registration has to happen before
      // RunSpecifiedBenchmarks.
      benchmark::RegisterBenchmark(bench_name.c_str(), [regex = base::Regex(pattern),
                                                        text = text](benchmark::State& state) {
        for (auto _ : state) benchmark::DoNotOptimize(regex.findall(text));
      })->Unit(benchmark::kMillisecond);
    }
  }
}

void print_ratios(const corvane_bench::TimeKeepingReporter& times) {
  const double off = times.seconds("BM_ThrowCatchHookOff");
  const double on = times.seconds("BM_ThrowCatchHookOn");
  // Each line is printed only when its denominator is above zero, which avoids division by zero
  // when a benchmark did not run.
  if (off > 0) {
    std::printf(
        "\nthrow and catch through 10 frames: hook off %.2f us, on %.2f us; ratio %.2f (goal <= "
        "3)\n",
        off * 1e6, on * 1e6, on / off);
    const double traced = times.seconds("BM_ThrowCatchTracingOn");
    if (traced > 0) {
      std::printf(
          "the same with tracing on (a traced event built and queued per catch): %.2f us; ratio "
          "%.2f\n",
          traced * 1e6, traced / off);
    }
  }
  const double stages = times.seconds("BM_EnhancedPushBothStages");
  const double copy = times.seconds("BM_BoundedCopyAlone");
  if (copy > 0) {
    std::printf("enhanced push with both stages %.1f us, bounded copy alone %.1f us; ratio %.2f\n",
                stages * 1e6, copy * 1e6, stages / copy);
  }
  // worst starts at 0, so if no pattern time is above zero the name stays empty and nothing is
  // printed. The ratio is measured against 5 ms: a worst time of 2.5 ms prints 0.500.
  double worst = 0;
  std::string worst_name;
  for (const auto& name : g_pattern_benchmarks) {
    const double t = times.seconds(name);
    if (t > worst) {
      worst = t;
      worst_name = name;
    }
  }
  if (!worst_name.empty()) {
    std::printf(
        "slowest pattern on an 8192-character text: %s %.3f ms; ratio to the 5 ms goal %.3f\n",
        worst_name.c_str(), worst * 1e3, worst / 5e-3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Arguments that the benchmark library did not recognise end the run with status 1 before
  // anything is registered.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_pattern_benchmarks();
  corvane_bench::TimeKeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
