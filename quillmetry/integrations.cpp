/*
 * Implements the process-wide integration tables, the per-process registry and the three built-in
 * integrations. The framework factories, client factories and live list share one leaked Tables
 * object behind one mutex. Factories are copied out under that mutex and called after it is
 * released, because install_integration takes the same mutex. Each built-in setup_once attaches an
 * observer to a base seam; the HTTP and log seams keep the previous observer and call it first.
 * Observers use a thread-local guard against re-entry, fetch the breadcrumb tracker at each event
 * and swallow their own errors.
 */
#include "quillmetry/integrations.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <utility>

#include "base/http.h"
#include "base/line_writer.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/utf8.h"
#include "quillmetry/bounds.h"
#include "quillmetry/quillmetry.h"

namespace quillmetry {

// Both register_integration and install_integration call setup_once, so a subclass that does not
// override it throws from there; in install_integration that means the integration never becomes
// live.
void Integration::setup_once() { throw std::logic_error("not implemented"); }

Value Integration::capture_context(Value exception_data) { return exception_data; }

// --- registry ---------------------------------------------------------------------------

namespace {

// One mutex guards all three containers; no factory or setup_once is ever called while it is held.
struct Tables {
  std::mutex mu;
  std::map<std::string, FrameworkFactory, std::less<>> frameworks;  // guarded by mu
  std::vector<std::pair<std::string, FrameworkFactory>> clients;    // guarded by mu
  std::vector<std::shared_ptr<Integration>> live;                   // guarded by mu
};

Tables& tables() {
  static Tables* t = new Tables();  // outlives every static destructor that might log
  return *t;
}

// Keeps an observer from recording what its own recording causes (a breadcrumb path that logs).
thread_local bool t_in_observer = false;

// Only the outermost guard on a thread clears the flag. Example: a breadcrumb add that logs
// re-enters on_record on the same thread; that nested guard reports entered() false, so the
// observer returns without recording.
class ObserverGuard {
 public:
  ObserverGuard() : entered_(!t_in_observer) { t_in_observer = true; }
  ~ObserverGuard() {
    if (entered_) t_in_observer = false;
  }
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

}  // namespace

// Any name outside kFrameworkTable returns false and stores nothing. A second call for the same
// row replaces its factory. The registry reads factories only in auto_detect_frameworks, so a
// factory provided later is used only if that is run again.
bool provide_framework(std::string_view identifier, FrameworkFactory factory) {
  if (std::find(std::begin(kFrameworkTable), std::end(kFrameworkTable), identifier) ==
      std::end(kFrameworkTable)) {
    return false;
  }
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mu);
  t.frameworks[std::string(identifier)] = std::move(factory);
  return true;
}

IntegrationRegistry::IntegrationRegistry() { auto_detect_frameworks(); }

void IntegrationRegistry::auto_detect_frameworks() {
  for (std::string_view row : kFrameworkTable) {
    // Rows are matched by the row name, so running this again does not set up an already
    // registered row a second time.
    if (find(row)) continue;
    FrameworkFactory factory;
    {
      Tables& t = tables();
      std::lock_guard<std::mutex> lock(t.mu);
      const auto it = t.frameworks.find(row);
      if (it == t.frameworks.end()) continue;
      factory = it->second;
    }
    try {
      // The factory is called outside t.mu. An empty factory or a null result registers nothing.
      if (auto integration = factory ? factory() : nullptr) register_integration(integration);
    } catch (...) {
      // A framework whose integration cannot be built or set up is skipped silently.
    }
  }
}

void IntegrationRegistry::register_integration(std::shared_ptr<Integration> integration) {
  // identifier() returns an optional, so the comparison below matches only two equal present
  // identifiers.
  if (!integration || !integration->identifier()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = std::find_if(integrations_.begin(), integrations_.end(), [&](const auto& i) {
      return i->identifier() == integration->identifier();
    });
    // Replacing in place keeps the earlier position, so the order used by get_all_context does not
    // change.
    if (it != integrations_.end()) {
      *it = integration;
    } else {
      integrations_.push_back(integration);
    }
  }
  // setup_once runs after the entry is stored and outside mu_; its exception goes to the caller.
  integration->setup_once();
}

// Each capture_context receives the previous one's output. The loop walks a copy returned by
// integrations(), so capture_context may register integrations without deadlocking on mu_.
Value IntegrationRegistry::get_all_context(Value exception_data) const {
  for (const auto& integration : integrations()) {
    exception_data = integration->capture_context(std::move(exception_data));
  }
  return exception_data;
}

std::vector<std::shared_ptr<Integration>> IntegrationRegistry::integrations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return integrations_;
}

