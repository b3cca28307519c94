/*
 * Exercises the instrumentation end to end. The first test runs hooked tasks on a real io_context
 * and checks their created and done events, covering a normal finish, a cancellation, a failure
 * and an unnamed task, plus the absence of events after cleanup. The second test starts the client
 * against a fake HTTP service and checks that async_track and track_async_context events arrive at
 * its ingest endpoint in order.
 */
#include "quillmetry/integrations/async_instrumentation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include "quillmetry/event_queue.h"
#include "quillmetry/quillmetry.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/scoped_env.h"

namespace quillmetry::async {
namespace {

using Json = base::json::Value;

asio::awaitable<void> finishes() { co_return; }

// The 30-second timer does not expire within the test, so this task ends only through its
// cancellation slot.
asio::awaitable<void> waits_long() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(30));
  co_await timer.async_wait(asio::use_awaitable);
}

// The three nested calls give the traceback several frames. The test only requires 1 to 5 lines,
// with the last one holding the message.
void level3() { throw std::runtime_error("task broke"); }
void level2() { level3(); }
void level1() { level2(); }
asio::awaitable<void> fails() {
  level1();
  co_return;
}

// Pops until the queue is empty, keeping queue order.
std::vector<Json> drain(EventQueue& queue) {
  std::vector<Json> out;
  while (auto e = queue.pop()) out.push_back(e->to_json());
  return out;
}

TEST(AsyncInstrumentation, TasksOnARealIoContextCreatedDoneCancelledFailedAndHookedOnce) {
  auto queue = std::make_shared<EventQueue>();
  auto instrumentation = std::make_shared<AsyncInstrumentation>(queue);
  instrumentation->setup_hooks();
  // If the second call hooked again, each task would be wrapped twice and the count of 4 created
  // events would fail.
  instrumentation->setup_hooks();  // hooks once: each task is seen once
  EXPECT_EQ(instrumentation->get_stats().to_json(), (Json{{"active_tasks", 0}, {"patched", true}}));

  asio::io_context io;
  asio::cancellation_signal cancel;
  // The four tasks cover a normal finish, a cancellable wait, a failure and an unnamed task.
  spawn(io, finishes(), "finishes");
  spawn(io, waits_long(), "waits", cancel.slot());
  spawn(io, fails(), "fails");
  spawn(io, finishes());
  // poll runs ready work without blocking. Three tasks finish, and the waiting one stays live,
  // giving active_tasks 1.
  io.poll();
  EXPECT_EQ(instrumentation->get_stats().to_json()["active_tasks"], 1);
  // Terminal cancellation aborts the timer wait with operation_aborted, which done reports as
  // cancelled.
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(instrumentation->get_stats().to_json()["active_tasks"], 0);

  const std::vector<Json> events = drain(*queue);
  std::vector<Json> created, done;
  for (const auto& e : events) {
    EXPECT_TRUE(e["ts"].is_number());
    (e["event"] == "async_task_created" ? created : done).push_back(e);
  }
  ASSERT_EQ(created.size(), 4u);
  // Each created event must have a matching done event, and the cancelled wait must have been
  // counted as done.
  ASSERT_EQ(done.size(), 4u);
  EXPECT_EQ(created[0]["task_name"], "finishes");
  EXPECT_EQ(created[3]["task_name"],
            "Task-" + std::to_string(created[3]["task_id"].get<long long>()));
  // The file comes from the source_location of the spawn call in this test file.
  EXPECT_NE(
      created[0]["coroutine"]["file"].get<std::string>().find("async_instrumentation_test.cpp"),
      std::string::npos);
  EXPECT_GT(created[0]["coroutine"]["line"].get<int>(), 0);

  std::map<std::string, Json> by_name;
  // Indexing by name is needed because done events arrive in scheduling order.
  for (const auto& d : done) by_name[d["task_name"]] = d;
  EXPECT_EQ(by_name["finishes"]["cancelled"], false);
  EXPECT_FALSE(by_name["finishes"].contains("exception"));
  EXPECT_EQ(by_name["waits"]["cancelled"], true);
  EXPECT_FALSE(by_name["waits"].contains("exception"));
  const Json failed = by_name["fails"];
  EXPECT_EQ(failed["cancelled"], false);
  EXPECT_EQ(failed["exception"]["type"], "runtime_error");
  EXPECT_EQ(failed["exception"]["msg"], "task broke");
  ASSERT_TRUE(failed["exception"]["traceback"].is_array());
  EXPECT_LE(failed["exception"]["traceback"].size(), 5u);
  EXPECT_GE(failed["exception"]["traceback"].size(), 1u);
  EXPECT_NE(failed["exception"]["traceback"].back().get<std::string>().find("task broke"),
            std::string::npos)
      << failed.dump();

  // After cleanup the restored plain spawn pushes nothing. restart is needed because the previous
  // run_for stopped the io_context when it ran out of work.
  instrumentation->cleanup_hooks();
  spawn(io, finishes(), "after");
  io.restart();
  io.run_for(std::chrono::seconds(1));
  EXPECT_TRUE(drain(*queue).empty());
}

