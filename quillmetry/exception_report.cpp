/*
 * Builds exception reports by walking an exception, then whatever it nests or was thrown during,
 * into a chain of Value records, each with type names, message, text traceback and per-frame
 * source lines. It then assembles the top-level event around that chain. EnhancedContextCapture
 * gathers a snapshot of system, runtime, environment and thread data from /proc, uname, statvfs
 * and the ProcessMetrics it holds. Its CPU figures are deltas against its previous call, kept
 * under a mutex. build_exception_event merges chain, snapshot, breadcrumbs, the optional
 * registry's context and repository details, while build_thread_exception_event makes a shorter
 * record for an exception that ends a thread.
 */
#include "quillmetry/exception_report.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/run_main.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "quillmetry/bounds.h"
#include "quillmetry/integrations.h"

// The process environment array read by process_environment.
extern char** environ;

namespace quillmetry {
namespace {

using Json = base::json::Value;
namespace fs = std::filesystem;

// Cap applied by outermost_first, so no chain element or event carries more than 32 structured
// frames.
constexpr std::size_t kMaxFrames = 32;
// Length bound passed to safe_repr for the message of a thread exception event.
constexpr std::size_t kThreadMessageLength = 500;
// Environment values longer than this, as measured by base::utf8::length, are cut and marked as
// truncated.
constexpr std::size_t kEnvValueLength = 200;

// Every live thread of the process, by kernel thread id. The registry names the threads started
// through spawn_thread and the main thread; any other (a library's, a raw std::thread) has only
// its OS name. Without /proc only the registry's threads are known.
struct LiveThread {
  // Kernel thread id, the key used to match /proc entries with the registry and the main thread.
  long tid = 0;
  std::string name;
  // One of "std::thread" (registered), "main" or "native" (known only from /proc).
  std::string type;
  // Set from the registry's detached flag; false for the main and native threads.
  // capture_thread_info counts the non-daemon threads.
  bool daemon = false;
};

// Returns an empty name when the comm file cannot be read, which live_threads takes to mean the
// thread has already ended.
std::string os_thread_name(long tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Lists the threads from /proc/self/task. When that directory yields nothing, it falls back to the
// main thread plus the registry. A registry entry wins over the main-thread match, and only then
// is the OS name used. Sorting and deduplicating remove the main tid when it is also registered in
// the fallback.
std::vector<LiveThread> live_threads() {
  std::unordered_map<long, base::RegisteredThread> registered;
  for (auto& t : base::registered_threads()) registered[t.tid] = std::move(t);
  const base::RegisteredThread main = base::main_thread();
  std::vector<long> tids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    char* rest = nullptr;
    const long tid = std::strtol(entry.c_str(), &rest, 10);
    // Only entries that parse completely as a positive number are taken, so any non-numeric name
    // is skipped.
    if (tid > 0 && rest != nullptr && *rest == '\0') tids.push_back(tid);
  }
  if (tids.empty()) {
    tids.push_back(main.tid);
    for (const auto& [tid, thread] : registered) tids.push_back(tid);
  }
  std::sort(tids.begin(), tids.end());
  tids.erase(std::unique(tids.begin(), tids.end()), tids.end());
  std::vector<LiveThread> out;
  for (const long tid : tids) {
    if (const auto it = registered.find(tid); it != registered.end()) {
      out.push_back(LiveThread{tid, it->second.name, "std::thread", it->second.detached});
    } else if (tid == main.tid) {
      out.push_back(LiveThread{tid, main.name, "main"});
    } else if (std::string name = os_thread_name(tid); !name.empty()) {
      out.push_back(LiveThread{tid, std::move(name), "native"});
    }  // else it ended while the list was read
  }
  return out;
}

// Text after the last slash, or the whole path when it has none; "src/app/run.cpp" gives
// "run.cpp".
std::string report_basename_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "std::_Nested_exception<std::runtime_error>" -> "std::runtime_error".
std::string unwrapped(std::string name) {
  const std::string prefix = "std::_Nested_exception<";
  // Loops so that several layers unwrap: two nested wrappers around X take two passes to reach X.
  while (name.rfind(prefix, 0) == 0 && name.size() > prefix.size() && name.back() == '>') {
    name = name.substr(prefix.size(), name.size() - prefix.size() - 1);
  }
  return name;
}

// The components of a qualified name, split at "::" outside template arguments.
std::vector<std::string> components(const std::string& name) {
  std::vector<std::string> out;
  std::string current;
  int depth = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out.push_back(current);
      current.clear();
      ++i;
      continue;
    }
    current += c;
  }
  out.push_back(current);
  return out;
}

