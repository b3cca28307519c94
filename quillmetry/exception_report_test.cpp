/*
 * Tests for the exception report: stack capture per thrown object, the cause/context chain and its
 * display, type names, the repository and environment helpers, the snapshot's processor,
 * connection and thread figures, and the instrumentation hooks end to end. The CaptureOn fixture
 * switches throw capture on for one test and off again after it, so later tests start with it off.
 * The snapshot tests drive figures through PlayedMetrics and a manual clock. The
 * ConnectionsOfTheProcessFromProc test reads the real /proc of this process.
 */
#include "quillmetry/exception_report.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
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
#include "tests/support/manual_clock.h"

namespace quillmetry {
namespace {

using Json = base::json::Value;

std::string text(const Value& map, const char* key) {
  const Value* v = map.find(key);
  return v != nullptr && v->is<std::string>() ? v->as<std::string>() : "<none>";
}

// Kept out of line so the throw has a frame of its own; frames[0] can then name this function and
// this file.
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
  // The frames are looked up by the thrown object that `error` points to.
  const auto frames = thrown_stack(error);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].function, "quillmetry::(anonymous namespace)::process_payment");
  EXPECT_NE(frames[0].file.find("exception_report_test.cpp"), std::string::npos) << frames[0].file;
  EXPECT_GT(frames[0].line, 0);
  // An exception_ptr made without a throw never passed the throw hook, so it has no frames.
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
        // outer nests middle (its cause), and middle was thrown while root was being handled (its
        // context). The chain therefore runs outer, middle, root.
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
  // `chained_via` on an element names the link to the next element, so the last element has none.
  EXPECT_EQ(text(chain[0], "chained_via"), "cause");
  EXPECT_EQ(text(chain[1], "type"), "invalid_argument");
  EXPECT_EQ(text(chain[1], "chained_via"), "context");
  EXPECT_EQ(text(chain[2], "message"), "root");
  EXPECT_EQ(chain[2].find("chained_via"), nullptr);
  // The labels come from the links: a cause reads "Caused by", a context reads "During handling
  // of".
  EXPECT_EQ(ExceptionChainProcessor::format_chain_for_display(chain),
            "Exception: runtime_error: outer\n\xe2\x86\xb3 Caused by: invalid_argument: middle\n"
            "\xe2\x86\xb3 During handling of: out_of_range: root");
  EXPECT_TRUE(ExceptionChainProcessor::has_exception_type(chain, "out_of_range"));
  EXPECT_FALSE(ExceptionChainProcessor::has_exception_type(chain, "bad_alloc"));

  // With no breadcrumbs and no snapshot, the event leaves both keys out. `file` is the base name
  // of the throwing frame's file.
  const Value event =
      build_exception_event(error, ReportInputs{"MainThread", {}, std::nullopt, nullptr, nullptr});
  const Value& exception = *event.find("exception");
  EXPECT_EQ(text(exception, "type"), "runtime_error");
  // root_cause carries only the type and message of the chain's last element.
  EXPECT_EQ(*exception.find("root_cause"),
            Value::object({{"type", "out_of_range"}, {"message", "root"}}));
  EXPECT_EQ(text(event, "file"), "exception_report_test.cpp");
  EXPECT_EQ(*event.find("context"), Value::object({{"source", "sys_excepthook"}}));
  EXPECT_EQ(event.find("breadcrumbs"), nullptr);
  EXPECT_EQ(event.find("enhanced_context"), nullptr);
}

// nest(n) throws n+1 exceptions, each nesting the one below it. nest(11) therefore gives a chain
// of 12 elements.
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
  // The 12 elements are cut to MAX_CHAIN_LENGTH.
  ASSERT_EQ(chain.size(), 8u);
  // The last kept element still says "cause", which shows there was more beyond the cut.
  EXPECT_EQ(text(chain.back(), "chained_via"), "cause") << "the cut is visible";
}

