// The artifact resolver and the context capture's snapshot, per call, over a mixed table of
// applications, pages and window titles (pull requests, issues, documents, meetings, videos,
// websites, editors, terminals, chat channels, plain applications).
//
// The bare limits measured in the same run: domain normalization alone on the same URLs (the
// cheapest step every resolve takes), and resolve itself for the snapshot, which adds the task,
// meeting, media and layout records on a fake native bridge (a given title and no media
// application, so no script runs). Goals: resolve under 5 us a call; a script-free snapshot under
// 4x a resolve.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/line_writer.h"
#include "base/process.h"
#include "base/time.h"
#include "bench/bench_support.h"
#include "corvane/context/artifact_resolver.h"
#include "corvane/context/context_capture.h"
#include "corvane/probes/osascript_util.h"
#include "corvane/probes/url_watcher.h"
#include "tests/support/fake_native_bridge.h"

namespace {

struct Input {
  const char* bundle_id;
  const char* app_name;
  const char* url;
  const char* title;
};

const std::vector<Input> kInputs = {
    {"com.google.Chrome", "Google Chrome", "https://github.com/acme/rocket/pull/42/files",
     "Fix login by dev \u00b7 Pull Request #42 [Page Title: Fix login]"},
    {"com.apple.Safari", "Safari", "https://linear.app/acme/issue/ENG-123/crash-on-start",
     "ENG-123 Crash on start"},
    {"com.google.Chrome", "Google Chrome", "https://docs.google.com/document/d/1AbC/edit",
     "Quarterly plan - Google Docs"},
    {"com.brave.Browser", "Brave Browser", "https://www.figma.com/design/KEY/Landing",
     "Landing \u2013 Figma"},
    {"com.google.Chrome", "Google Chrome", "https://zoom.us/j/123456789?pwd=abc", "Zoom"},
    {"com.vivaldi.Vivaldi", "Vivaldi", "https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=10",
     "Video - YouTube"},
    {"com.apple.Safari", "Safari", "https://news.example.com/2025/12/15/story?ref=home",
     "A long headline about something that happened today"},
    {"com.microsoft.VSCode", "Code", "", "monitor.cpp \u2014 corvane - Visual Studio Code"},
    {"com.apple.Terminal", "Terminal", "", "dev@box: ~/src/corvane/build \u2014 zsh /usr/bin"},
    {"com.tinyspeck.slackmacgap", "Slack", "", "#g\u00e9n\u00e9ral | Acme Workspace"},
    {"com.apple.finder", "Finder", "", "Quarterly Report.pdf"},
    {"com.apple.Notes", "Notes", "", "Groceries for the weekend"},
};

// Starts nothing: a script that would run shows up as a failed run, never as a child.
class NoProcesses final : public base::ProcessRunner {
 public:
  long runs = 0;
  base::RunResult run(const base::RunOptions&) override {
    ++runs;
    return base::RunResult{};
  }
};

// A desktop with one ordinary window of the browser in front.
struct Desktop {
  Desktop() {
    bridge.screen_list = {corvane::ScreenFrame{0, 0, 1440, 900}};
    bridge.set_front_window(42, "com.google.Chrome", "Google Chrome");
    bridge.windows[0].bounds = corvane::WindowBounds{0.0, 25.0, 1440.0, 875.0};
    bridge.offers.autorelease_pools = false;
  }
  corvane_test::FakeNativeBridge bridge;
  NoProcesses processes;
  base::LineWriter out{-1};
  corvane::OsascriptRunner osascript{processes, base::system_clock()};
  corvane::UrlWatcher watcher{bridge, osascript, out};
  corvane::MacOSContextCapture capture{bridge, watcher, osascript, base::system_clock()};
};

void BM_NormalizeDomain(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvane::normalize_domain(kInputs[i].url));
    i = (i + 1) % kInputs.size();
  }
}

void BM_Resolve(benchmark::State& state) {
  const corvane::ArtifactResolver resolver;
  std::size_t i = 0;
  for (auto _ : state) {
    const Input& in = kInputs[i];
    benchmark::DoNotOptimize(resolver.resolve(in.bundle_id, in.app_name, in.url, in.title));
    i = (i + 1) % kInputs.size();
  }
}

void BM_ScriptFreeSnapshot(benchmark::State& state) {
  Desktop desktop;
  const base::json::Value no_state = base::json::Value::object();
  std::size_t i = 0;
  for (auto _ : state) {
    const Input& in = kInputs[i];
    benchmark::DoNotOptimize(desktop.capture.build_context_snapshot(in.bundle_id, in.app_name,
                                                                    in.url, in.title, no_state));
    i = (i + 1) % kInputs.size();
  }
  if (desktop.processes.runs != 0) state.SkipWithError("a snapshot ran a script");
}

BENCHMARK(BM_NormalizeDomain);
BENCHMARK(BM_Resolve);
BENCHMARK(BM_ScriptFreeSnapshot);

void print_summary(const corvane_bench::TimeKeepingReporter& times) {
  const double normalize = times.seconds("BM_NormalizeDomain");
  const double resolve = times.seconds("BM_Resolve");
  const double snapshot = times.seconds("BM_ScriptFreeSnapshot");
  if (normalize <= 0 || resolve <= 0 || snapshot <= 0) return;
  std::printf("resolve: %.2f us a call (goal < 5 us): %s; %.1fx domain normalization alone\n",
              resolve * 1e6, resolve * 1e6 < 5.0 ? "met" : "MISSED", resolve / normalize);
  std::printf("script-free snapshot: %.2f us, %.2fx resolve (goal < 4x): %s\n", snapshot * 1e6,
              snapshot / resolve, snapshot / resolve < 4.0 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  return corvane_bench::run_and_summarise(argc, argv, print_summary);
}
