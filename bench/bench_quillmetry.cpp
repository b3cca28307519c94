// Cost of queuing one exception-sized report (bounded copy, budgeted encode, store) against the
// bare limit: the plain compact JSON writer on the same value, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "base/json.h"
#include "bench/bench_support.h"
#include "quillmetry/bounds.h"
#include "quillmetry/encoding.h"
#include "quillmetry/event_queue.h"
#include "quillmetry/value.h"

namespace {

using quillmetry::List;
using quillmetry::Value;

// An uncaught-exception report as the client builds one: 32 frames, 50 breadcrumbs, context.
Value exception_report() {
  List frames;
  List lines;
  for (int i = 0; i < 32; ++i) {
    const std::string file =
        "/build/corvane/src/monitor/session_engine_" + std::to_string(i) + ".cpp";
    frames.items.push_back(
        Value::object({{"file", "session_engine.cpp"},
                       {"file_path", file},
                       {"line", 100 + i},
                       {"func", "corvane::SessionEngine::step_" + std::to_string(i)},
                       {"in_app", true}}));
    lines.items.emplace_back("  File " + file + ", line " + std::to_string(100 + i) +
                             ", in step\n");
  }
  List breadcrumbs;
  // Each of the 50 breadcrumbs carries its own nested data object, and its timestamp steps one
  // second past the base, from 1700000000.25 to 1700000049.25.
  for (int i = 0; i < 50; ++i) {
    breadcrumbs.items.push_back(
        Value::object({{"timestamp", 1700000000.25 + i},
                       {"message", "GET https://api.example.com/v1/items/" + std::to_string(i)},
                       {"category", "http"},
                       {"level", "info"},
                       {"data", Value::object({{"status", 200}, {"duration_ms", 12.5}})}}));
  }
  return Value::object({
      {"ts", 1700000000.5},
      {"pid", 4242},
      {"thread", "MainThread"},
      {"event", "exception"},
      {"type", "std::runtime_error"},
      {"message", "database is locked while writing the focus session \xe2\x80\x94 retry later"},
      {"traceback", Value(lines)},
      {"structured_traceback", Value(frames)},
      {"breadcrumbs", Value(breadcrumbs)},
      {"context", Value::object({{"environment", "production"}, {"release", "2.9.7"}})},
  });
}

// A function-local static builds the report once, on first use, and every benchmark then reads
// that same value, so the building never falls inside a timed loop.
const Value& report() {
  static const Value v = exception_report();
  return v;
}

void BM_QueuePush(benchmark::State& state) {
  quillmetry::EventQueue queue;
  std::size_t bytes = 0;
  // The clear happens whenever the queue holds 1,000 or more, which keeps it from growing across
  // millions of iterations; it sits inside the timed loop, so its cost is spread over each run of
  // pushes.
  for (auto _ : state) {
    benchmark::DoNotOptimize(queue.push(report()));
    if (queue.size() >= 1000) queue.clear();
  }
  // The size comes from one extra encode after the loop, outside the timed part, and is reported
  // as the event_bytes counter.
  bytes = quillmetry::encode_event(report()).size();
  state.counters["event_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_QueuePush);

void BM_EncodeEvent(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quillmetry::encode_event(report()));
}
BENCHMARK(BM_EncodeEvent);

void BM_BoundedCopy(benchmark::State& state) {
  // The limits match BM_WriteCompactBounded, so the two timings together split making the bounded
  // copy from writing it.
  for (auto _ : state) benchmark::DoNotOptimize(quillmetry::bounded_value(report(), 8192, 1024));
}
BENCHMARK(BM_BoundedCopy);

void BM_WriteCompactBounded(benchmark::State& state) {
  const Value bounded = quillmetry::bounded_value(report(), 8192, 1024);
  for (auto _ : state) benchmark::DoNotOptimize(quillmetry::write_compact(bounded));
}
BENCHMARK(BM_WriteCompactBounded);

// The bare limit: the plain compact writer, no bounding, no budget.
void BM_PlainCompactWrite(benchmark::State& state) {
  // The conversion happens before the loop, so only the compact ASCII-escaped write is timed.
  const base::json::Value json = report().to_json();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        base::json::write(json, base::json::Layout::kCompact, base::json::Escape::kAscii));
  }
}
BENCHMARK(BM_PlainCompactWrite);

// Per-event costs and their ratios, after the table.
void print_ratios(const corvane_bench::TimeKeepingReporter& times) {
  // Seconds per iteration times 1e6 give microseconds per event; 0.000012 s prints as 12.0 us.
  const double push = times.seconds("BM_QueuePush") * 1e6;
  const double encode = times.seconds("BM_EncodeEvent") * 1e6;
  const double plain = times.seconds("BM_PlainCompactWrite") * 1e6;
  // When the plain time is zero or less, nothing is printed, since each ratio divides by it.
  if (plain > 0) {
    std::printf("\nper event: push %.1f us, encode_event %.1f us, plain compact write %.1f us\n",
                push, encode, plain);
    std::printf("ratio push / plain write: %.2f; encode_event / plain write: %.2f\n", push / plain,
                encode / plain);
  }
}

}  // namespace

// The status returned by run_and_summarise, which is handed print_ratios, becomes the program's
// exit status.
int main(int argc, char** argv) {
  return corvane_bench::run_and_summarise(argc, argv, print_ratios);
}