asio::awaitable<int> doubled(int x) { co_return 2 * x; }
// The exception surfaces at the caller's co_await, so async_track reports async_function_error and
// rethrows.
asio::awaitable<int> refuses(int) {
  throw std::invalid_argument("no");
  co_return 0;
}

struct Resource {
  asio::awaitable<int> enter() { co_return 7; }
  // Returns true whenever an error is given, so the scope's exit reports that the error was
  // suppressed.
  asio::awaitable<bool> exit(std::exception_ptr error) {
    co_return error != nullptr;
  }  // suppresses
};

TEST(AsyncInstrumentation, TrackedFunctionsAndScopesReachTheClient) {
  corvane_test::ScopedEnv no_disable{"QUILLMETRY_DISABLE_AUTO", std::nullopt};
  // The per-process name keeps parallel test runs from sharing the empty config file.
  const auto config =
      std::filesystem::temp_directory_path() / ("qm-async-" + std::to_string(::getpid()) + ".yaml");
  std::ofstream(config) << "";
  corvane_test::FakeHttpService service;
  service.answer("/auth/session", {200, R"({"session_token":"tok"})", {}, 0});
  service.answer("/ingest", {200, "{}", {}, 0});
  StartOptions o;
  o.api_key = "qmk_live_0123456789abcdefghijklmnopqrstuvwxyzABCDE";
  o.server_url = service.origin();
  o.config_file = config;
  // A 0.05 s batch wait makes the sender flush soon, so the polling loop below ends quickly.
  o.config = Json{{"sender", {{"max_batch_wait", 0.05}}}};
  start(o);

  asio::io_context io;
  auto tracked = async_track("doubled", "shop.pricing", doubled);
  auto failing = async_track("refuses", "shop.pricing", refuses);
  Resource resource;
  int result = 0, entered = 0;
  bool suppressed = false;
  std::string error;
  // Plain co_spawn is used, not spawn, so no task events appear and all async_ events come from
  // the tracker and the scope.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await tracked(21);
        try {
          co_await failing(1);
        } catch (const std::invalid_argument& e) {
          error = e.what();
        }
        auto scope = track_async_context(resource, "cart");
        entered = co_await scope.enter();
        // The error is passed to exit, so the exit event carries an exception brief.
        suppressed = co_await scope.exit(std::make_exception_ptr(std::runtime_error("left")));
      },
      [](std::exception_ptr) {});
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_EQ(error, "no");
  EXPECT_EQ(entered, 7);
  EXPECT_TRUE(suppressed);
  // rfind(prefix, 0) == 0 is a prefix test. Bodies that fail to parse are skipped.
  auto async_events = [&] {
    std::vector<Json> out;
    for (const auto& r : service.requests_to("/ingest")) {
      const auto body = base::json::parse(r.body);
      if (!body) continue;
      for (const auto& e : (*body)["events"]) {
        if (e.value("event", "").rfind("async_", 0) == 0) out.push_back(e);
      }
    }
    return out;
  };
  // The sender delivers them within its batch wait; bounded.
  std::vector<Json> events;
  // Polls at most 200 × 50 ms = 10 s for the six events.
  for (int i = 0; i < 200 && (events = async_events()).size() < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // stop and the removal run before the ASSERT, so a failing count still shuts the client down.
  stop(5.0);
  std::filesystem::remove(config);
  ASSERT_EQ(events.size(), 6u) << Json(events).dump();
  EXPECT_EQ(events[0]["event"], "async_function_start");
  EXPECT_EQ(events[0]["func"], "doubled");
  EXPECT_EQ(events[0]["module"], "shop.pricing");
  EXPECT_EQ(events[1]["event"], "async_function_complete");
  EXPECT_GE(events[1]["duration_ms"].get<double>(), 0.0);
  EXPECT_EQ(events[2]["event"], "async_function_start");
  EXPECT_EQ(events[3]["event"], "async_function_error");
  // The brief holds only type and msg, with no traceback.
  EXPECT_EQ(events[3]["exception"], (Json{{"type", "invalid_argument"}, {"msg", "no"}}));
  EXPECT_EQ(events[4]["event"], "async_context_enter");
  EXPECT_EQ(events[4]["name"], "cart");
  EXPECT_EQ(events[5]["event"], "async_context_exit");
  EXPECT_EQ(events[5]["exception"], (Json{{"type", "runtime_error"}, {"msg", "left"}}));
}

}  // namespace
}  // namespace quillmetry::async
