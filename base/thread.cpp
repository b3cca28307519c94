#include "base/thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/run_main.h"
#include "base/stop.h"

namespace base {
namespace {

// The OS keeps 15 bytes of a thread name plus the terminator.
constexpr std::size_t kOsNameBytes = 15;

struct Registry {
  std::mutex mu;
  std::unordered_map<std::thread::id, std::string> names;  // guarded by mu
  std::unordered_map<std::thread::id, long> tids;          // guarded by mu
  std::unordered_map<std::thread::id, pthread_t> handles;  // guarded by mu
  std::thread::id main_id;                                 // guarded by mu
  long main_tid = 0;                                       // guarded by mu
  std::string main_name = "MainThread";                    // guarded by mu
  bool main_set = false;                                   // guarded by mu
  ThreadExceptionHook hook;                                // guarded by mu
};

Registry& registry() {
  // Leaked: detached threads may still end (and unregister) while statics are destroyed.
  static Registry* const r = new Registry();
  return *r;
}

// Dynamic initialisation runs on the process's first thread, which is the main thread until
// set_main_thread_name() says otherwise.
[[maybe_unused]] const bool g_main_recorded = [] {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.main_id = std::this_thread::get_id();
  r.main_tid = static_cast<long>(::gettid());
  return true;
}();

void hand_to_hook(const std::string& name, std::exception_ptr error) {
  ThreadExceptionHook hook;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    hook = r.hook;
  }
  try {
    if (hook) {
      hook(name, error);
    } else {
      print_thread_exception(name, error);
    }
  } catch (...) {
    // A failing hook must not take the process down with std::terminate.
  }
}

// Whether `thread` was detached. Only for a registered thread, read under the registry's lock:
// the thread cannot get past unregistering, so its handle stays valid meanwhile.
bool is_detached(pthread_t thread) {
  pthread_attr_t attr;
  if (pthread_getattr_np(thread, &attr) != 0) return false;
  int state = PTHREAD_CREATE_JOINABLE;
  const bool read = pthread_attr_getdetachstate(&attr, &state) == 0;
  pthread_attr_destroy(&attr);
  return read && state == PTHREAD_CREATE_DETACHED;
}

class RegisteredName {
 public:
  explicit RegisteredName(const std::string& name) : id_(std::this_thread::get_id()) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.names[id_] = name;
    r.tids[id_] = static_cast<long>(::gettid());
    r.handles[id_] = pthread_self();
  }
  ~RegisteredName() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.names.erase(id_);
    r.tids.erase(id_);
    r.handles.erase(id_);
  }
  RegisteredName(const RegisteredName&) = delete;
  RegisteredName& operator=(const RegisteredName&) = delete;

 private:
  std::thread::id id_;
};

// A signal stack of the thread's own, so a handler of a fatal signal (the telemetry client's
// crash record) still runs when the thread dies of a stack overflow. A stack already in place
// (a sanitizer's) is kept.
class AlternateSignalStack {
 public:
  AlternateSignalStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    const long minimum = ::sysconf(_SC_SIGSTKSZ);
    size_ = std::max<std::size_t>(64 * 1024, minimum > 0 ? static_cast<std::size_t>(minimum) : 0);
    void* memory = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size_;
    if (sigaltstack(&stack, nullptr) != 0) {
      munmap(memory, size_);
      return;
    }
    memory_ = memory;
  }
  ~AlternateSignalStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory_, size_);
  }
  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
};

void run_named(const std::string& name, const std::function<void()>& body) {
  const AlternateSignalStack signal_stack;
  const RegisteredName registered(name);
  pthread_setname_np(pthread_self(), name.substr(0, kOsNameBytes).c_str());
  try {
    body();
  } catch (const Interrupted&) {
    // A stop ending the body is its orderly end.
  } catch (...) {
    hand_to_hook(name, std::current_exception());
  }
}

struct SizedStart {
  std::string name;
  std::function<void()> body;
};

void* sized_entry(void* arg) {
  const std::unique_ptr<SizedStart> start(static_cast<SizedStart*>(arg));
  run_named(start->name, start->body);
  return nullptr;
}

}  // namespace

std::thread spawn_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() { run_named(name, body); });
}

SizedThread::SizedThread(SizedThread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

SizedThread& SizedThread::operator=(SizedThread&& other) noexcept {
  if (this != &other) {
    if (started_) pthread_detach(handle_);
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

SizedThread::~SizedThread() {
  if (started_) pthread_detach(handle_);
}

void SizedThread::join() {
  if (!started_) throw std::system_error(EINVAL, std::generic_category(), "thread not joinable");
  started_ = false;
  const int rc = pthread_join(handle_, nullptr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_join");
}

void SizedThread::detach() {
  if (!started_) return;
  started_ = false;
  pthread_detach(handle_);
}

SizedThread spawn_thread(std::string name, std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
  rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    throw std::system_error(rc, std::generic_category(), "pthread_attr_setstacksize");
  }
  auto start = std::make_unique<SizedStart>(SizedStart{std::move(name), std::move(body)});
  SizedThread thread;
  rc = pthread_create(&thread.handle_, &attr, &sized_entry, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  static_cast<void>(start.release());  // the new thread owns it now
  thread.started_ = true;
  return thread;
}

std::string current_thread_name() {
  Registry& r = registry();
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(r.mu);
  if (auto it = r.names.find(self); it != r.names.end()) return it->second;
  if (self == r.main_id) return r.main_name;
  return "unnamed";
}

void set_main_thread_name(std::string name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (!r.main_set) {
    r.main_set = true;
    r.main_id = std::this_thread::get_id();
    r.main_tid = static_cast<long>(::gettid());
  }
  r.main_name = std::move(name);
}

std::vector<RegisteredThread> registered_threads() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  std::vector<RegisteredThread> out;
  for (const auto& [id, name] : r.names) {
    const auto tid = r.tids.find(id);
    const auto handle = r.handles.find(id);
    out.push_back(RegisteredThread{name, tid != r.tids.end() ? tid->second : 0,
                                   handle != r.handles.end() && is_detached(handle->second)});
  }
  return out;
}

RegisteredThread main_thread() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return RegisteredThread{r.main_name, r.main_tid};
}

void print_thread_exception(const std::string& thread_name, const std::exception_ptr& error) {
  const std::string what = exception_message(error, "unknown exception");
  std::fprintf(stderr, "Exception in thread %s: %s\n", thread_name.c_str(), what.c_str());
  std::fflush(stderr);
}

ThreadExceptionHook set_thread_exception_hook(ThreadExceptionHook hook) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return std::exchange(r.hook, std::move(hook));
}

}  // namespace base
