// The runtime's throw and catch entries, defined by the client so every throw of the program
// (its own and the C++ library's) passes the recording first and every catch the raise
// notification's second half; the runtime's own entries then do their work. This file includes
// nothing that throws before the definitions: the compiler would otherwise declare the entries
// itself, with a different type.
#include <cxxabi.h>
#include <dlfcn.h>

namespace quillmetry::detail {
void on_throw(void* object, std::type_info* type) noexcept;
void on_catch(void* object, const void* caller, const void* library) noexcept;
// Read by set_throw_capture: it brings this file into every program that uses the capture,
// also where a sanitizer's runtime already defines the entry (an archive member is otherwise
// only linked for a symbol nothing else defines).
extern const bool throw_entry_linked = true;
}

namespace {

using BeginCatch = void* (*)(void*);

struct NextCatch {
  BeginCatch entry = nullptr;
  const void* library = nullptr;  // load address of the object that defines it
};

NextCatch find_next_catch() {
  NextCatch next;
  next.entry = reinterpret_cast<BeginCatch>(dlsym(RTLD_NEXT, "__cxa_begin_catch"));
  Dl_info info{};
  if (next.entry != nullptr && dladdr(reinterpret_cast<void*>(next.entry), &info) != 0) next.library = info.dli_fbase;
  return next;
}

}  // namespace

namespace __cxxabiv1 {

extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const Throw next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  quillmetry::detail::on_throw(object, type);
  next(object, type, destroy);
  __builtin_unreachable();
}

extern "C" void* __cxa_begin_catch(void* header) noexcept {
  static const NextCatch next = find_next_catch();
  void* object = next.entry(header);
  quillmetry::detail::on_catch(object, __builtin_return_address(0), next.library);
  return object;
}

}  // namespace __cxxabiv1