// Line numbers are 1-based. Returns empty for a missing file, a line past the end or a blank line.
// Otherwise it returns the line without leading and trailing spaces, tabs and carriage returns,
// repaired to valid UTF-8.
std::string read_source_line(const std::string& file, int line) {
  if (file.empty() || line <= 0) return {};
  std::ifstream in(file);
  if (!in) return {};
  std::string text;
  for (int i = 1; std::getline(in, text); ++i) {
    if (i == line) {
      const auto first = text.find_first_not_of(" \t\r");
      if (first == std::string::npos) return {};
      const auto last = text.find_last_not_of(" \t\r");
      return base::utf8::repair(text.substr(first, last - first + 1));
    }
  }
  return {};
}

// Outermost first, at most the 32 outermost.
std::vector<StackFrame> outermost_first(std::vector<StackFrame> innermost_first) {
  // Reversing first and then truncating keeps the outermost frames and drops the innermost ones
  // beyond 32.
  std::reverse(innermost_first.begin(), innermost_first.end());
  if (innermost_first.size() > kMaxFrames) innermost_first.resize(kMaxFrames);
  return innermost_first;
}

std::vector<TraceFrame> trace_frames(const std::vector<StackFrame>& frames) {
  std::vector<TraceFrame> out;
  for (const auto& f : frames) out.push_back(TraceFrame{f.file, f.line, f.function});
  return out;
}

Value text_list(const std::vector<std::string>& lines) {
  List out;
  for (const auto& l : lines) out.items.emplace_back(l);
  return Value(std::move(out));
}

struct Described {
  ExceptionTypeName names;
  ExceptionValue value;
  std::string message;
  std::vector<StackFrame> frames;  // outermost first
};

// The type found by exception_type_names replaces the one in the value, so both agree. If
// exception_message throws, the placeholder text is used instead of letting the report fail.
Described describe(const std::exception_ptr& error) {
  Described d;
  d.names = exception_type_names(error);
  d.value = exception_value(error);
  d.value.type = d.names.type;
  try {
    d.message = exception_message(d.value);
  } catch (...) {
    d.message = "<unprintable exception>";
  }
  d.frames = outermost_first(thrown_stack(error));
  return d;
}

// Only an exception deriving from std::nested_exception has a cause; its nested_ptr can still be
// null. Anything else yields null.
std::exception_ptr nested_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::nested_exception& nested) {
    return nested.nested_ptr();
  } catch (...) {
  }
  return nullptr;
}

// Copies the exception_ptr's leading pointer-sized bytes. extract_exception_chain compares these
// as the identity of the thrown object to stop on cycles.
const void* object_of(const std::exception_ptr& error) {
  const void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&error), sizeof object);
  return object;
}

// A frame counts as the program's own when it has a file that lies outside the three system
// prefixes.
bool is_application_frame(const StackFrame& f) {
  if (f.file.empty()) return false;
  for (const char* prefix : {"/usr/include/", "/usr/lib/", "/usr/local/"}) {
    if (f.file.rfind(prefix, 0) == 0) return false;
  }
  return true;
}

// Bytes to mebibytes: 1048576 gives 1.0.
double mb(double bytes) { return bytes / 1024.0 / 1024.0; }

// Reads the file as name, number and unit triples, e.g. "MemTotal: 16384 kB" gives 16384 × 1024
// bytes. Nullopt when the key is absent or the file cannot be read.
std::optional<std::uint64_t> meminfo_bytes(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  std::uint64_t kb = 0;
  std::string unit;
  while (in >> name >> kb >> unit) {
    if (name == key + ":") return kb * 1024;
  }
  return std::nullopt;
}

