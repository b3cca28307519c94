// corvane-monitor: the activity monitor companion.
#include "base/run_main.h"
#include "companions/monitor_entry.h"

// An exception that escapes the monitor's own handling is reported (the telemetry client's hook)
// and ends the process with status 1 through exit_process, whose steps send the report.
int main(int argc, char** argv) {
  base::run_main([&] { return corvane::run_monitor_main(argc, argv); });
}
