#include "quillmetry/crash_record.h"

#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <vector>

#include "quillmetry/exception_report.h"

namespace quillmetry {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kBufferSize = 4096;
constexpr std::size_t kPathSize = 4096;
constexpr std::size_t kAltStackSize = 64 * 1024;
constexpr std::size_t kSourceSize = 512;
constexpr std::size_t kVersionSize = 128;
constexpr std::size_t kProgramSize = 256;
// The escaped message's share of the buffer; everything else is bounded by the fields' own
// sizes, so a record always ends in its closing brace, however long the message was.
constexpr std::size_t kMessageRoom = 2048;
constexpr std::size_t kThreadRoom = 15 * 6;  // a 15-byte thread name, every byte escaped
constexpr std::size_t kFixedText = 85;       // the keys, quotes and punctuation
static_assert(kFixedText + kSourceSize + sizeof "FatalSignal" + kMessageRoom + kProgramSize +
                      sizeof "+0x" + 2 * sizeof(std::uintptr_t) + kVersionSize + kThreadRoom <
                  kBufferSize,
              "every field of a record fits the buffer whole");

// Everything the handlers use, prepared at install and never freed.
struct Prepared {
  char path[kPathSize] = {};
  char temp_path[kPathSize] = {};
  char source[kSourceSize] = {};        // JSON-escaped
  char app_version[kVersionSize] = {};  // JSON-escaped
  char program[kProgramSize] = {};      // JSON-escaped base name of the executable
  std::uintptr_t program_start = 0;
  std::uintptr_t program_end = 0;
  std::uintptr_t program_base = 0;
  char buffer[kBufferSize] = {};
  struct sigaction previous[std::size(kSignals)] = {};
  std::terminate_handler previous_terminate = nullptr;
  bool installed = false;
};

Prepared* g_prepared = nullptr;
std::atomic<bool> g_writing{false};

// A tiny async-signal-safe text builder over a fixed buffer.
struct Out {
  char* data;
  std::size_t size;
  std::size_t used = 0;
  void raw(const char* s) {
    while (*s != '\0' && used + 1 < size) data[used++] = *s++;
    data[used] = '\0';
  }
  void ch(char c) {
    if (used + 1 < size) data[used++] = c;
    data[used] = '\0';
  }
  // A JSON string body of at most `limit` bytes: quotes, backslashes and control characters
  // escaped, whole UTF-8 sequences as they are, any other byte as U+FFFD. It ends before the
  // first character that would not fit whole, so an escape or a sequence is never cut and a long
  // text keeps its start. Not base::json: a signal handler runs this, so it must not allocate.
  void escaped(const char* s, std::size_t limit = SIZE_MAX) {
    static const char hex[] = "0123456789abcdef";
    const std::size_t stop = limit < size - 1 - used ? used + limit : size - 1;
    while (*s != '\0') {
      const auto c = static_cast<unsigned char>(*s);
      char piece[6];
      std::size_t n = 0;
      std::size_t consumed = 1;
      if (c == '"' || c == '\\') {
        piece[n++] = '\\';
        piece[n++] = static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7f) {
        for (const char e : {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]}) piece[n++] = e;
      } else if (c < 0x80) {
        piece[n++] = static_cast<char>(c);
      } else if (const std::size_t length = utf8_length(s); length > 0) {
        for (std::size_t i = 0; i < length; ++i) piece[n++] = s[i];
        consumed = length;
      } else {
        for (const char e : {'\\', 'u', 'f', 'f', 'f', 'd'}) piece[n++] = e;
      }
      if (used + n > stop) break;
      for (std::size_t i = 0; i < n; ++i) data[used++] = piece[i];
      s += consumed;
    }
    data[used] = '\0';
  }
  // The length of the well-formed UTF-8 sequence at `s` (lead byte 0x80 or above), 0 if none.
  static std::size_t utf8_length(const char* s) {
    const auto at = [&](int i) { return static_cast<unsigned char>(s[i]); };
    const auto cont = [&](int i, unsigned char low = 0x80, unsigned char high = 0xbf) {
      return at(i) >= low && at(i) <= high;
    };
    const unsigned char c = at(0);
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
      const bool second = c == 0xe0 ? cont(1, 0xa0) : c == 0xed ? cont(1, 0x80, 0x9f) : cont(1);
      return second && cont(2) ? 3 : 0;
    }
    if (c >= 0xf0 && c <= 0xf4) {
      const bool second = c == 0xf0 ? cont(1, 0x90) : c == 0xf4 ? cont(1, 0x80, 0x8f) : cont(1);
      return second && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
  }
  void hex_number(std::uintptr_t v) {
    char digits[2 * sizeof v + 1];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v != 0);
    while (n > 0) ch(digits[--n]);
  }
};

void copy_escaped(char* target, std::size_t size, const std::string& text) {
  Out out{target, size};
  out.escaped(text.c_str());
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "UNKNOWN";
  }
}