std::vector<std::string> process_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Each char is cast to unsigned char before toupper, since passing a negative char value is
// undefined.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Null or unknown exceptions give "Unknown" for both names. Otherwise "app::io::ReadError" gives
// type "ReadError" and full_type "app.io.ReadError", while std types and unqualified names keep
// only the last component, so "std::runtime_error" gives "runtime_error" twice.
ExceptionTypeName exception_type_names(const std::exception_ptr& error) {
  if (!error) return {"Unknown", "Unknown"};
  const std::string qualified = unwrapped(base::exception_type_name(error));
  if (qualified == "unknown") return {"Unknown", "Unknown"};
  const std::vector<std::string> parts = components(qualified);
  ExceptionTypeName names;
  names.type = parts.back();
  if (parts.size() == 1 || parts.front() == "std") {
    names.full_type = names.type;
  } else {
    for (std::size_t i = 0; i < parts.size(); ++i) names.full_type += (i ? "." : "") + parts[i];
  }
  return names;
}

// Walks from the thrown exception outward to its causes, so the root cause ends up last. Each
// element's chained_via records how the next element was reached. The walk stops at the end, at
// MAX_CHAIN_LENGTH elements, or when an exception object repeats.
std::vector<Value> ExceptionChainProcessor::extract_exception_chain(
    const std::exception_ptr& error) {
  std::vector<Value> chain;
  std::vector<const void*> seen;
  std::exception_ptr current = error;
  while (current) {
    const void* object = object_of(current);
    // The repeat check runs before the length check, so a cycle stops the walk even under the cap.
    if (std::find(seen.begin(), seen.end(), object) != seen.end()) break;
    if (chain.size() >= MAX_CHAIN_LENGTH) break;
    seen.push_back(object);
    const Described d = describe(current);
    Value element{Map{}};
    element.set("type", d.names.type);
    element.set("full_type", d.names.full_type);
    element.set("message", d.message);
    // With no frames the traceback stays an empty list rather than a header-only text from
    // safe_traceback.
    element.set("traceback", d.frames.empty() ? Value(List{})
                                              : text_list(safe_traceback(d.names.type, d.value,
                                                                         trace_frames(d.frames))));
    List frames;
    for (const auto& f : d.frames) {
      frames.items.push_back(Value::object({{"file", f.file},
                                            {"line", f.line},
                                            {"func", f.function},
                                            {"code", read_source_line(f.file, f.line)}}));
    }
    element.set("structured_traceback", Value(std::move(frames)));
    // A nested cause is preferred. Only without one is the exception active when this one was
    // thrown followed, marked "context".
    std::exception_ptr next = nested_of(current);
    if (next) {
      element.set("chained_via", "cause");
    } else {
      next = thrown_context(current);
      if (next) element.set("chained_via", "context");
    }
    chain.push_back(std::move(element));
    current = next;
  }
  return chain;
}

// Renders the head as "Exception: type: message", then one line per later element. Each line's
// label comes from the previous element's chained_via, because the link is stored on the outer
// element. A missing or unknown link gives "Related".
std::string ExceptionChainProcessor::format_chain_for_display(const std::vector<Value>& chain) {
  if (chain.empty()) return "No exception chain";
  // Missing or non-string fields render as empty text instead of failing.
  const auto text = [](const Value& e, const char* key) {
    const Value* v = e.find(key);
    return v != nullptr && v->is<std::string>() ? v->as<std::string>() : std::string();
  };
  std::string out = "Exception: " + text(chain[0], "type") + ": " + text(chain[0], "message");
  for (std::size_t i = 1; i < chain.size(); ++i) {
    const std::string via = text(chain[i - 1], "chained_via");
    const char* label = via == "cause"     ? "Caused by"
                        : via == "context" ? "During handling of"
                                           : "Related";
    out += "\n\xe2\x86\xb3 " + std::string(label) + ": " + text(chain[i], "type") + ": " +
           text(chain[i], "message");
  }
  return out;
}

// The last element is the root, since extract_exception_chain appends outward to inward.
std::optional<Value> ExceptionChainProcessor::get_root_cause(const std::vector<Value>& chain) {
  if (chain.empty()) return std::nullopt;
  return chain.back();
}