TEST(ExceptionTypeNames, UnqualifiedQualifiedAndWrapped) {
  EXPECT_EQ(exception_type_names(std::make_exception_ptr(std::runtime_error("x"))).full_type,
            "runtime_error");
  // A namespaced class has its qualified name joined with "." in full_type and only the class name
  // in type.
  EXPECT_EQ(exception_type_names(std::make_exception_ptr(base::RegexError("p", "m", 0))).full_type,
            "base.RegexError");
  EXPECT_EQ(exception_type_names(std::make_exception_ptr(base::RegexError("p", "m", 0))).type,
            "RegexError");
  // A null exception_ptr has no type, so it reads "Unknown".
  EXPECT_EQ(exception_type_names(nullptr).type, "Unknown");
  // without_parameters drops the parameter list, a trailing const and a clone suffix. It keeps
  // template arguments and operator().
  EXPECT_EQ(without_parameters("ns::A<int>::run(int, char const*) const"), "ns::A<int>::run");
  EXPECT_EQ(without_parameters("ns::Call::operator()(int) [clone .cold]"), "ns::Call::operator()");
  EXPECT_EQ(without_parameters("main"), "main");
}

TEST(ReportParts, RepositoryContextAndEnvironmentVariables) {
  // Without any repositories, the context still says auto-fix is off.
  EXPECT_EQ(repository_context(nullptr)["auto_fix_enabled"], false);
  // Both the scp-like form and the https form with a trailing slash give owner/name. A host these
  // forms do not match gives null.
  EXPECT_EQ(repository_context(Json::array({"git@github.com:corvane/app.git"}))["repo_full_name"],
            "corvane/app");
  EXPECT_EQ(repository_context(Json::array({"https://github.com/corvane/app/"}))["repo_full_name"],
            "corvane/app");
  EXPECT_EQ(repository_context(Json::array({"https://example.com/x.git"}))["repo_full_name"],
            nullptr);

  // PATH and HOME are plain variables. APP_MODE holds MODE. DEBUG_TOKEN holds DEBUG but is left
  // out. UNRELATED matches neither rule. PATH's 300 characters are cut to 200 and a marker is
  // added.
  const Json vars = reported_env_vars({"APP_MODE=fast", "DEBUG_TOKEN=s3cret",
                                       "PATH=" + std::string(300, 'p'), "HOME=/h", "UNRELATED=1"});
  EXPECT_EQ(vars, (Json{{"PATH", std::string(200, 'p') + "...(truncated)"},
                        {"HOME", "/h"},
                        {"APP_MODE", "fast"}}));
}

// Figures the test plays; a failure is a thrown error, as a broken reader would give.
class PlayedMetrics final : public ProcessMetrics {
 public:
  // 100 MiB, so the snapshot's process_rss_mb reads 100.0.
  std::optional<std::uint64_t> resident_bytes() override { return 100 * 1048576ull; }
  std::optional<std::uint64_t> virtual_bytes() override { return 300 * 1048576ull; }
  std::optional<double> cpu_seconds() override {
    // A throwing reader stands in for a figure that cannot be read. The capture turns it into an
    // error entry.
    if (fail_cpu) throw std::runtime_error("stat unreadable");
    return cpu;
  }
  std::optional<CpuTimes> cpu_times() override { return CpuTimes{cpu, 0.0}; }
  std::optional<int> thread_count() override { return 1; }
  std::optional<int> open_descriptors() override { return 3; }
  std::optional<SystemCpuTimes> system_cpu_times() override { return system; }
  std::optional<int> connection_count() override { return connections; }

  double cpu = 10.0;
  SystemCpuTimes system{100.0, 1000.0};
  std::optional<int> connections = 2;
  bool fail_cpu = false;
};

