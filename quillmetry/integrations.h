// integrations.h
//
// Integrations connect the telemetry client to facilities of its host: each one observes a
// facility so that its use leaves breadcrumbs, or adds a section to exception reports, or both.
// Nothing is patched at run time: an integration installs an observer on one of base's seams
// (base::http's exchange observer, the process runner's observer, the log dispatch hook, the
// standard-output writer's observer) or is an adapter a host puts in front of a library.
//
//   IntegrationRegistry    the integrations that add context to exception reports (report
//                          step 6); one per process, built on first use, when it registers
//                          the frameworks a host provided (provide_framework).
//   install_integration    the facade's live integrations: each identifier is set up at most
//                          once per process, however often the client is started.
//   StdlibIntegration      "stdlib": HTTP exchanges -> `http`, child processes -> `subprocess`.
//   LoggingIntegration     "logging": records at its level and above -> a breadcrumb named
//                          after the logger (ignore_logger keeps loggers out).
//   ConsoleIntegration     "console": every text the standard-output writer writes.
//
// Observers look up the facade's breadcrumb tracker at each event: before the first start
// nothing is recorded. No error of an integration reaches the observed facility's caller.
// Thread safety: everything here may be used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmetry/value.h"

namespace quillmetry {

class Integration {
 public:
  explicit Integration(std::optional<std::string> identifier, Value options = Value(Map{}))
      : identifier_(std::move(identifier)), options_(std::move(options)) {}
  virtual ~Integration() = default;
  Integration(const Integration&) = delete;
  Integration& operator=(const Integration&) = delete;

  // None: never registered.
  const std::optional<std::string>& identifier() const { return identifier_; }
  const Value& options() const { return options_; }

  // Installs the integration's hooks; the base throws std::logic_error("not implemented").
  virtual void setup_once();
  // The exception report with this integration's section; the base returns it unchanged.
  virtual Value capture_context(Value exception_data);

 private:
  std::optional<std::string> identifier_;
  Value options_;
};

// Builds one framework integration with no options (what "the framework can be loaded" means
// in a native program: the host links the adapter and provides its row).
using FrameworkFactory = std::function<std::shared_ptr<Integration>()>;

// The framework table's rows, probed in this order.
inline constexpr std::string_view kFrameworkTable[] = {"fullstack_web", "micro_web", "async_web"};

// Fills the framework table's row `identifier` (one of kFrameworkTable); false for another name.
bool provide_framework(std::string_view identifier, FrameworkFactory factory);

class IntegrationRegistry final {
 public:
  // Runs auto_detect_frameworks.
  IntegrationRegistry();

  // Registers each provided framework of the table, in table order, that is not registered
  // yet; a factory or setup that throws skips its row.
  void auto_detect_frameworks();
  // Stores the integration under its identifier (replacing an earlier one with the same
  // identifier, which keeps its place) and calls its setup_once; without identifier: ignored.
  void register_integration(std::shared_ptr<Integration> integration);
  // The report after every registered integration's capture_context, in registration order.
  Value get_all_context(Value exception_data) const;

  std::vector<std::shared_ptr<Integration>> integrations() const;
  std::shared_ptr<Integration> find(std::string_view identifier) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Integration>> integrations_;  // guarded by mu_
};

IntegrationRegistry& get_integration_registry();

// The facade's list of live integrations. install_integration sets `integration` up and appends
// it unless one with the same identifier is already live, which it then returns instead (a
// second start must not double every breadcrumb). setup_once's error goes to the caller, and
// the integration is then not live.
std::shared_ptr<Integration> install_integration(std::shared_ptr<Integration> integration);
std::vector<std::shared_ptr<Integration>> live_integrations();

// The first live integration of type T, or null.
template <typename T>
std::shared_ptr<T> first_live_integration() {
  for (const auto& i : live_integrations()) {
    if (auto t = std::dynamic_pointer_cast<T>(i)) return t;
  }
  return nullptr;
}

// Client integrations (databases, caches) a host enables by linking their adapter; start
// installs each one after the three live ones (a factory or setup that throws is skipped).
void provide_client_integration(std::string identifier, FrameworkFactory factory);
// Installs the three live integrations, then every provided client integration; `on_skip`
// gets the error text of one that failed.
void install_live_integrations(const std::function<void(const std::string&)>& on_skip = {});

// --- shared rules -----------------------------------------------------------------------

// The URL a breadcrumb records: scheme, host, a port only when it is not the scheme's default,
// path ("/" when empty) and query; never user-info or fragment. Text that is not an absolute
// http(s) URL is returned as it is.
std::string breadcrumb_url(std::string_view url);
// "error" for 500 and above, "warning" for 400 to 499, else "info".
std::string_view http_level(int status);
// `value` rounded to two decimals the way its "%.2f" text rounds (half to even on the exact
// binary value: 2.675 -> 2.67), for the adapters' duration fields.
double round_two_decimals(double value);

// --- live integrations -----------------------------------------------------------------

class StdlibIntegration final : public Integration {
 public:
  StdlibIntegration() : Integration("stdlib") {}
  void setup_once() override;
  // The launch's description: its arguments joined by spaces when fewer than 100, else the
  // first 100 characters of the list's text form; "subprocess" when there are none.
  static std::string describe(const std::vector<std::string>& argv);
};

class LoggingIntegration final : public Integration {
 public:
  // A breadcrumb level of none turns the breadcrumb handler off. The event level is kept and
  // unused.
  explicit LoggingIntegration(std::optional<int> breadcrumb_level = 20, int event_level = 40);
  void setup_once() override;

  std::optional<int> breadcrumb_level() const { return breadcrumb_level_; }
  int event_level() const { return event_level_; }

 private:
  std::optional<int> breadcrumb_level_;
  int event_level_;
};

// Adds a logger-name pattern ("*", "?", "[...]") to the process-wide ignored set.
void ignore_logger(std::string_view pattern);
// True when `name` is in the ignored set or matches one of its patterns.
bool is_ignored_logger(std::string_view name);
// The breadcrumb level of a log level number ("notset", "debug", "info", "warning", "error",
// "fatal"; another number: its level name in lower case).
std::string breadcrumb_level_name(int level);
// The record's extra fields a breadcrumb carries: every one that is not a standard record
// field and whose name does not begin with "_".
Value log_breadcrumb_data(const Value& extras);

class ConsoleIntegration final : public Integration {
 public:
  explicit ConsoleIntegration(bool capture_print = true);
  void setup_once() override;
  bool capture_print() const { return capture_print_; }

 private:
  bool capture_print_;
};

}  // namespace quillmetry
