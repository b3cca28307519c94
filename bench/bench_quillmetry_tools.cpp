// The cost of the telemetry client's per-event guards against their bare limits, in one run:
// a strategic-sampler decision for a sample-priority event of a function the sampler has seen
// before (its pattern verdict cached, the counter raised) against a bare atomic increment (goal:
// within 20x); the same for functions seen for the first time (the whole path and name scanned
// for every pattern); and with_performance_guard around an empty call against the call alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// The same decision for functions seen for the first time (more names than the verdict cache
// holds, taken in turn), so that every decision scans the text for the patterns.
void BM_SamplerDecisionFirstSeen(benchmark::State& state) {
  StrategicSampler sampler(base::json::Value{{"environment", "production"}});
  std::vector<std::string> names;
  for (int i = 0; i < 8192; ++i) {
    names.push_back("corvane::SessionEngine::record_switch_" + std::to_string(i));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    SamplingEvent event = kEvent;
    event.func = names[next];
    next = (next + 1) % names.size();
    benchmark::DoNotOptimize(sampler.should_capture_event(event));
  }
}
BENCHMARK(BM_SamplerDecisionFirstSeen);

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
  const double first_seen = times.seconds("BM_SamplerDecisionFirstSeen") * 1e9;
  const double increment = times.seconds("BM_AtomicIncrement") * 1e9;
  const double guarded = times.seconds("BM_GuardedCall") * 1e9;
  const double bare = times.seconds("BM_BareCall") * 1e9;
  if (increment > 0) {
    std::printf("\nsampler decision %.1f ns, atomic increment %.1f ns: ratio %.2f (goal <= 20)\n",
                decision, increment, decision / increment);
    std::printf("first-seen function %.1f ns: ratio %.2f\n", first_seen, first_seen / increment);
  }
  if (bare > 0) {
    std::printf("guarded call %.2f ns, bare call %.2f ns: ratio %.2f\n", guarded, bare,
                guarded / bare);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return corvane_bench::run_and_summarise(argc, argv, print_ratios);
}
