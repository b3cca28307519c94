#include "quillmetry/stack_trace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <unwind.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace quillmetry {
namespace {

constexpr std::size_t kMaxAddresses = 64;
constexpr std::size_t kTableSize = 8;

struct ThrowRecord {
  const void* object = nullptr;
  std::size_t count = 0;
  std::array<std::uintptr_t, kMaxAddresses> addresses{};
  std::exception_ptr context;
  bool catch_wanted = false;  // the raise observer asked to hear of the catch
};

struct ThrowTable {
  std::array<ThrowRecord, kTableSize> records{};
  std::size_t next = 0;
};

thread_local ThrowTable t_table;
// Set while this thread records or observes, so a throw inside the observer is only forwarded.
thread_local bool t_in_hook = false;

std::atomic<bool> g_capture{false};
std::atomic<RaiseObserver> g_raise_observer{nullptr};
std::atomic<CatchObserver> g_catch_observer{nullptr};

static_assert(sizeof(std::exception_ptr) == sizeof(void*), "exception_ptr holds the thrown object");

const void* thrown_object_of(const std::exception_ptr& error) {
  const void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&error), sizeof object);
  return object;
}

struct Walk {
  ThrowRecord* record;
  std::size_t skip;
};

_Unwind_Reason_Code collect(struct _Unwind_Context* context, void* data) {
  auto* walk = static_cast<Walk*>(data);
  const auto ip = static_cast<std::uintptr_t>(_Unwind_GetIP(context));
  if (ip == 0) return _URC_END_OF_STACK;
  if (walk->skip > 0) {
    --walk->skip;
    return _URC_NO_REASON;
  }
  if (walk->record->count >= kMaxAddresses) return _URC_END_OF_STACK;
  walk->record->addresses[walk->record->count++] = ip;
  return _URC_NO_REASON;
}

// Not inlined: the walk skips exactly this frame and on_throw's; the throw entry's frame stays
// first and is trimmed with the others of the hook below.
__attribute__((noinline)) void record_throw(void* object) noexcept {
  ThrowTable& table = t_table;
  ThrowRecord& record = table.records[table.next];
  table.next = (table.next + 1) % kTableSize;
  record.object = object;
  record.count = 0;
  record.context = std::current_exception();
  record.catch_wanted = false;
  Walk walk{&record, 3};  // record_throw, on_throw and the throw entry
  _Unwind_Backtrace(collect, &walk);
}

const ThrowRecord* find_record(const std::exception_ptr& error) {
  const void* object = thrown_object_of(error);
  if (object == nullptr) return nullptr;
  // Newest first: an object's address is reused once an older exception is gone.
  for (std::size_t k = 1; k <= kTableSize; ++k) {
    const ThrowRecord& r = t_table.records[(t_table.next + kTableSize - k) % kTableSize];
    if (r.object == object) return &r;
  }
  return nullptr;
}

// ---- symbols

backtrace_state* g_state = nullptr;
std::once_flag g_state_once;

void ignore_error(void*, const char*, int) {}

backtrace_state* symbol_state() {
  std::call_once(g_state_once,
                 [] { g_state = backtrace_create_state(nullptr, 1, ignore_error, nullptr); });
  return g_state;
}

std::string demangle_name(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

struct PcFrames {
  std::vector<StackFrame>* out;
  bool any = false;
};

int on_pcinfo(void* data, std::uintptr_t, const char* filename, int lineno, const char* function) {
  auto* frames = static_cast<PcFrames*>(data);
  if (filename == nullptr && function == nullptr) return 0;
  frames->any = true;
  frames->out->push_back(StackFrame{filename != nullptr ? filename : "", lineno,
                                    without_parameters(demangle_name(function))});
  return 0;
}

void on_syminfo(void* data, std::uintptr_t, const char* symname, std::uintptr_t, std::uintptr_t) {
  auto* frames = static_cast<PcFrames*>(data);
  frames->out->push_back(StackFrame{"", 0, without_parameters(demangle_name(symname))});
}

std::vector<StackFrame> symbolize(const std::uintptr_t* addresses, std::size_t count) {
  std::vector<StackFrame> out;
  backtrace_state* state = symbol_state();
  for (std::size_t i = 0; i < count; ++i) {
    // A return address points after the call; the call's own line is one byte before.
    const std::uintptr_t pc = addresses[i] - 1;
    PcFrames frames{&out};
    if (state != nullptr) backtrace_pcinfo(state, pc, on_pcinfo, ignore_error, &frames);
    if (frames.any && state != nullptr) {
      // The debug information names a function without its namespaces and class; the symbol
      // table has the full name of the function the address lies in (the last, outermost of
      // the frames of this address: the others were inlined into it).
      std::vector<StackFrame> symbol;
      PcFrames named{&symbol};
      backtrace_syminfo(state, pc, on_syminfo, ignore_error, &named);
      if (!symbol.empty() && !symbol.front().function.empty())
        out.back().function = symbol.front().function;
    }
    if (!frames.any) {
      const std::size_t before = out.size();
      if (state != nullptr) backtrace_syminfo(state, pc, on_syminfo, ignore_error, &frames);
      if (out.size() == before) out.push_back(StackFrame{});
    }
  }
  // What runs before the program's own entry (the C library's start, the thread start) is not
  // the program's story.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].function == "main") {
      out.resize(i + 1);
      break;
    }
  }
  while (!out.empty() && out.back().file.empty()) out.pop_back();
  return out;
}

}  // namespace