std::shared_ptr<Integration> IntegrationRegistry::find(std::string_view identifier) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& i : integrations_) {
    if (i->identifier() && *i->identifier() == identifier) return i;
  }
  return nullptr;
}

IntegrationRegistry& get_integration_registry() {
  // Built on first call (thread-safe static initialisation) and never destroyed, so the
  // constructor's framework probe runs once per process.
  static IntegrationRegistry* registry = new IntegrationRegistry();
  return *registry;
}

// --- live list ----------------------------------------------------------------------------

std::shared_ptr<Integration> install_integration(std::shared_ptr<Integration> integration) {
  // A null integration is neither set up nor stored.
  if (!integration) return nullptr;
  Tables& t = tables();
  // One installation at a time, so two starts cannot both set up the same identifier.
  static std::mutex install_mu;
  std::lock_guard<std::mutex> install_lock(install_mu);
  {
    std::lock_guard<std::mutex> lock(t.mu);
    for (const auto& live : t.live) {
      // An integration without identifier is never matched here, so each one without identifier is
      // set up and appended again.
      if (live->identifier() && live->identifier() == integration->identifier()) return live;
    }
  }
  // t.mu is released during setup, but install_mu stays held, so no other install can slip in
  // between the check and the append. If setup_once throws, push_back never runs.
  integration->setup_once();
  std::lock_guard<std::mutex> lock(t.mu);
  t.live.push_back(integration);
  return integration;
}

std::vector<std::shared_ptr<Integration>> live_integrations() {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.live;
}

// Replacing the factory keeps its position; a new identifier is appended, and this order is the
// install order.
void provide_client_integration(std::string identifier, FrameworkFactory factory) {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mu);
  for (auto& [id, f] : t.clients) {
    if (id == identifier) {
      f = std::move(factory);
      return;
    }
  }
  t.clients.emplace_back(std::move(identifier), std::move(factory));
}

// Errors from the three built-in setups are not caught here and reach the caller; only client
// integrations are skipped through on_skip.
void install_live_integrations(const std::function<void(const std::string&)>& on_skip) {
  install_integration(std::make_shared<StdlibIntegration>());
  install_integration(std::make_shared<LoggingIntegration>());
  install_integration(std::make_shared<ConsoleIntegration>(true));
  // Copying the factories lets them and their setups run without t.mu, which install_integration
  // locks.
  std::vector<std::pair<std::string, FrameworkFactory>> clients;
  {
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mu);
    clients = t.clients;
  }
  for (const auto& [identifier, factory] : clients) {
    try {
      if (factory) install_integration(factory());
    } catch (const std::exception& e) {
      if (on_skip) on_skip(identifier + ": " + e.what());
    } catch (...) {
      if (on_skip) on_skip(identifier + ": unknown error");
    }
  }
}

// --- shared rules ---------------------------------------------------------------------------

std::string breadcrumb_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const std::string scheme = base::text::lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::string(url);
  const std::size_t start = sep + 3;
  const auto end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // The last colon is taken as a port separator only if it comes after the last ']'. "[::1]:8080"
  // splits into host and port; "[::1]" stays whole.
  const auto close = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const std::string_view default_port = scheme == "https" ? "443" : "80";
  std::string out = scheme + "://" + std::string(host);
  if (!port.empty() && port != default_port) out += ":" + std::string(port);
  if (rest.empty() || rest.front() != '/') out += "/";
  out += rest;
  return out;
}

std::string_view http_level(int status) {
  if (status >= 500) return "error";
  if (status >= 400) return "warning";
  return "info";
}

// The result is the double nearest to the two-decimal text, so formatting it again yields the same
// text.
double round_two_decimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return std::strtod(text, nullptr);
}

// --- stdlib ---------------------------------------------------------------------------------