// Writes the record with the already escaped message and location; async-signal-safe.
void write_record(const char* error_type, const char* message_escaped, std::uintptr_t pc) {
  Prepared& p = *g_prepared;
  Out out{p.buffer, sizeof p.buffer};
  out.raw("{\"source\":\"");
  out.raw(p.source);
  out.raw("\",\"error_type\":\"");
  out.raw(error_type);
  out.raw("\",\"message\":\"");
  out.raw(message_escaped);
  out.raw("\",\"location\":\"");
  if (pc != 0 && pc >= p.program_start && pc < p.program_end) {
    out.raw(p.program);
    out.raw("+0x");
    out.hex_number(pc - p.program_base);
  } else {
    out.raw("unknown");
  }
  out.raw("\",\"app_version\":\"");
  out.raw(p.app_version);
  out.raw("\",\"thread\":\"");
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) {
    out.raw("MainThread");
  } else {
    char name[17] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    out.escaped(name);
  }
  out.raw("\"}");

  // Whatever holds the temporary name (a file left by an earlier process with this pid, or a
  // link planted there) goes first, and the open then makes a new file or fails: a crash never
  // writes through a link.
  unlink(p.temp_path);
  const int fd = open(p.temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < out.used) {
    const ssize_t n = write(fd, p.buffer + done, out.used - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  fsync(fd);
  close(fd);
  // link never replaces: a record still pending from an earlier crash stays.
  link(p.temp_path, p.path);
  unlink(p.temp_path);
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  Prepared& p = *g_prepared;
  std::size_t index = 0;
  while (index < std::size(kSignals) && kSignals[index] != sig) ++index;
  if (!g_writing.exchange(true)) {
    std::uintptr_t pc = 0;
#if defined(__x86_64__)
    if (context != nullptr)
      pc = static_cast<std::uintptr_t>(
          static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    if (context != nullptr)
      pc = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#endif
    write_record("FatalSignal", signal_name(sig), pc);
  }
  if (index == std::size(kSignals)) return;
  // The previous handler: a function runs as it would have; otherwise the default disposition
  // comes back, and returning re-runs the faulting instruction (or re-raises) under it.
  const struct sigaction& previous = p.previous[index];
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
      previous.sa_handler != nullptr) {
    previous.sa_handler(sig);
    return;
  }
  signal(sig, SIG_DFL);
  if (info == nullptr || info->si_code <= 0 || sig == SIGABRT) raise(sig);
}

void on_terminate() {
  Prepared& p = *g_prepared;
  if (!g_writing.exchange(true)) {
    std::string message = "without an active exception";
    if (const std::exception_ptr error = std::current_exception()) {
      std::string what;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      message = exception_type_names(error).type + ": " + what;
    }
    std::vector<char> escaped(kMessageRoom + 1);
    Out out{escaped.data(), escaped.size()};
    out.escaped(message.c_str(), kMessageRoom);
    write_record("Terminate", escaped.data(), 0);
  }
  if (p.previous_terminate != nullptr && p.previous_terminate != on_terminate)
    p.previous_terminate();
  std::abort();
}

int find_program(struct dl_phdr_info* info, std::size_t, void* data) {
  auto* p = static_cast<Prepared*>(data);
  // The first object is the program itself.
  p->program_base = info->dlpi_addr;
  std::uintptr_t start = UINTPTR_MAX;
  std::uintptr_t end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    start = std::min<std::uintptr_t>(start, info->dlpi_addr + ph.p_vaddr);
    end = std::max<std::uintptr_t>(end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  p->program_start = start;
  p->program_end = end;
  return 1;
}

}  // namespace

std::string crash_record_text(const std::string& source, const std::string& error_type,
                              const std::string& message, const std::string& location,
                              const std::string& app_version, const std::string& thread) {
  std::string out;
  const auto field = [&](const char* key, const std::string& value, bool first) {
    std::vector<char> escaped(value.size() * 6 + 1);
    Out o{escaped.data(), escaped.size()};
    o.escaped(value.c_str());
    out += first ? "{\"" : ",\"";
    out += key;
    out += "\":\"";
    out += escaped.data();
    out += "\"";
  };
  field("source", source, true);
  field("error_type", error_type, false);
  field("message", message, false);
  field("location", location, false);
  field("app_version", app_version, false);
  field("thread", thread, false);
  return out + "}";
}

void install_crash_handlers(const CrashRecordSettings& settings) noexcept {
  try {
    if (settings.path.empty()) return;
    if (g_prepared == nullptr) g_prepared = new Prepared();
    Prepared& p = *g_prepared;
    if (p.installed) return;
    const std::string path = settings.path.string();
    const std::string temp = path + ".tmp." + std::to_string(getpid());
    if (temp.size() + 1 > kPathSize) return;
    std::memcpy(p.path, path.c_str(), path.size() + 1);
    std::memcpy(p.temp_path, temp.c_str(), temp.size() + 1);
    copy_escaped(p.source, sizeof p.source, settings.source);
    copy_escaped(p.app_version, sizeof p.app_version, settings.app_version);
    char exe[kPathSize] = {};
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string program =
        n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string("unknown");
    program = program.substr(program.find_last_of('/') + 1);
    copy_escaped(p.program, sizeof p.program, program);
    dl_iterate_phdr(find_program, &p);

    // A stack overflow leaves no stack for the handler: give the installing thread another.
    static std::array<char, kAltStackSize>* alt = new std::array<char, kAltStackSize>();
    stack_t stack{};
    stack.ss_sp = alt->data();
    stack.ss_size = alt->size();
    sigaltstack(&stack, nullptr);

    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction action {};
      action.sa_sigaction = on_fatal_signal;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&action.sa_mask);
      sigaction(kSignals[i], &action, &p.previous[i]);
    }
    p.previous_terminate = std::set_terminate(on_terminate);
    g_writing.store(false);
    p.installed = true;
  } catch (...) {
  }
}

void remove_crash_handlers() noexcept {
  if (g_prepared == nullptr || !g_prepared->installed) return;
  Prepared& p = *g_prepared;
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    sigaction(kSignals[i], &p.previous[i], nullptr);
  std::set_terminate(p.previous_terminate);
  p.installed = false;
}

}  // namespace quillmetry