// Matches by exact equality against either the short or the dotted name, so "ReadError" and
// "app.io.ReadError" both match while "io.ReadError" does not.
bool ExceptionChainProcessor::has_exception_type(const std::vector<Value>& chain,
                                                 std::string_view name) {
  for (const auto& e : chain) {
    for (const char* key : {"type", "full_type"}) {
      const Value* v = e.find(key);
      if (v != nullptr && v->is<std::string>() && v->as<std::string>() == name) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Snapshot

EnhancedContextCapture::EnhancedContextCapture(Json config, std::shared_ptr<ProcessMetrics> metrics,
                                               const base::Clock* clock)
    : config_(std::move(config)),
      metrics_(metrics ? std::move(metrics) : std::make_shared<ProcProcessMetrics>()),
      clock_(clock != nullptr ? clock : &base::system_clock()),
      started_(clock_->steady_seconds()) {}

// Threads are captured unless capture_threads is exactly the boolean false. A non-object config, a
// missing key or a non-boolean value all count as true.
Json EnhancedContextCapture::capture_all() const {
  Json out = Json::object();
  out["system"] = capture_system_info();
  out["runtime"] = capture_runtime_info();
  out["environment"] = capture_environment_context();
  const auto it = config_.is_object() ? config_.find("capture_threads") : config_.end();
  const bool threads =
      !config_.is_object() || it == config_.end() || !it->is_boolean() || it->get<bool>();
  if (threads) out["threads"] = capture_thread_info();
  return out;
}

// Each section appears only when its source succeeds. Memory needs all four readings and a
// positive total. An exception from the metrics or the CPU section becomes an "error" entry, and
// the disk section is still attempted after it.
Json EnhancedContextCapture::capture_system_info() const {
  Json out = Json::object();
  struct utsname u {};
  if (::uname(&u) == 0) {
    out["platform"] = std::string(u.sysname) + "-" + u.release + "-" + u.machine;
    out["hostname"] = std::string(u.nodename);
  }
  // The compiler's own version string, fixed at build time.
  out["runtime_version"] = __VERSION__;
  out["runtime_implementation"] = "GCC";
  try {
    const auto rss = metrics_->resident_bytes();
    const auto vms = metrics_->virtual_bytes();
    const auto total = meminfo_bytes("MemTotal");
    const auto available = meminfo_bytes("MemAvailable");
    // system_percent is the used share: with a 16000 MB total and 4000 MB available it is 75.
    if (rss && vms && total && available && *total > 0) {
      out["memory"] = Json{{"process_rss_mb", mb(static_cast<double>(*rss))},
                           {"process_vms_mb", mb(static_cast<double>(*vms))},
                           {"system_total_mb", mb(static_cast<double>(*total))},
                           {"system_available_mb", mb(static_cast<double>(*available))},
                           {"system_percent", 100.0 * static_cast<double>(*total - *available) /
                                                  static_cast<double>(*total)}};
    }
    const Json cpu = cpu_section();
    if (!cpu.is_null()) out["cpu"] = cpu;
  } catch (const std::exception& e) {
    out["error"] = std::string("Failed to capture system info: ") + e.what();
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  struct statvfs disk {};
  // f_blocks > 0 keeps the division below defined. Free counts only blocks available to
  // unprivileged users, so 1000 blocks with 250 available report 75 percent used.
  if (!ec && ::statvfs(cwd.c_str(), &disk) == 0 && disk.f_blocks > 0) {
    const double block = static_cast<double>(disk.f_frsize);
    const double total_bytes = static_cast<double>(disk.f_blocks) * block;
    const double free_bytes = static_cast<double>(disk.f_bavail) * block;
    out["disk"] = Json{{"cwd", cwd.string()},
                       {"free_mb", mb(free_bytes)},
                       {"total_mb", mb(total_bytes)},
                       {"percent", 100.0 * (total_bytes - free_bytes) / total_bytes}};
  }
  return out;
}

// Uptime counts from this object's construction on its clock, not from process start. executable
// is null when the link cannot be read. File and connection counts appear only when the metrics
// provide them.
Json EnhancedContextCapture::capture_runtime_info() const {
  Json out = Json::object();
  out["process_id"] = static_cast<long long>(::getpid());
  out["process_uptime_seconds"] = clock_->steady_seconds() - started_;
  out["runtime_version"] = std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
                           std::to_string(__GNUC_PATCHLEVEL__);
  out["runtime_implementation"] = "GCC";
  out["runtime_compiler"] = __VERSION__;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  out["executable"] = ec ? Json(nullptr) : Json(exe.string());
  if (const auto files = metrics_->open_descriptors()) out["open_files_count"] = *files;
  if (const auto connections = metrics_->connection_count())
    out["connections_count"] = *connections;
  return out;
}

// Percentages are deltas against the previous call, so the first call reports 0 for both. For
// example, 0.5 CPU seconds over 1 second of wall time gives 50, and may pass 100 with several
// cores. A busy delta of 3 over a total of 4 gives 75. Returns null when process CPU time is
// unavailable.
Json EnhancedContextCapture::cpu_section() const {
  const auto process = metrics_->cpu_seconds();
  if (!process) return nullptr;
  CpuReading now;
  now.at = clock_->steady_seconds();
  now.process = *process;
  now.system = metrics_->system_cpu_times();
  double process_percent = 0.0;
  double system_percent = 0.0;
  {
    // The method is const but updates previous_cpu_, so the lock keeps concurrent snapshots from
    // interleaving their readings.
    std::lock_guard<std::mutex> lock(cpu_mu_);
    if (previous_cpu_) {
      const double wall = now.at - previous_cpu_->at;
      if (wall > 0) process_percent = 100.0 * (now.process - previous_cpu_->process) / wall;
      if (now.system && previous_cpu_->system) {
        const double total = now.system->total_seconds - previous_cpu_->system->total_seconds;
        if (total > 0)
          system_percent =
              100.0 * (now.system->busy_seconds - previous_cpu_->system->busy_seconds) / total;
      }
    }
    previous_cpu_ = now;
  }
  // sysconf returns -1 on failure, so the count falls back to 1 below. The load average stays null
  // unless all three values are read.
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  double load[3] = {0, 0, 0};
  Json load_avg = nullptr;
  if (::getloadavg(load, 3) == 3) load_avg = Json::array({load[0], load[1], load[2]});
  return Json{{"process_percent", std::max(0.0, process_percent)},
              {"system_percent", std::clamp(system_percent, 0.0, 100.0)},
              {"system_count", processors > 0 ? processors : 1},
              {"system_load_avg", load_avg}};
}

// Reads the arguments from /proc/self/cmdline, split at NUL bytes and each repaired to valid
// UTF-8. environment falls back from ENVIRONMENT to ENV to "production", and release from RELEASE
// to VERSION to null.
Json EnhancedContextCapture::capture_environment_context() const {
  Json out = Json::object();
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  out["cwd"] = ec ? std::string() : cwd.string();
  Json args = Json::array();
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(cmdline, arg, '\0')) args.push_back(base::utf8::repair(arg));
  out["command_line"] = std::move(args);
  const auto env = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v != nullptr ? v : nullptr;
  };
  const char* environment = env("ENVIRONMENT");
  if (environment == nullptr) environment = env("ENV");
  out["environment"] = environment != nullptr ? environment : "production";
  const char* release = env("RELEASE");
  if (release == nullptr) release = env("VERSION");
  out["release"] = release != nullptr ? Json(release) : Json(nullptr);
  const std::vector<std::string> all = process_environment();
  out["env_vars"] = reported_env_vars(all);
  // Counts every environment entry, including those not reported in env_vars.
  out["env_vars_count"] = all.size();
  return out;
}

// Every listed thread is marked alive, since the list holds only threads present when read. The
// warning appears when more than 10 of them are non-daemon.
Json EnhancedContextCapture::capture_thread_info() const {
  Json out = Json::object();
  out["current_thread"] = base::current_thread_name();
  Json list = Json::array();
  std::size_t blocking = 0;
  for (const LiveThread& t : live_threads()) {
    if (!t.daemon) ++blocking;
    list.push_back(Json{{"name", t.name},
                        {"daemon", t.daemon},
                        {"alive", true},
                        {"ident", t.tid},
                        {"type", t.type}});
  }
  out["thread_count"] = list.size();
  out["threads"] = std::move(list);
  if (blocking > 10)
    out["warning"] = "High number of non-daemon threads: " + std::to_string(blocking);
  return out;
}

// Measures the snapshot as its spaced JSON text in bytes. Returns 0 if serializing throws.
std::size_t EnhancedContextCapture::get_context_size_estimate(const Json& snapshot) {
  try {
    return base::json::write(snapshot, base::json::Layout::kSpaced).size();
  } catch (...) {
    return 0;
  }
}

// Names in kPlain are reported whenever present, even when they contain a kSecret fragment, as PWD
// does. Other names are reported only when their upper-cased form contains DEBUG, ENV or MODE and
// no kSecret fragment: "APP_MODE" is kept, "ENV_API_KEY" is not.
Json reported_env_vars(const std::vector<std::string>& environment) {
  static const char* const kPlain[] = {"PATH",
                                       "LD_LIBRARY_PATH",
                                       "PWD",
                                       "HOME",
                                       "USER",
                                       "SHELL",
                                       "TERM",
                                       "LANG",
                                       "LC_ALL",
                                       "DEBUG",
                                       "ENV",
                                       "ENVIRONMENT",
                                       "TZ",
                                       "HOSTNAME",
                                       "COMPUTERNAME",
                                       "OS",
                                       "PROCESSOR_ARCHITECTURE"};
  static const char* const kSecret[] = {"KEY",  "SECRET",     "TOKEN",   "PASSWORD", "PASS",  "PWD",
                                        "AUTH", "CREDENTIAL", "PRIVATE", "API_KEY",  "ACCESS"};
  std::vector<std::pair<std::string, std::string>> vars;
  for (const auto& entry : environment) {
    const auto eq = entry.find('=');
    // Entries without '=' or with an empty name are skipped. Anything after the first '=' belongs
    // to the value.
    if (eq == std::string::npos || eq == 0) continue;
    vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  // Returns the first entry with the name, so with duplicates the earliest one is reported.
  const auto value_of = [&](const std::string& name) -> const std::string* {
    for (const auto& [k, v] : vars) {
      if (k == name) return &v;
    }
    return nullptr;
  };
  const auto cut = [](const std::string& v) {
    const std::string repaired = base::utf8::repair(v);
    if (base::utf8::length(repaired) <= kEnvValueLength) return repaired;
    return base::utf8::cut(repaired, kEnvValueLength) + "...(truncated)";
  };
  Json out = Json::object();
  for (const char* name : kPlain) {
    if (const std::string* v = value_of(name)) out[name] = cut(*v);
  }
  for (const auto& [name, value] : vars) {
    if (out.contains(name)) continue;
    const std::string up = upper(name);
    const bool interesting = up.find("DEBUG") != std::string::npos ||
                             up.find("ENV") != std::string::npos ||
                             up.find("MODE") != std::string::npos;
    if (!interesting) continue;
    bool secret = false;
    for (const char* s : kSecret) secret = secret || up.find(s) != std::string::npos;
    if (!secret) out[base::utf8::repair(name)] = cut(value);
  }
  return out;
}

Json repository_context(const Json& git_repositories) {
  if (!git_repositories.is_array() || git_repositories.empty()) {
    return Json{{"git_repositories", Json::array()},
                {"repo_full_name", nullptr},
                {"branch", nullptr},
                {"commit_hash", nullptr},
                {"auto_fix_enabled", false}};
  }
  Json full_name = nullptr;
  const Json& first = git_repositories.front();
  if (first.is_string()) {
    std::string url = first.get<std::string>();
    std::string rest;
    for (const char* prefix : {"https://github.com/", "git@github.com:"}) {
      if (url.rfind(prefix, 0) == 0) rest = url.substr(std::string(prefix).size());
    }
    if (!rest.empty()) {
      while (!rest.empty() && rest.back() == '/') rest.pop_back();
      if (rest.size() >= 4 && rest.compare(rest.size() - 4, 4, ".git") == 0)
        rest.resize(rest.size() - 4);
      if (!rest.empty()) full_name = rest;
    }
  }
  return Json{{"git_repositories", git_repositories},
              {"repo_full_name", full_name},
              {"branch", "main"},
              {"commit_hash", nullptr},
              {"auto_fix_enabled", true}};
}

// ---------------------------------------------------------------------------------------------
// Events

Value build_exception_event(const std::exception_ptr& error, const ReportInputs& inputs) {
  const base::Clock& clock = inputs.clock != nullptr ? *inputs.clock : base::system_clock();
  // The chain and the top-level fields both come from the same error; describe runs again here for
  // the head.
  const std::vector<Value> chain = ExceptionChainProcessor::extract_exception_chain(error);
  const Described d = describe(error);

  Value exception{Map{}};
  exception.set("type", d.names.type);
  exception.set("message", d.message);
  exception.set("traceback",
                text_list(safe_traceback(d.names.type, d.value, trace_frames(d.frames))));
  List frames;
  for (const auto& f : d.frames) {
    frames.items.push_back(Value::object({{"file", f.file},
                                          {"line", f.line},
                                          {"name", f.function},
                                          {"text", read_source_line(f.file, f.line)}}));
  }
  exception.set("structured_traceback", Value(std::move(frames)));
  exception.set("exception_chain", Value(List{chain}));
  // Summary and root cause appear only when there is more than one link. extract_exception_chain
  // sets type and message on every element, so both lookups find a value.
  if (chain.size() > 1) {
    exception.set("chain_summary", ExceptionChainProcessor::format_chain_for_display(chain));
    const Value& root = chain.back();
    exception.set("root_cause", Value::object({{"type", *root.find("type")},
                                               {"message", *root.find("message")}}));
  }

  // The innermost frame of the program's own code: the C++ library's frames carry no file or
  // lie in the system's headers (a throw_with_nested, a std::stoi).
  const StackFrame* innermost = nullptr;
  // Frames are outermost first, so scanning in reverse finds the innermost application frame.
  for (auto it = d.frames.rbegin(); it != d.frames.rend(); ++it) {
    if (is_application_frame(*it)) {
      innermost = &*it;
      break;
    }
  }

  Value event{Map{}};
  event.set("ts", base::to_seconds(clock.now_utc()));
  event.set("pid", static_cast<long long>(::getpid()));
  event.set("thread", inputs.thread_name);
  event.set("event", "exception");
  event.set("exception", std::move(exception));
  event.set("context", Value::object({{"source", "sys_excepthook"}}));
  event.set("func", innermost != nullptr ? innermost->function : std::string("main"));
  event.set("file", innermost != nullptr ? report_basename_of(innermost->file)
                                         : std::string("main_thread"));
  event.set("line", innermost != nullptr ? innermost->line : 0);
  if (!inputs.breadcrumbs.empty()) {
    std::vector<Value> crumbs = inputs.breadcrumbs;
    // Only the newest REPORT_BREADCRUMBS entries are kept; older ones are dropped from the front.
    if (crumbs.size() > static_cast<std::size_t>(REPORT_BREADCRUMBS)) {
      crumbs.erase(crumbs.begin(), crumbs.end() - REPORT_BREADCRUMBS);
    }
    event.set("breadcrumbs", Value(List{std::move(crumbs)}));
  }
  if (inputs.snapshot) {
    event.set("enhanced_context", Value::from_json(*inputs.snapshot));
    event.set("context_size_bytes",
              static_cast<long long>(
                  EnhancedContextCapture::get_context_size_estimate(*inputs.snapshot)));
  }
  if (inputs.registry != nullptr) {
    try {
      // The registry gets a copy and its result replaces the event. If it throws, the event stays
      // unchanged.
      event = inputs.registry->get_all_context(Value(event));
    } catch (...) {
      // The report goes on as it was.
    }
  }
  // Set after the registry step, so this value replaces any repository_context the registry
  // returned.
  event.set("repository_context", Value::from_json(repository_context(inputs.git_repositories)));
  return event;
}

// A shorter record than build_exception_event: no chain, no frames and no context. The traceback
// keeps only its last 5 lines, and the message is bounded to 500 by safe_repr. An empty thread
// name is reported as "unknown".
Value build_thread_exception_event(const std::exception_ptr& error, const std::string& thread_name,
                                   const base::Clock* clock) {
  const base::Clock& c = clock != nullptr ? *clock : base::system_clock();
  const Described d = describe(error);
  std::vector<std::string> lines = safe_traceback(d.names.type, d.value, trace_frames(d.frames));
  if (lines.size() > 5) lines.erase(lines.begin(), lines.end() - 5);
  ExceptionValue bounded = d.value;
  Value event{Map{}};
  event.set("ts", base::to_seconds(c.now_utc()));
  event.set("pid", static_cast<long long>(::getpid()));
  event.set("thread", thread_name.empty() ? std::string("unknown") : thread_name);
  event.set("event", "thread_exception");
  event.set("exception",
            Value::object({{"type", d.names.type},
                           {"msg", safe_repr(Value(std::move(bounded)), kThreadMessageLength)},
                           {"traceback", text_list(lines)}}));
  return event;
}

}  // namespace quillmetry