std::string without_parameters(const std::string& demangled) {
  std::string name = demangled;
  const auto clone = name.find(" [clone");
  if (clone != std::string::npos) name.resize(clone);
  // Strip trailing qualifiers after the parameter list (" const", " &", " noexcept").
  std::size_t close = name.rfind(')');
  if (close == std::string::npos) return name;
  int depth = 0;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(') {
      if (--depth == 0) {
        if (i == 0) return name;
        // "operator()" keeps its own parentheses.
        if (i >= 8 && name.compare(i - 8, 8, "operator") == 0 && i + 1 < name.size() &&
            name[i + 1] == ')') {
          return name.substr(0, i + 2);
        }
        return name.substr(0, i);
      }
    }
  }
  return name;
}

namespace detail {

extern const bool throw_entry_linked;

// The work of the throw entry (throw_entry.cpp) before the runtime throws.
void on_throw(void* object, std::type_info* type) noexcept {
  if (!g_capture.load(std::memory_order_relaxed) || t_in_hook) return;
  t_in_hook = true;
  record_throw(object);
  if (const auto observer = g_raise_observer.load(std::memory_order_acquire)) {
    ThrowTable& table = t_table;
    table.records[(table.next + kTableSize - 1) % kTableSize].catch_wanted = observer(type);
  }
  t_in_hook = false;
}

// The work of the catch entry (throw_entry.cpp) once the runtime has begun the catch of `object`
// at `caller`. `library` is the load address of the object that defines the runtime's entry.
void on_catch(void* object, const void* caller, const void* library) noexcept {
  if (object == nullptr || !g_capture.load(std::memory_order_relaxed) || t_in_hook) return;
  ThrowTable& table = t_table;
  ThrowRecord* record = nullptr;
  for (std::size_t k = 1; k <= kTableSize; ++k) {
    ThrowRecord& r = table.records[(table.next + kTableSize - k) % kTableSize];
    if (r.object == object) {
      record = &r;
      break;
    }
  }
  if (record == nullptr || !record->catch_wanted) return;
  record->catch_wanted = false;  // a rethrow caught again is the same exception
  const auto observer = g_catch_observer.load(std::memory_order_acquire);
  if (observer == nullptr) return;
  t_in_hook = true;
  Dl_info info{};
  // The runtime's own handler on its way to std::terminate: the process is ending.
  const bool in_library =
      library != nullptr && dladdr(caller, &info) != 0 && info.dli_fbase == library;
  if (!in_library) {
    try {
      observer(std::current_exception());
    } catch (...) {
      // The program's catch goes on whatever the observer did.
    }
  }
  t_in_hook = false;
}

}  // namespace detail

void set_throw_capture(bool on) noexcept {
  if (!detail::throw_entry_linked) return;
  if (on) (void)symbol_state();
  g_capture.store(on, std::memory_order_release);
}

bool throw_capture_enabled() noexcept { return g_capture.load(std::memory_order_acquire); }

// Claims and releases are serialised; the entries read the two halves without a lock.
std::mutex g_observer_mu;

bool claim_throw_observer(RaiseObserver raise, CatchObserver caught) noexcept {
  if (raise == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_observer_mu);
  if (g_raise_observer.load(std::memory_order_acquire) != nullptr) return false;
  // The catch half first: a throw flagged by the new raise half finds it in place.
  g_catch_observer.store(caught, std::memory_order_release);
  g_raise_observer.store(raise, std::memory_order_release);
  return true;
}

void release_throw_observer(RaiseObserver raise) noexcept {
  std::lock_guard<std::mutex> lock(g_observer_mu);
  if (g_raise_observer.load(std::memory_order_acquire) != raise) return;
  g_raise_observer.store(nullptr, std::memory_order_release);
  g_catch_observer.store(nullptr, std::memory_order_release);
}

std::vector<StackFrame> thrown_stack(const std::exception_ptr& error) {
  const ThrowRecord* record = find_record(error);
  if (record == nullptr) return {};
  return symbolize(record->addresses.data(), record->count);
}

std::exception_ptr thrown_context(const std::exception_ptr& error) {
  const ThrowRecord* record = find_record(error);
  return record != nullptr ? record->context : nullptr;
}

std::vector<StackFrame> current_stack(std::size_t skip) {
  ThrowRecord record;
  Walk walk{&record, skip + 1};
  _Unwind_Backtrace(collect, &walk);
  return symbolize(record.addresses.data(), record.count);
}

}  // namespace quillmetry
