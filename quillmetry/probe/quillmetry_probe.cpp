// quillmetry-probe: a test-only host of the telemetry client, so black-box tests can watch what
// a real process reports. Built with the tests only.
//
//   quillmetry-probe --server-url URL --api-key KEY [--config FILE] STEP...
//
// Starts the client (service "quillmetry-probe", crash record in the data directory), runs the
// steps in order and returns 0 through the normal end of a program (the client's exit step sends
// what is queued). Steps:
//   breadcrumb=TEXT      a breadcrumb
//   event=NAME           a custom event
//   thread-throw=N|MSG   a spawn_thread thread N throws std::runtime_error(MSG); joined
//   caught-payment       process_payment() throws std::invalid_argument("bad amount"), caught
//   caught-stoi          std::stoi("x"), caught
//   caught-library       the JSON library throws from its own header (a missing key), caught
//   thread-overflow=N    a spawn_thread thread N recurses until its stack overflows (fatal)
//   park=A|B             a spawn_thread thread A and a plain std::thread with the OS name B,
//                        both waiting until the process ends
//   sleep=SECONDS        waits
//   sent=N               waits (at most a minute) until the sender has sent N events
//   restart              stops the client and starts it again
//   get=URL              a GET through base::http's client (a transport failure is ignored)
//   spawn=ARGS           runs the space-separated argument list through the process runner
//   log=LOGGER|MESSAGE   an info record of LOGGER, with the extra field user_id 7
//   print=TEXT           TEXT as a line through the standard-output writer
//   throw=MESSAGE        a std::runtime_error leaves main
//   app-throw=MESSAGE    the same, thrown by the application code below
//   chain                in a handler of std::out_of_range("root") std::invalid_argument("middle")
//                        is thrown, in whose handler std::throw_with_nested(
//                        std::runtime_error("outer")) leaves main
//   segv                 a fatal SIGSEGV
//   terminate            a noexcept function throws std::runtime_error("terminated")
//   terminate=N          the same with a message of N letters "x"
//   temp-link=PATH       a link to PATH at the crash record's temporary name for this process
// The steps that the tracing of caught exceptions should see throw from tests/support's
// traced_app: this file lies in the client's folder, whose own throws tracing leaves alone.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/line_writer.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/run_main.h"
#include "base/stop.h"
#include "base/text.h"
#include "base/thread.h"
#include "quillmetry/quillmetry.h"
#include "tests/support/traced_app.h"

namespace {

volatile bool g_keep_recursing = true;

// Each call keeps a kilobyte on the stack until the thread's stack is gone.
__attribute__((noinline)) int overflow(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (g_keep_recursing) return overflow(depth + 1) + frame[0];
  return frame[0];
}

__attribute__((noinline)) void ends_in_terminate(const std::string& message) noexcept {
  // A throw out of a noexcept function: the runtime calls std::terminate.
  [&](bool always) {
    if (always) throw std::runtime_error(message);
  }(true);
}

__attribute__((noinline)) void fault() {
  // A page the process may not touch: a real fault in the program's own code (a null store
  // would be caught by the undefined-behaviour checks of a sanitized build first).
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

void chain() {
  try {
    throw std::out_of_range("root");
  } catch (...) {
    try {
      throw std::invalid_argument("middle");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  }
}

[[noreturn]] void park_forever() {
  for (;;) ::pause();
}

int usage() {
  std::fputs("usage: quillmetry-probe --server-url URL --api-key KEY [--config FILE] STEP...\n",
             stderr);
  return 2;
}

int run(int argc, char** argv) {
  quillmetry::StartOptions options;
  std::vector<std::string> steps;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--server-url" || arg == "--api-key" || arg == "--config") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--server-url") options.server_url = value;
      if (arg == "--api-key") options.api_key = value;
      if (arg == "--config") options.config_file = value;
    } else if (arg.rfind("--", 0) == 0) {
      return usage();
    } else {
      steps.push_back(arg);
    }
  }
  if (!options.server_url || !options.api_key) return usage();
  const std::filesystem::path record = base::paths::data_file("pending_crash.json");
  std::error_code ec;
  std::filesystem::create_directories(record.parent_path(), ec);
  options.crash_record = {record, "quillmetry-probe", "2.0.0"};
  quillmetry::start(options);

