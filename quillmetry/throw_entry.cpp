// The runtime's throw entry, defined by the client so every throw of the program (its own and
// the C++ library's) passes the recording first; the runtime's own entry then throws. This file
// includes nothing that throws before the definition: the compiler would otherwise declare the
// entry itself, with a different type.
#include <cxxabi.h>
#include <dlfcn.h>

namespace quillmetry::detail {
void on_throw(void* object, std::type_info* type) noexcept;
// Read by set_throw_capture: it brings this file into every program that uses the capture,
// also where a sanitizer's runtime already defines the entry (an archive member is otherwise
// only linked for a symbol nothing else defines).
extern const bool throw_entry_linked = true;
}

namespace __cxxabiv1 {

extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const Throw next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  quillmetry::detail::on_throw(object, type);
  next(object, type, destroy);
  __builtin_unreachable();
}

}  // namespace __cxxabiv1
