#include "quillmetry/process_metrics.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace quillmetry {
namespace {

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

}  // namespace

std::optional<std::uint64_t> ProcProcessMetrics::statm_bytes(int index) {
  // statm: size resident shared text lib data dt, in pages.
  const auto text = read_text(self() / "statm");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::uint64_t fields[2] = {0, 0};
  if (!(in >> fields[0] >> fields[1])) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return fields[index] * static_cast<std::uint64_t>(page);
}

std::optional<std::uint64_t> ProcProcessMetrics::resident_bytes() { return statm_bytes(1); }

std::optional<std::uint64_t> ProcProcessMetrics::virtual_bytes() { return statm_bytes(0); }

std::optional<double> ProcProcessMetrics::cpu_seconds() {
  if (proc_ != "/proc") {
    const auto times = cpu_times();
    if (!times) return std::nullopt;
    return times->user_seconds + times->system_seconds;
  }
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return std::nullopt;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::optional<CpuTimes> ProcProcessMetrics::cpu_times() {
  // stat: "pid (comm) state ..." where comm may hold spaces and parentheses; the fields after
  // the last ")" are counted from field 3 on, utime and stime being fields 14 and 15.
  const auto text = read_text(self() / "stat");
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text->substr(close + 1));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int index = 3; index <= 15; ++index) {
    if (!(in >> field)) return std::nullopt;
    try {
      if (index == 14) utime = std::stoull(field);
      if (index == 15) stime = std::stoull(field);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  return CpuTimes{static_cast<double>(utime) / static_cast<double>(ticks),
                  static_cast<double>(stime) / static_cast<double>(ticks)};
}

std::optional<int> ProcProcessMetrics::thread_count() {
  const auto text = read_text(self() / "status");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) != 0) continue;
    try {
      return std::stoi(line.substr(8));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<int> ProcProcessMetrics::open_descriptors() {
  std::error_code ec;
  std::filesystem::directory_iterator it(self() / "fd", ec);
  if (ec) return std::nullopt;
  int count = 0;
  for ([[maybe_unused]] const auto& entry : it) ++count;
  // The iterator's own descriptor is one of them while it reads /proc/self/fd.
  return proc_ == "/proc" && count > 0 ? count - 1 : count;
}

std::optional<SystemCpuTimes> ProcProcessMetrics::system_cpu_times() {
  // The first line: "cpu  user nice system idle iowait irq softirq steal guest guest_nice", in
  // clock ticks; guest time is already counted in user time.
  const auto text = read_text(proc_ / "stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string label;
  if (!(in >> label) || label != "cpu") return std::nullopt;
  unsigned long long fields[8] = {};
  int read = 0;
  while (read < 8 && in >> fields[read]) ++read;
  if (read < 4) return std::nullopt;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  unsigned long long total = 0;
  for (int i = 0; i < read; ++i) total += fields[i];
  const unsigned long long idle = fields[3] + (read > 4 ? fields[4] : 0);
  const double t = static_cast<double>(ticks);
  return SystemCpuTimes{static_cast<double>(total - idle) / t, static_cast<double>(total) / t};
}

std::optional<int> ProcProcessMetrics::connection_count() {
  // The process's own descriptors that are TCP or UDP sockets of either IP family. Asking each
  // socket costs a call per descriptor, where reading the system's network tables would walk
  // every connection of the machine.
  if (proc_ != "/proc") return std::nullopt;
  std::error_code ec;
  std::filesystem::directory_iterator it(self() / "fd", ec);
  if (ec) return std::nullopt;
  int count = 0;
  for (const auto& entry : it) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (link_ec || target.rfind("socket:[", 0) != 0) continue;
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    int domain = 0;
    int protocol = 0;
    socklen_t size = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) continue;
    size = sizeof protocol;
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0) continue;
    if ((domain == AF_INET || domain == AF_INET6) &&
        (protocol == IPPROTO_TCP || protocol == IPPROTO_UDP))
      ++count;
  }
  return count;
}

bool ProcProcessMetrics::readable() const {
  std::ifstream in(self() / "statm");
  std::string line;
  return static_cast<bool>(in) && static_cast<bool>(std::getline(in, line)) && !line.empty();
}

}  // namespace quillmetry
