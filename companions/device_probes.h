// device_probes.h
//
// The facts about the device that travel with every checkpoint: the local time zone's IANA
// name, the Accessibility grant, the browser extension's health (which also rewrites
// ~/.corvane/capture_health.json), the monitor's pause flag and the host name.
//
// The exchange reads them through DeviceProbes, so tests can fix the machine-dependent answers;
// SystemDeviceProbes asks the running system. No probe throws: a probe that cannot tell gives its
// "cannot tell" value (null, "UTC", false or the empty text) and the checkpoint records less.
// Thread safety: the probes keep no state; files they write are written whole (atomically).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

class LocalActivityDB;

class DeviceProbes {
 public:
  virtual ~DeviceProbes() = default;
  virtual std::string get_local_timezone() = 0;
  virtual std::optional<bool> check_accessibility() = 0;
  virtual std::optional<std::string> check_browser_extension(LocalActivityDB& db) = 0;
  virtual bool check_paused() = 0;
  virtual std::string get_machine_hostname() = 0;
};

class SystemDeviceProbes final : public DeviceProbes {
 public:
  std::string get_local_timezone() override;
  std::optional<bool> check_accessibility() override;
  std::optional<std::string> check_browser_extension(LocalActivityDB& db) override;
  bool check_paused() override;
  std::string get_machine_hostname() override;
};

// Where the time-zone name is looked for, in this order: the TZ variable (a zone name, or a path
// into a zoneinfo tree), the first line of the time-zone file, then the zoneinfo path that the
// localtime link points to.
struct TimezoneSources {
  std::optional<std::string> tz_variable;
  std::filesystem::path timezone_file = "/etc/timezone";
  std::filesystem::path localtime_link = "/etc/localtime";
};

// The sources of this process (TZ as the environment has it now).
TimezoneSources system_timezone_sources();

// The IANA name found in `sources`, or "UTC" when none of them gives a well-formed one.
std::string lookup_timezone_name(const TimezoneSources& sources);

// The extension probe on its own: classifies the store's evidence and, when that worked, writes
// capture_health.json in ~/.corvane (a write failure is ignored). nullopt when the store could
// not be read.
std::optional<std::string> probe_browser_extension(LocalActivityDB& db);

// Whether ~/.corvane/paused exists; false on any failure.
bool paused_flag_present();

// The host name without surrounding white space; empty when it cannot be read.
std::string machine_hostname();

// AXIsProcessTrusted() of the Accessibility framework, loaded at run time; nullopt off macOS,
// when the framework or the function is missing, or on any failure.
std::optional<bool> accessibility_trusted();

}  // namespace corvane
