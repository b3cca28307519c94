// tracing.h
//
// The pieces of the opt-in tracing of raised exceptions (capture_caught_exceptions) that do not
// depend on the instrumentation's state: which frame raised, which code counts as the
// program's own, how severe an exception looks, the fallback sampling rate, and the traced
// `exception` event itself.
//
// C++ keeps no variables a reporter could read, so the event's `locals` and `globals`, and each
// frame's, are empty mappings, and the business-impact test looks at names and paths only.
// There is no per-call trace either: only exception events are produced.
//
// Frames: the throw's stack as stack_trace.h records it (innermost first). The raising frame is
// the innermost one outside the C++ runtime: the standard library's headers (/usr/include/c++/)
// and its compiled helpers (std::__throw_out_of_range and the like, which carry no source file).
// A std::stoi of bad text therefore raises in the program's frame that called it, while a throw
// inside another library's header (/usr/include/..., /usr/local/...) raises in that library.
//
// Thread safety: pure functions. Failure: the builder throws only std::bad_alloc; unreadable
// sources give empty lines or the documented placeholders.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmetry/exception_report.h"
#include "quillmetry/stack_trace.h"
#include "quillmetry/value.h"

namespace quillmetry {

// A frame of the C++ runtime (the standard library's headers or compiled throw helpers).
bool is_runtime_frame(const StackFrame& frame);
// Index of the raising frame in `innermost_first`, or nullopt when every frame is the runtime's.
std::optional<std::size_t> raising_frame(const std::vector<StackFrame>& innermost_first);

// The client's own code: a path with a segment "quillmetry" followed by a separator
// (backslashes count as "/").
bool is_client_file(std::string_view path);
// The program's own code: a C++ source or header (.cpp .cc .cxx .h .hpp .hh .hxx) that does not
// start with "<", does not lie under the system's or a local installation's folders
// (/usr/include/, /usr/lib/, /usr/local/) and is not the client's.
bool is_application_code(std::string_view path);
// The `in_app` mark of a traceback frame: a known path that contains none of the fragments of
// installed or fetched code ("/usr/include/", "/usr/lib/", "/usr/local/", "/opt/", "/_deps/",
// "<").
bool is_in_app(std::string_view path);

struct SeverityAssessment {
  std::string severity;         // "critical", "high", "medium"
  std::string business_impact;  // "high", "medium"
  std::string fix_urgency;      // "immediate", "urgent", "high", "normal"
};

// "high" when the lower-cased "{func} {file_path}" holds one of the 23 business keywords.
std::string business_impact(std::string_view func, std::string_view file_path);
// The class of an exception for the severity table: "value" (invalid_argument, domain_error),
// "lookup" (out_of_range), "type" (bad_cast, bad_any_cast, bad_variant_access, bad_typeid),
// "file_not_found" (a system_error, filesystem_error included, whose code is ENOENT), or ""
// (everything else).
std::string severity_class(const std::exception_ptr& error);
// Severity from the class and the impact, then the urgency.
SeverityAssessment assess_severity(const std::exception_ptr& error, std::string_view func,
                                   std::string_view file_path);

// The fallback rate when strategic sampling is off: >= 1 takes all, <= 0 none; otherwise the
// n-th event (n from 1) is taken when (n * rate) mod 1 >= 0.5.
bool fallback_samples(double rate, std::uint64_t n);

// `source_context` of a frame: file, current_line, lines (the 3 before and after that exist,
// keyed by their number as text; ">>> " marks the current one, four spaces the others; trailing
// white space removed), or {"error": "Could not get source context"}.
Value source_context(const std::string& file, int line);
// The source line without surrounding white space; empty when it cannot be read.
std::string source_line_text(const std::string& file, int line);

struct TracedInputs {
  ReportInputs report;             // thread, breadcrumbs, snapshot, repositories, clock, registry
  std::vector<StackFrame> frames;  // the throw's stack, innermost first
  std::size_t raising = 0;         // index of the raising frame in `frames`
  std::string priority = "ALWAYS";
  Value context = nullptr;  // the current context; left out when null or empty
  Value memory = nullptr;   // left out when null
  bool capture_source_lines = false;
};

// The traced `exception` event, keys in order: ts, pid, thread, event, func, file, file_path,
// line, [context], [memory], [source_line], exception, locals, globals, [breadcrumbs],
// [enhanced_context, context_size_bytes], the integrations' keys, severity, business_impact,
// priority, fix_urgency, repository_context.
Value build_traced_exception_event(const std::exception_ptr& error, const TracedInputs& inputs);

}  // namespace quillmetry