// One capture object keeps the previous processor reading, so the second call measures against the
// first.
TEST(Snapshot, ProcessorUseBetweenMeasurementsAndCounts) {
  auto metrics = std::make_shared<PlayedMetrics>();
  corvane_test::ManualClock clock;
  const EnhancedContextCapture capture(Json::object(), metrics, &clock);

  const Json first = capture.capture_system_info();
  EXPECT_EQ(first["memory"]["process_rss_mb"], 100.0);
  EXPECT_EQ(first["memory"]["process_vms_mb"], 300.0);
  const Json& cpu = first["cpu"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : cpu.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"process_percent", "system_percent", "system_count",
                                            "system_load_avg"}));
  // The first measurement has no previous reading, so both percentages are 0.0.
  EXPECT_EQ(cpu["process_percent"], 0.0);
  EXPECT_EQ(cpu["system_percent"], 0.0);
  EXPECT_GE(cpu["system_count"].get<long>(), 1);
  EXPECT_EQ(cpu["system_load_avg"].size(), 3u);

  // Two seconds later the process used one second, the machine 30 of 100 processor seconds.
  clock.advance_seconds(2.0);
  metrics->cpu += 1.0;
  metrics->system = {130.0, 1100.0};
  const Json second = capture.capture_system_info();
  // The process went from 10 to 11 processor seconds over 2 clock seconds: 1 / 2 = 50%. Machine
  // busy time went from 100 to 130 out of a total of 1000 to 1100: 30 / 100 = 30%.
  EXPECT_DOUBLE_EQ(second["cpu"]["process_percent"].get<double>(), 50.0);
  EXPECT_DOUBLE_EQ(second["cpu"]["system_percent"].get<double>(), 30.0);

  metrics->fail_cpu = true;
  const Json failed = capture.capture_system_info();
  // The failing read ends the system section. Memory was already filled in and stays; cpu is left
  // out; the message names the reader's error.
  EXPECT_EQ(failed["error"], "Failed to capture system info: stat unreadable");
  EXPECT_TRUE(failed.contains("memory")) << "what was complete stays";
  EXPECT_FALSE(failed.contains("cpu"));

  const Json runtime = capture.capture_runtime_info();
  EXPECT_EQ(runtime["open_files_count"], 3);
  EXPECT_EQ(runtime["connections_count"], 2);
  metrics->connections.reset();
  // A connection count that cannot be read drops the key instead of reporting 0.
  EXPECT_FALSE(capture.capture_runtime_info().contains("connections_count"));
}

TEST(Snapshot, ConnectionsOfTheProcessFromProc) {
  ProcProcessMetrics metrics;
  const auto before = metrics.connection_count();
  ASSERT_TRUE(before.has_value());
  // A listening socket on loopback counts as one connection of the process.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_EQ(metrics.connection_count(), *before + 1);
  ::close(fd);
  // Closing the socket takes the count back to what it was.
  EXPECT_EQ(metrics.connection_count(), *before);
  const auto system = metrics.system_cpu_times();
  ASSERT_TRUE(system.has_value());
  // The machine's total processor time includes idle time, so it exceeds busy time.
  EXPECT_GT(system->total_seconds, system->busy_seconds);
}

// spawn_thread threads that wait until released; detached ones may outlive the test body.
class ParkedThreads {
 public:
  // Opens the gate for every parked thread, then joins only the joined ones. Detached threads wake
  // and end on their own; they keep the Gate alive through their shared_ptr copy.
  ~ParkedThreads() {
    {
      std::lock_guard<std::mutex> lock(gate_->mu);
      gate_->open = true;
    }
    gate_->cv.notify_all();
    for (auto& t : joinable_) t.join();
  }
  // Returns once the thread runs under its name.
  void start(const std::string& name, bool detach) {
    // start waits on this future, so a thread is running under its name before any capture can
    // list it.
    std::promise<void> running;
    std::future<void> started = running.get_future();
    std::thread t = base::spawn_thread(name, [gate = gate_, &running] {
      running.set_value();
      std::unique_lock<std::mutex> lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->open; });
    });
    // Without this wait, the capture could miss the thread or see it before it has its name.
    started.wait();
    if (detach) {
      t.detach();
    } else {
      joinable_.push_back(std::move(t));
    }
  }

 private:
  // Shared by the parked threads and their owner; `open` is read under `mu` in the condition wait.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;  // guarded by mu
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::vector<std::thread> joinable_;
};

