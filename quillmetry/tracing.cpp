/*
 * Works out where a thrown exception came from and builds the traced `exception` event from it.
 * The path tests turn backslashes into slashes and then sort a frame's file into runtime, client,
 * application or in-app code. raising_frame uses the runtime test to pick the innermost frame the
 * program owns. assess_severity joins a keyword test on names with a test of the exception's
 * dynamic type. read_lines feeds source_context and source_line_text, and
 * build_traced_exception_event puts all of these together with the report inputs into one Value,
 * whose key order is fixed by the order of its set calls.
 */
#include "quillmetry/tracing.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <variant>

#include "base/utf8.h"
#include "quillmetry/bounds.h"
#include "quillmetry/integrations.h"

namespace quillmetry {
namespace {

// Only the outermost 32 frames go into the traceback, so for a 40-frame stack the 8 innermost ones
// are dropped there, while the raising frame is still taken from the full stack.
constexpr std::size_t kTraceMaxFrames = 32;
// The summary is the last 5 traceback lines, or all of them when there are fewer.
constexpr std::size_t kSummaryLines = 5;
constexpr int kContextLines = 3;

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr clamps a count past the end, so a string shorter than the prefix compares unequal
  // instead of throwing.
  return s.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view s, std::string_view suffix) {
  // The size check comes first because `s.size() - suffix.size()` would wrap around and make
  // substr throw out_of_range.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Windows paths such as C:\src\quillmetry\x.cpp become C:/src/quillmetry/x.cpp, so one set of
// '/'-based fragments serves both kinds.
std::string slashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes of 0x80 and above from reaching tolower as negative
  // values, which is undefined behaviour.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trace_basename_of(const std::string& path) {
  // Splits on '/' only, and a path with no slash comes back whole.
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string trimmed_right(const std::string& text) {
  // An all-white-space text gives an empty string.
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

// Lines first..last (1-based, inclusive) of a file that exist; nullopt when it cannot be read.
std::optional<std::vector<std::pair<int, std::string>>> read_lines(const std::string& file,
                                                                   int first, int last) {
  // With no file name, or a last line below 1, no line can be read, and the result is the same as
  // for an unreadable file.
  if (file.empty() || last < 1) return std::nullopt;
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::vector<std::pair<int, std::string>> out;
  std::string text;
  for (int i = 1; i <= last && std::getline(in, text); ++i) {
    if (i >= first) out.emplace_back(i, base::utf8::repair(text));
  }
  // bad() is set only by a real read error; reaching end of file sets eof and fail, which still
  // count as a successful read.
  if (in.bad()) return std::nullopt;
  return out;
}

Value empty_map() { return Value(Map{}); }

Value trace_text_list(const std::vector<std::string>& lines) {
  List out;
  for (const auto& l : lines) out.items.emplace_back(l);
  return Value(std::move(out));
}

}  // namespace

// The file is tested first, so a frame with a source file outside libstdc++ is never the
// runtime's, whatever its function is called. Only file-less frames are judged by their function
// prefix: {"", 0, "std::__throw_invalid_argument"} is the runtime's, {"", 0, ""} is not.
bool is_runtime_frame(const StackFrame& frame) {
  const std::string file = slashes(frame.file);
  if (starts_with(file, "/usr/include/c++/") || contains(file, "/libstdc++-v3/")) return true;
  if (!file.empty()) return false;
  const std::string_view f = frame.function;
  return starts_with(f, "std::") || starts_with(f, "__gnu_cxx::") ||
         starts_with(f, "__cxxabiv1::") || starts_with(f, "__cxa_");
}

// Returns the first non-runtime index: for a std::stoi stack whose frames 0 to 2 are a helper and
// two libstdc++ headers, the result is 3.
std::optional<std::size_t> raising_frame(const std::vector<StackFrame>& innermost_first) {
  for (std::size_t i = 0; i < innermost_first.size(); ++i) {
    if (!is_runtime_frame(innermost_first[i])) return i;
  }
  return std::nullopt;
}

bool is_client_file(std::string_view path) {
  const std::string p = slashes(path);
  // The prefix test covers relative paths. The "/quillmetry/" test needs the whole segment, so
  // "/src/quillmetry_extras/x.cpp" is not client code.
  return starts_with(p, "quillmetry/") || contains(p, "/quillmetry/");
}

bool is_application_code(std::string_view path) {
  const std::string p = slashes(path);
  // A leading "<" marks pseudo files such as "<built-in>".
  if (p.empty() || starts_with(p, "<")) return false;
  // These are prefix tests only, so a path under /opt/ or /build/_deps/ can still count as
  // application code.
  for (const char* folder : {"/usr/include/", "/usr/lib/", "/usr/local/"}) {
    if (starts_with(p, folder)) return false;
  }
  bool source = false;
  // The extension match is case-sensitive, so "X.CPP" does not count as source.
  for (const char* ext : {".cpp", ".cc", ".cxx", ".h", ".hpp", ".hh", ".hxx"})
    source = source || ends_with(p, ext);
  return source && !is_client_file(p);
}

// Unlike is_application_code, this looks for each fragment anywhere in the path and has no
// extension test, so "/src/app/script.py" is in-app while "/build/_deps/x.cpp" is not.
bool is_in_app(std::string_view path) {
  const std::string p = slashes(path);
  if (p.empty()) return false;
  for (const char* fragment :
       {"/usr/include/", "/usr/lib/", "/usr/local/", "/opt/", "/_deps/", "<"}) {
    if (contains(p, fragment)) return false;
  }
  return true;
}

std::string business_impact(std::string_view func, std::string_view file_path) {
  static const char* const kKeywords[] = {
      "payment", "checkout", "billing", "order",    "purchase",    "transaction",
      "login",   "auth",     "signup",  "register", "security",    "password",
      "api",     "database", "db",      "sql",      "query",       "connection",
      "user",    "customer", "account", "profile",  "subscription"};
  // The space between the two parts stops a keyword from forming across the end of the function
  // name and the start of the path. The match is a plain substring, so "db" is found in
  // "/src/db/open.cpp" and also inside longer words.
  const std::string text = lower(func) + " " + lower(file_path);
  for (const char* k : kKeywords) {
    if (contains(text, k)) return "high";
  }
  return "medium";
}

// Rethrowing and catching the exception is how its dynamic type is tested. catch (...) turns any
// other type, including a thrown int, into "", and an empty pointer gives "" without rethrowing.
std::string severity_class(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::invalid_argument&) {
    return "value";
  } catch (const std::domain_error&) {
    return "value";
  } catch (const std::out_of_range&) {
    return "lookup";
  } catch (const std::bad_variant_access&) {
    return "type";
  } catch (const std::bad_cast&) {  // bad_any_cast derives from it
    return "type";
  } catch (const std::bad_typeid&) {
    return "type";
  } catch (const std::system_error& e) {  // filesystem_error derives from it
    // Only ENOENT counts. A system_error carrying EACCES falls into the unclassed "" case.
    return e.code() == std::errc::no_such_file_or_directory ? "file_not_found" : "";
  } catch (...) {
  }
  return "";
}

SeverityAssessment assess_severity(const std::exception_ptr& error, std::string_view func,
                                   std::string_view file_path) {
  // Table: a classed type with high impact gives critical/immediate; a classed type with medium
  // impact gives high/high; an unclassed type with high impact gives high/urgent; an unclassed
  // type with medium impact gives medium/normal. Example: invalid_argument in
  // shop::process_payment matches "payment", so the result is critical and immediate.
  SeverityAssessment out;
  out.business_impact = business_impact(func, file_path);
  const bool high_impact = out.business_impact == "high";
  // The compile- and link-time failures that other runtimes raise as exceptions (always critical
  // there) never reach a C++ program's handlers.
  if (!severity_class(error).empty()) {
    out.severity = high_impact ? "critical" : "high";
  } else {
    out.severity = high_impact ? "high" : "medium";
  }
  if (out.severity == "critical") {
    out.fix_urgency = "immediate";
  } else if (out.severity == "high") {
    // Severity "high" can come from either branch, and urgency is "urgent" only when the high
    // impact produced it.
    out.fix_urgency = high_impact ? "urgent" : "high";
  } else {
    out.fix_urgency = "normal";
  }
  return out;
}

bool fallback_samples(double rate, std::uint64_t n) {
  if (rate >= 1.0) return true;
  if (rate <= 0.0) return false;
  // The choice is fixed by n and the rate, with no randomness: for a rate of 0.25, n=2 gives 0.5
  // (taken), n=3 gives 0.75 (taken) and n=4 gives 1.0, whose remainder 0 is declined, so 2, 3, 6,
  // 7 and so on are taken.
  return std::fmod(static_cast<double>(n) * rate, 1.0) >= 0.5;
}

Value source_context(const std::string& file, int line) {
  const auto lines = line > 0
                         ? read_lines(file, std::max(1, line - kContextLines), line + kContextLines)
                         : std::nullopt;
  if (!lines || lines->empty() ||
      std::none_of(lines->begin(), lines->end(), [&](const auto& l) { return l.first == line; })) {
    return Value::object({{"error", "Could not get source context"}});
  }
  Map shown;
  for (const auto& [number, text] : *lines) {
    // The marker is added before the right trim, so leading spaces of the text stay and trailing
    // ones go: "  two  " on the current line becomes ">>>   two".
    shown.entries.emplace_back(Value(std::to_string(number)),
                               Value(trimmed_right((number == line ? ">>> " : "    ") + text)));
  }
  return Value::object(
      {{"file", file}, {"current_line", line}, {"lines", Value(std::move(shown))}});
}

std::string source_line_text(const std::string& file, int line) {
  const auto lines = line > 0 ? read_lines(file, line, line) : std::nullopt;
  if (!lines || lines->empty()) return {};
  const std::string& text = lines->front().second;
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  // Unlike the context lines, this strips white space at both ends.
  return first == std::string::npos ? std::string() : trimmed_right(text.substr(first));
}

Value build_traced_exception_event(const std::exception_ptr& error, const TracedInputs& inputs) {
  // A report without its own clock falls back to the system clock, so tests can pass a manual one.
  const base::Clock& clock =
      inputs.report.clock != nullptr ? *inputs.report.clock : base::system_clock();
  // An out-of-range index gives an empty frame, whose empty file then produces the source-context
  // error object and an empty source line.
  const StackFrame raising =
      inputs.raising < inputs.frames.size() ? inputs.frames[inputs.raising] : StackFrame{};
  const ExceptionTypeName names = exception_type_names(error);
  ExceptionValue value = exception_value(error);
  value.type = names.type;
  std::string message;
  // exception_message may throw for an exception it cannot print; the event then carries a
  // placeholder instead of failing.
  try {
    message = exception_message(value);
  } catch (...) {
    message = "<unprintable exception>";
  }

  // Outermost first, the 32 outermost.
  std::vector<StackFrame> outermost(inputs.frames.rbegin(), inputs.frames.rend());
  if (outermost.size() > kTraceMaxFrames) outermost.resize(kTraceMaxFrames);
  std::vector<TraceFrame> trace;
  for (const auto& f : outermost) trace.push_back(TraceFrame{f.file, f.line, f.function});
  const std::vector<std::string> lines = safe_traceback(names.type, value, trace);
  const std::vector<std::string> summary(
      lines.size() > kSummaryLines ? lines.end() - kSummaryLines : lines.begin(), lines.end());

  List frames;
  for (std::size_t i = 0; i < outermost.size(); ++i) {
    const StackFrame& f = outermost[i];
    // A frame is marked recursive when the frame just outside it has the same file and function.
    const bool recursive =
        i > 0 && outermost[i - 1].file == f.file && outermost[i - 1].function == f.function;
    // frame_index counts from 0 at the outermost frame, so the innermost frame shown has index
    // size-1.
    frames.items.push_back(Value::object({{"file", f.file},
                                          {"file_path", f.file},
                                          {"line", f.line},
                                          {"func", f.function},
                                          {"code", source_line_text(f.file, f.line)},
                                          {"locals", empty_map()},
                                          {"globals", empty_map()},
                                          {"frame_index", static_cast<long long>(i)},
                                          {"in_app", is_in_app(f.file)},
                                          {"is_recursive", recursive}}));
  }

  const std::vector<Value> chain = ExceptionChainProcessor::extract_exception_chain(error);
  Value exception{Map{}};
  exception.set("type", names.type);
  exception.set("message", message);
  exception.set("traceback", trace_text_list(lines));
  exception.set("traceback_summary", trace_text_list(summary));
  exception.set("structured_traceback", Value(std::move(frames)));
  exception.set("source_context", source_context(raising.file, raising.line));
  exception.set("exception_chain", Value(List{chain}));
  // Chain summary and root cause appear only for a chain of two or more, and the root is the
  // chain's last entry.
  if (chain.size() > 1) {
    exception.set("chain_summary", ExceptionChainProcessor::format_chain_for_display(chain));
    const Value& root = chain.back();
    exception.set("root_cause", Value::object({{"type", *root.find("type")},
                                               {"message", *root.find("message")}}));
  }

  Value event{Map{}};
  event.set("ts", base::to_seconds(clock.now_utc()));
  event.set("pid", static_cast<long long>(::getpid()));
  event.set("thread", inputs.report.thread_name);
  event.set("event", "exception");
  event.set("func", raising.function);
  event.set("file", trace_basename_of(raising.file));
  event.set("file_path", raising.file);
  event.set("line", raising.line);
  // A null context, a non-map context or an empty map is left out.
  if (inputs.context.is<Map>() && !inputs.context.as<Map>().entries.empty())
    event.set("context", inputs.context);
  if (!inputs.memory.is_null()) event.set("memory", inputs.memory);
  if (inputs.capture_source_lines) {
    const std::string text = source_line_text(raising.file, raising.line);
    event.set("source_line", text.empty() ? std::string("<source unavailable>") : text);
  }
  event.set("exception", std::move(exception));
  event.set("locals", empty_map());
  event.set("globals", empty_map());
  if (!inputs.report.breadcrumbs.empty()) {
    std::vector<Value> crumbs = inputs.report.breadcrumbs;
    // Erasing from the front keeps only the last REPORT_BREADCRUMBS entries.
    if (crumbs.size() > static_cast<std::size_t>(REPORT_BREADCRUMBS)) {
      crumbs.erase(crumbs.begin(), crumbs.end() - REPORT_BREADCRUMBS);
    }
    event.set("breadcrumbs", Value(List{std::move(crumbs)}));
  }
  if (inputs.report.snapshot) {
    event.set("enhanced_context", Value::from_json(*inputs.report.snapshot));
    event.set("context_size_bytes",
              static_cast<long long>(
                  EnhancedContextCapture::get_context_size_estimate(*inputs.report.snapshot)));
  }
  if (inputs.report.registry != nullptr) {
    // The registry gets a copy and returns the whole event. If it throws, the event stays exactly
    // as it was built.
    try {
      event = inputs.report.registry->get_all_context(Value(event));
    } catch (...) {
      // The event goes on as it was.
    }
  }
  // The severity keys are set after the integrations have run, which puts them after the
  // integrations' keys in the documented order.
  const SeverityAssessment assessed = assess_severity(error, raising.function, raising.file);
  event.set("severity", assessed.severity);
  event.set("business_impact", assessed.business_impact);
  event.set("priority", inputs.priority);
  event.set("fix_urgency", assessed.fix_urgency);
  event.set("repository_context",
            Value::from_json(repository_context(inputs.report.git_repositories)));
  return event;
}

}  // namespace quillmetry
