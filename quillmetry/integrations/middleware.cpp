/*
 * Backs the middleware header's two context variables with thread-local optionals, and gives the
 * wrapper templates their helpers: demangling a type name, cutting argument text to
 * kArgumentTextLength and spotting secret argument names.
 */
#include "quillmetry/integrations/middleware.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "base/text.h"
#include "base/utf8.h"

namespace quillmetry::integrations {
namespace {

// One pair per thread, each empty until set; clear_context resets both.
thread_local std::optional<Value> t_request_context;
thread_local std::optional<ExceptionContext> t_exception_context;

}  // namespace

std::optional<Value> get_request_context() { return t_request_context; }
void set_request_context(Value context) { t_request_context = std::move(context); }
std::optional<ExceptionContext> get_exception_context() { return t_exception_context; }

void clear_context() {
  t_request_context.reset();
  t_exception_context.reset();
}

namespace middleware_detail {

// __cxa_demangle allocates with malloc, hence std::free as deleter; on failure the mangled name is
// returned as it is.
std::string demangled(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string cut(std::string_view text) { return base::utf8::cut(text, kArgumentTextLength); }

// A substring test on the lowercased name: "api_token" and "Secret" count as secret, "user" does
// not.
bool secret_name(std::string_view name) {
  const std::string lower = base::text::lower(std::string(name));
  for (const char* fragment : {"password", "secret", "token"}) {
    if (lower.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void store(ExceptionContext context) { t_exception_context = std::move(context); }

}  // namespace middleware_detail
}  // namespace quillmetry::integrations