namespace {

// All exceptions are swallowed, so the HTTP caller never sees a breadcrumb failure. The level
// comes from the status: 404 gives "warning", 503 "error".
void record_exchange(const base::http::Exchange& exchange) {
  ObserverGuard guard;
  if (!guard.entered()) return;
  try {
    auto tracker = breadcrumb_tracker();
    if (!tracker) return;
    const std::string url = breadcrumb_url(exchange.url);
    const std::string method(exchange.method);
    tracker->add_breadcrumb(method + " " + url + " [" + std::to_string(exchange.status) + "]",
                            "http", http_level(exchange.status),
                            Value::object({{"method", method},
                                           {"url", url},
                                           {"status_code", exchange.status},
                                           {"reason", std::string(exchange.reason)}}));
  } catch (...) {
  }
}

void record_launch(const base::RunOptions& options, const base::RunResult& result) {
  ObserverGuard guard;
  if (!guard.entered()) return;
  // A launch that failed leaves nothing.
  if (result.outcome == base::RunResult::Outcome::kSpawnFailed || result.pid <= 0) return;
  try {
    auto tracker = breadcrumb_tracker();
    if (!tracker) return;
    List args;
    for (const auto& a : options.argv) args.items.emplace_back(a);
    tracker->add_breadcrumb("Started: " + StdlibIntegration::describe(options.argv), "subprocess",
                            "info",
                            Value::object({{"pid", result.pid}, {"args", Value(std::move(args))}}));
  } catch (...) {
  }
}

// The list's text form: ['a', 'b'] with quotes and backslashes escaped.
std::string list_text(const std::vector<std::string>& argv) {
  // Example: {"a", "it's"} becomes "['a', 'it\'s']".
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ", ";
    out += '\'';
    for (char c : argv[i]) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    out += '\'';
  }
  out += "]";
  return out;
}

}  // namespace

// Below 100 arguments they are joined by spaces without quoting: {"ls", "-l"} gives "ls -l". From
// 100 on, the quoted list text is cut to 100 by base::utf8::cut.
std::string StdlibIntegration::describe(const std::vector<std::string>& argv) {
  if (argv.empty()) return "subprocess";
  if (argv.size() < 100) {
    std::string out;
    for (std::size_t i = 0; i < argv.size(); ++i) {
      if (i > 0) out += ' ';
      out += argv[i];
    }
    return out;
  }
  return base::utf8::cut(list_text(argv), 100);
}

void StdlibIntegration::setup_once() {
  // Setting null returns the current observer, which the wrapper then calls before recording.
  // Between these two calls no HTTP observer is installed.
  base::http::ExchangeObserver previous_http = base::http::set_exchange_observer(nullptr);
  base::http::set_exchange_observer([previous_http](const base::http::Exchange& e) {
    if (previous_http) previous_http(e);
    record_exchange(e);
  });
  base::set_process_observer(record_launch);
}

// --- logging ----------------------------------------------------------------------------------

namespace {

// ignore_logger only appends to this list; duplicates are kept and nothing is removed.
struct IgnoredLoggers {
  std::mutex mu;
  // The client's own package prefix and the HTTP layer's connection loggers.
  std::vector<std::string> patterns{"quill_metry*", "base.http.connectionpool",
                                    "base.http.connection"};
};

IgnoredLoggers& ignored() {
  static IgnoredLoggers* i = new IgnoredLoggers();
  return *i;
}

// Extras with these names are standard record fields and never reach breadcrumb data.
constexpr std::array<std::string_view, 24> kStandardFields = {
    "args",      "created", "exc_info", "exc_text", "filename",    "funcName",
    "levelname", "levelno", "lineno",   "message",  "module",      "msecs",
    "msg",       "name",    "pathname", "process",  "processName", "relativeCreated",
    "stack",     "tags",    "taskName", "thread",   "threadName",  "stack_info"};

// The logger name is stripped before this ignore check, whereas on_record checks it unstripped, so
// a padded ignored name is still caught here. The logger name becomes the breadcrumb's category.
void emit(const base::log::Record& record) {
  if (capture_suppressed()) return;
  auto tracker = breadcrumb_tracker();
  if (!tracker) return;
  if (is_ignored_logger(base::text::strip(record.logger))) return;
  Value data = log_breadcrumb_data(Value::from_json(record.extras));
  tracker->add_breadcrumb(record.message, record.logger,
                          breadcrumb_level_name(static_cast<int>(record.level)), data);
}

// The threshold comes from the first live LoggingIntegration. With the default 20, a debug record
// (10) is dropped and a warning (30) is recorded. A breadcrumb level of none, or no live
// integration, records nothing.
void on_record(const base::log::Record& record) {
  ObserverGuard guard;
  if (!guard.entered()) return;
  try {
    if (is_ignored_logger(record.logger)) return;
    const auto integration = first_live_integration<LoggingIntegration>();
    if (!integration || !integration->breadcrumb_level()) return;
    if (static_cast<int>(record.level) < *integration->breadcrumb_level()) return;
    emit(record);
  } catch (...) {
  }
}

}  // namespace

