// Start-up of the desktop application: from spawning corvane (headless, with a fresh home and
// UI directory) to its first tray.json, against a bare program that only starts and writes one
// file atomically, measured the same way in the same run. Goal: corvane within 3x of the bare
// program (ratio <= 3).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using corvane_bench::bench_dir;

fs::path program(const char* name) {
  return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

// Spawns argv with the environment `extra` on top of ours (a variable `extra` sets replaces ours:
// with two, the first would win, and the child would run in the caller's home) and waits for
// `dir`/tray.json to appear; returns the seconds from spawn to the rename, and stops and reaps
// the child.
double spawn_until_tray(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
                        const fs::path& dir) {
  fs::remove(dir / "tray.json");
  const int in = ::inotify_init1(IN_CLOEXEC);
  if (in < 0 || ::inotify_add_watch(in, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    throw std::runtime_error("inotify failed");
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.compare(0, name.size(), name) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, cargv[0], nullptr, nullptr, cargv.data(), cenv.data()) != 0) {
    throw std::runtime_error("spawn failed: " + argv[0]);
  }
  alignas(inotify_event) char buffer[4096];
  bool seen = false;
  while (!seen) {
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
      if (ev->len > 0 && std::strcmp(ev->name, "tray.json") == 0) seen = true;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(in);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!seen) throw std::runtime_error("no tray.json from " + argv[0]);
  return seconds;
}

void BM_CorvaneToFirstTray(benchmark::State& state) {
  const fs::path home = bench_dir() / "home";
  const fs::path ui = bench_dir() / "ui";
  const fs::path run = bench_dir() / "run";
  for (const auto& d : {home, ui, run}) fs::create_directories(d);
  const std::vector<std::string> extra = {"HOME=" + home.string(), "CORVANE_UI_DIR=" + ui.string(),
                                          "XDG_RUNTIME_DIR=" + run.string()};
  for (auto _ : state) {
    state.SetIterationTime(spawn_until_tray({program("corvane").string()}, extra, ui));
  }
}
BENCHMARK(BM_CorvaneToFirstTray)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BareProgramOneAtomicFile(benchmark::State& state) {
  const fs::path dir = bench_dir() / "bare";
  fs::create_directories(dir);
  for (auto _ : state) {
    state.SetIterationTime(
        spawn_until_tray({program("shell_startup_bare").string(), dir.string()}, {}, dir));
  }
}
BENCHMARK(BM_BareProgramOneAtomicFile)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corvane_bench::TimeKeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double shell = reporter.seconds("BM_CorvaneToFirstTray");
  const double bare = reporter.seconds("BM_BareProgramOneAtomicFile");
  if (shell > 0 && bare > 0) {
    std::printf("\ncorvane spawn to first tray.json: %.2f ms; bare program: %.2f ms\n", shell * 1e3,
                bare * 1e3);
    std::printf("ratio corvane / bare = %.2f (goal <= 3.00): %s\n", shell / bare,
                shell / bare <= 3.0 ? "met" : "NOT met");
  }
  benchmark::Shutdown();
  // The application and its companions keep their data under HOME: when corvane ran, the data
  // directory must be the benchmark's own, never the user's.
  const bool own_home = shell <= 0 || fs::is_directory(bench_dir() / "home" / ".corvane");
  if (!own_home) std::fprintf(stderr, "corvane kept no data in the benchmark's home\n");
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return own_home ? 0 : 1;
}
