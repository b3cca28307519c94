// process_metrics.h
//
// ProcessMetrics: what the client reads about its own process (resident memory, processor
// times, threads, open descriptors), behind an interface so tests can play figures of their own.
// ProcProcessMetrics reads them from /proc/self (and the processor time from the process's CPU
// clock, which is exact where /proc counts in clock ticks); the machine's processor time from
// /proc/stat, and connections as the process's descriptors that are TCP or UDP sockets.
// Thread safety: ProcProcessMetrics is stateless and safe from any thread. Failure: a figure that
// cannot be read is nullopt; nothing throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quillmetry {

struct CpuTimes {
  double user_seconds = 0.0;
  double system_seconds = 0.0;
};

// The whole machine's processor time so far, all processors together, in seconds: busy (every
// state but idle and waiting for input/output) and total.
struct SystemCpuTimes {
  double busy_seconds = 0.0;
  double total_seconds = 0.0;
};

class ProcessMetrics {
 public:
  virtual ~ProcessMetrics() = default;
  // Resident memory in bytes.
  virtual std::optional<std::uint64_t> resident_bytes() = 0;
  // Virtual memory size in bytes.
  virtual std::optional<std::uint64_t> virtual_bytes() = 0;
  // Processor time the whole process used so far, in seconds (user and system together).
  virtual std::optional<double> cpu_seconds() = 0;
  // The same, split into user and system time (clock-tick resolution).
  virtual std::optional<CpuTimes> cpu_times() = 0;
  virtual std::optional<int> thread_count() = 0;
  virtual std::optional<int> open_descriptors() = 0;
  // The machine's processor time (for a use figure between two readings).
  virtual std::optional<SystemCpuTimes> system_cpu_times() { return std::nullopt; }
  // The process's open network connections (TCP and UDP sockets, IPv4 and IPv6; listening ones
  // included). Only for the process itself: a folder other than /proc gives nullopt.
  virtual std::optional<int> connection_count() { return std::nullopt; }
};

class ProcProcessMetrics final : public ProcessMetrics {
 public:
  // `proc` is the folder of the process-information file system ("/proc"; tests may aim it at a
  // folder of their own).
  explicit ProcProcessMetrics(std::filesystem::path proc = "/proc") : proc_(std::move(proc)) {}

  std::optional<std::uint64_t> resident_bytes() override;
  std::optional<std::uint64_t> virtual_bytes() override;
  std::optional<double> cpu_seconds() override;
  std::optional<CpuTimes> cpu_times() override;
  std::optional<int> thread_count() override;
  std::optional<int> open_descriptors() override;
  std::optional<SystemCpuTimes> system_cpu_times() override;
  std::optional<int> connection_count() override;

  // True when the process's own entry can be read (what the validation tool checks).
  bool readable() const;

 private:
  std::filesystem::path self() const { return proc_ / "self"; }
  // Field `index` (0: size, 1: resident) of statm, in bytes.
  std::optional<std::uint64_t> statm_bytes(int index);
  std::filesystem::path proc_;
};

// Bytes as MiB (divided by 1048576).
inline double to_mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

}  // namespace quillmetry
