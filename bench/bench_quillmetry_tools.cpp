// The cost of the telemetry client's per-event guards against their bare limits, in one run:
// a strategic-sampler decision for a sample-priority event (full path and function name scanned
// for every pattern, the counter raised) against a bare atomic increment (goal: within 20x), and
// with_performance_guard around an empty call against the call alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "bench/bench_support.h"
#include "quillmetry/performance_monitor.h"
#include "quillmetry/sampler.h"

namespace {

using quillmetry::SamplingEvent;
using quillmetry::StrategicSampler;

// A traced call of application code that no pattern touches, as the tracing path hands it over.
const SamplingEvent kEvent{"call", "corvane::SessionEngine::record_switch",
                           "/home/dev/corvane/corvane/engine/session_engine.cpp"};

void BM_SamplerDecision(benchmark::State& state) {
  StrategicSampler sampler(base::json::Value{{"environment", "production"}});
  for (auto _ : state) benchmark::DoNotOptimize(sampler.should_capture_event(kEvent));
}
BENCHMARK(BM_SamplerDecision);

// The bare limit of the decision: the one atomic increment every sampled event needs.
void BM_AtomicIncrement(benchmark::State& state) {
  std::atomic<std::uint64_t> counter{0};
  for (auto _ : state) benchmark::DoNotOptimize(counter.fetch_add(1, std::memory_order_relaxed));
}
BENCHMARK(BM_AtomicIncrement);

[[gnu::noinline]] int empty_call(int x) {
  benchmark::ClobberMemory();
  return x;
}

void BM_GuardedCall(benchmark::State& state) {
  auto guarded = quillmetry::with_performance_guard(empty_call);
  int x = 0;
  for (auto _ : state) benchmark::DoNotOptimize(x = guarded(x));
}
BENCHMARK(BM_GuardedCall);

void BM_BareCall(benchmark::State& state) {
  int x = 0;
  for (auto _ : state) benchmark::DoNotOptimize(x = empty_call(x));
}
BENCHMARK(BM_BareCall);

void print_ratios(const corvane_bench::TimeKeepingReporter& times) {
  const double decision = times.seconds("BM_SamplerDecision") * 1e9;
  const double increment = times.seconds("BM_AtomicIncrement") * 1e9;
  const double guarded = times.seconds("BM_GuardedCall") * 1e9;
  const double bare = times.seconds("BM_BareCall") * 1e9;
  if (increment > 0) {
    std::printf("\nsampler decision %.1f ns, atomic increment %.1f ns: ratio %.2f (goal <= 20)\n",
                decision, increment, decision / increment);
  }
  if (bare > 0) {
    std::printf("guarded call %.2f ns, bare call %.2f ns: ratio %.2f\n", guarded, bare,
                guarded / bare);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corvane_bench::TimeKeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