  for (const std::string& step : steps) {
    const auto eq = step.find('=');
    const std::string name = step.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : step.substr(eq + 1);
    if (name == "breadcrumb") {
      quillmetry::add_breadcrumb(value);
    } else if (name == "event") {
      quillmetry::track_event(value);
    } else if (name == "thread-throw") {
      const auto bar = value.find('|');
      const std::string thread = value.substr(0, bar);
      const std::string message = bar == std::string::npos ? std::string() : value.substr(bar + 1);
      base::spawn_thread(thread, [message] { throw std::runtime_error(message); }).join();
    } else if (name == "caught-payment") {
      try {
        corvane_test::process_payment();
      } catch (const std::exception&) {
      }
    } else if (name == "caught-stoi") {
      try {
        (void)corvane_test::parse_count("x");
      } catch (const std::exception&) {
      }
    } else if (name == "caught-library") {
      try {
        (void)corvane_test::read_port("{}");
      } catch (const std::exception&) {
      }
    } else if (name == "thread-overflow") {
      base::spawn_thread(value, [] { (void)overflow(0); }).join();
    } else if (name == "park") {
      const auto bar = value.find('|');
      const std::string os_name =
          bar == std::string::npos ? std::string("parked") : value.substr(bar + 1);
      // Both stay until the process ends (through _exit, with them still parked); the step ends
      // once both run under their names.
      auto ready = std::make_shared<std::latch>(2);
      base::spawn_thread(value.substr(0, bar), [ready] {
        ready->count_down();
        park_forever();
      }).detach();
      std::thread([os_name, ready] {
        pthread_setname_np(pthread_self(), os_name.substr(0, 15).c_str());
        ready->count_down();
        park_forever();
      }).detach();
      ready->wait();
    } else if (name == "sent") {
      const auto total_sent = [] {
        return quillmetry::get_stats()["sender"]["total_sent"].get<long long>();
      };
      const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (total_sent() < std::stoll(value) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else if (name == "sleep") {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(value)));
    } else if (name == "restart") {
      quillmetry::stop(3.0);
      quillmetry::start(options);
    } else if (name == "get") {
      base::http::Request request;
      request.url = value;
      try {
        base::http::CurlClient().send(request);
      } catch (const std::exception&) {
      }
    } else if (name == "spawn") {
      base::RunOptions run;
      for (const auto piece : base::text::split(value)) run.argv.emplace_back(piece);
      base::system_process_runner().run(run);
    } else if (name == "log") {
      const auto bar = value.find('|');
      base::log::get(value.substr(0, bar))
          .log(base::log::Level::kInfo, bar == std::string::npos ? "" : value.substr(bar + 1),
               base::json::Value{{"user_id", 7}, {"_private", 1}, {"lineno", 3}});
    } else if (name == "print") {
      base::stdout_writer().write_line(value);
    } else if (name == "throw") {
      throw std::runtime_error(value);
    } else if (name == "app-throw") {
      corvane_test::fail_sync(value);
    } else if (name == "chain") {
      chain();
    } else if (name == "segv") {
      fault();
    } else if (name == "terminate") {
      ends_in_terminate(eq == std::string::npos ? "terminated"
                                                : std::string(std::stoul(value), 'x'));
    } else if (name == "temp-link") {
      const std::string temp = record.string() + ".tmp." + std::to_string(::getpid());
      std::filesystem::create_symlink(value, temp);
    } else {
      std::fprintf(stderr, "unknown step: %s\n", step.c_str());
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  base::ignore_sigpipe();
  base::set_main_thread_name();
  base::run_main([&] { return run(argc, argv); });
}