// Each listed thread's daemon flag by name; `blocking` counts those that are not daemons.
std::map<std::string, bool> daemon_flags(const Json& section, std::size_t* blocking) {
  // Counts the threads flagged false into `blocking`. When two threads share a name, the map keeps
  // the later flag.
  std::map<std::string, bool> out;
  *blocking = 0;
  for (const Json& t : section["threads"]) {
    const bool daemon = t["daemon"].get<bool>();
    if (!daemon) ++*blocking;
    out[t["name"].get<std::string>()] = daemon;
  }
  return out;
}

TEST(Snapshot, DetachedThreadsAreDaemonsAndOnlyTheOthersCountTowardsTheWarning) {
  const EnhancedContextCapture capture;
  std::size_t before = 0;
  (void)daemon_flags(capture.capture_thread_info(), &before);
  // A baseline above 10 would already trigger the warning and make the later steps meaningless.
  ASSERT_LE(before, 10u) << "the test process itself has few threads";

  ParkedThreads parked;
  // Twelve detached threads are all daemons. They add to thread_count but not to the count behind
  // the warning.
  for (int i = 0; i < 12; ++i) parked.start("detached-" + std::to_string(i), true);
  std::size_t blocking = 0;
  Json section = capture.capture_thread_info();
  auto flags = daemon_flags(section, &blocking);
  EXPECT_GT(section["thread_count"].get<std::size_t>(), 12u);
  EXPECT_EQ(flags["detached-0"], true);
  EXPECT_EQ(flags["detached-11"], true);
  EXPECT_EQ(flags["MainThread"], false);
  // The warning appears only when more than 10 threads are not daemons.
  EXPECT_EQ(section.contains("warning"), blocking > 10) << section.dump();

  // Adds just enough joined threads to pass 10. For example, a blocking count of 2 adds 9, giving
  // 11. A count already at 11 or more adds 1.
  const std::size_t joined = blocking < 11 ? 11 - blocking : 1;
  for (std::size_t i = 0; i < joined; ++i) parked.start("joined-" + std::to_string(i), false);
  section = capture.capture_thread_info();
  flags = daemon_flags(section, &blocking);
  ASSERT_EQ(flags.count("joined-0"), 1u);
  EXPECT_EQ(flags["joined-0"], false);
  ASSERT_GT(blocking, 10u);
  EXPECT_EQ(section["warning"], "High number of non-daemon threads: " + std::to_string(blocking));
}

TEST(Instrumentation, ThreadFailureIsReportedAndThePreviousHookRunsOnce) {
  std::atomic<int> previous_calls{0};
  base::ThreadExceptionHook before = base::set_thread_exception_hook(
      [&](const std::string&, std::exception_ptr) { ++previous_calls; });
  auto base_queue = std::make_shared<EventQueue>();
  auto queue = std::make_shared<EnhancedEventQueue>(base_queue);
  auto instrumentation = std::make_shared<RuntimeInstrumentation>(queue, Json::object());
  instrumentation->setup_hooks();
  // While the hooks are in, the failure is reported and then forwarded to the earlier hook.
  base::spawn_thread("worker-7", [] { throw std::runtime_error("worker failed"); }).join();
  instrumentation->cleanup_hooks();
  // After cleanup, the earlier hook is back in place. This failure reaches it directly and is not
  // reported, so it is called twice and one event is queued.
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
  // The traceback keeps at most 5 lines and ends with "type: message" and a newline.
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
  // A main-program event carries these keys in this order. The breadcrumbs and the snapshot are
  // present because the instrumentation supplies them.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ts", "pid", "thread", "event", "exception", "context",
                                      "func", "file", "line", "breadcrumbs", "enhanced_context",
                                      "context_size_bytes", "repository_context"}));
  EXPECT_EQ(text(event, "func"), "quillmetry::(anonymous namespace)::process_payment");
  const Value& snapshot = *event.find("enhanced_context");
  EXPECT_NE(snapshot.find("system"), nullptr);
  EXPECT_NE(snapshot.find("environment"), nullptr);
  EXPECT_EQ(*snapshot.find("runtime")->find("runtime_implementation"), Value("GCC"));
}

}  // namespace
}  // namespace quillmetry
