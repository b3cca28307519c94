// The runtime's throw and catch entries, defined by the client so every throw of the program
// (its own and the C++ library's) passes the recording first and every catch the raise
// notification's second half; the runtime's own entries then do their work. This file includes
// nothing that throws before the definitions: the compiler would otherwise declare the entries
// itself, with a different type.
#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace quillmetry::detail {
void on_throw(void* object, std::type_info* type) noexcept;
void on_catch(void* object, const void* caller, const void* library) noexcept;
// Read by set_throw_capture: it brings this file into every program that uses the capture,
// also where a sanitizer's runtime already defines the entry (an archive member is otherwise
// only linked for a symbol nothing else defines).
extern const bool throw_entry_linked = true;

// The definition of `name` that ours stands in front of. The next one in the lookup order is
// the usual answer; when the client sits in an object loaded after the C++ library (a plugin
// opened at run time), there is no next one, and the library's own is asked for by name. Never
// `self`: forwarding to ourselves would recurse until the stack is gone. Null when none exists.
void* next_runtime_entry(const char* name, const void* self) noexcept {
  void* entry = dlsym(RTLD_NEXT, name);
  if (entry != nullptr && entry != self) return entry;
  entry = nullptr;
  if (void* library = dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_NOLOAD)) {
    entry = dlsym(library, name);
    if (entry == self) entry = nullptr;
    dlclose(library);  // only the reference RTLD_NOLOAD took; the library stays loaded
  }
  return entry;
}

// Without the runtime's entry no exception can be thrown or caught, and the program cannot go
// on: it ends here with a line that says why, instead of a jump through a null pointer.
[[noreturn]] void missing_runtime_entry(const char* name) noexcept {
  static const char kHead[] = "quillmetry: the C++ runtime's ";
  static const char kTail[] = " was not found; the program cannot go on\n";
  ssize_t ignored = ::write(STDERR_FILENO, kHead, sizeof kHead - 1);
  ignored = ::write(STDERR_FILENO, name, std::strlen(name));
  ignored = ::write(STDERR_FILENO, kTail, sizeof kTail - 1);
  (void)ignored;
  std::abort();
}
}  // namespace quillmetry::detail

namespace {

using BeginCatch = void* (*)(void*);

struct NextCatch {
  BeginCatch entry = nullptr;
  const void* library = nullptr;  // load address of the object that defines it
};

NextCatch find_next_catch(const void* self) {
  NextCatch next;
  next.entry = reinterpret_cast<BeginCatch>(
      quillmetry::detail::next_runtime_entry("__cxa_begin_catch", self));
  Dl_info info{};
  if (next.entry != nullptr && dladdr(reinterpret_cast<void*>(next.entry), &info) != 0)
    next.library = info.dli_fbase;
  return next;
}

}  // namespace

namespace __cxxabiv1 {

extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const Throw next = reinterpret_cast<Throw>(quillmetry::detail::next_runtime_entry(
      "__cxa_throw", reinterpret_cast<const void*>(&__cxa_throw)));
  if (next == nullptr) quillmetry::detail::missing_runtime_entry("__cxa_throw");
  quillmetry::detail::on_throw(object, type);
  next(object, type, destroy);
  __builtin_unreachable();
}

extern "C" void* __cxa_begin_catch(void* header) noexcept {
  static const NextCatch next = find_next_catch(reinterpret_cast<const void*>(&__cxa_begin_catch));
  if (next.entry == nullptr) quillmetry::detail::missing_runtime_entry("__cxa_begin_catch");
  void* object = next.entry(header);
  quillmetry::detail::on_catch(object, __builtin_return_address(0), next.library);
  return object;
}

}  // namespace __cxxabiv1