void ignore_logger(std::string_view pattern) {
  IgnoredLoggers& i = ignored();
  std::lock_guard<std::mutex> lock(i.mu);
  i.patterns.emplace_back(pattern);
}

bool is_ignored_logger(std::string_view name) {
  const std::string n(name);
  IgnoredLoggers& i = ignored();
  std::lock_guard<std::mutex> lock(i.mu);
  for (const auto& p : i.patterns) {
    // fnmatch runs with flags 0, so '*' also matches dots: "quill_metry*" matches
    // "quill_metry.sender".
    if (p == n || ::fnmatch(p.c_str(), n.c_str(), 0) == 0) return true;
  }
  return false;
}

// Only the six standard numbers have names; for example, 25 gives "level 25".
std::string breadcrumb_level_name(int level) {
  switch (level) {
    case 0:
      return "notset";
    case 10:
      return "debug";
    case 20:
      return "info";
    case 30:
      return "warning";
    case 40:
      return "error";
    case 50:
      return "fatal";
    default:
      // The log module names an unregistered number "Level {n}".
      return "level " + std::to_string(level);
  }
}

// Example: {"user": "a", "_x": 1, "lineno": 3} gives {"user": "a"}. Extras that are not a map give
// an empty map, and non-string keys are skipped.
Value log_breadcrumb_data(const Value& extras) {
  Value data{Map{}};
  if (!extras.is<Map>()) return data;
  for (const auto& [key, value] : extras.as<Map>().entries) {
    if (!key.is<std::string>()) continue;
    const std::string& name = key.as<std::string>();
    if (name.empty() || name.front() == '_') continue;
    if (std::find(kStandardFields.begin(), kStandardFields.end(), name) != kStandardFields.end())
      continue;
    data.set(name, value);
  }
  return data;
}

// The options record "level" as null when the breadcrumb handler is off.
LoggingIntegration::LoggingIntegration(std::optional<int> breadcrumb_level, int event_level)
    : Integration("logging",
                  Value::object({{"level", breadcrumb_level ? Value(*breadcrumb_level) : Value()},
                                 {"event_level", event_level}})),
      breadcrumb_level_(breadcrumb_level),
      event_level_(event_level) {}

void LoggingIntegration::setup_once() {
  base::log::DispatchHook previous = base::log::set_dispatch_hook(nullptr);
  base::log::set_dispatch_hook([previous](const base::log::Record& record) {
    // The underlying dispatch (the sinks and any earlier hook) runs first, whether or not it fails.
    try {
      if (previous) previous(record);
    } catch (...) {
      // On failure the record is still observed, and the bare rethrow passes the original
      // exception to the log caller.
      on_record(record);
      throw;
    }
    on_record(record);
  });
}

// --- console -----------------------------------------------------------------------------------

namespace {

// Whitespace-only output is skipped. Other text is repaired to valid UTF-8 and cut to 200 before
// it is recorded, always labelled as stdout.
void record_output(std::string_view text) {
  ObserverGuard guard;
  if (!guard.entered()) return;
  try {
    auto tracker = breadcrumb_tracker();
    if (!tracker) return;
    if (base::text::strip(text).empty()) return;
    tracker->add_breadcrumb(base::utf8::cut(base::utf8::repair(text), 200), "console", "info",
                            Value::object({{"output", "stdout"}}));
  } catch (...) {
  }
}

}  // namespace

ConsoleIntegration::ConsoleIntegration(bool capture_print)
    : Integration("console", Value::object({{"capture_print", capture_print}})),
      capture_print_(capture_print) {}

void ConsoleIntegration::setup_once() {
  // With capture_print off, setup installs nothing.
  if (capture_print_) base::stdout_writer().set_observer(record_output);
}

}  // namespace quillmetry
