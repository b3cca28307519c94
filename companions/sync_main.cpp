// corvane-sync: the sync companion.
#include "base/run_main.h"
#include "companions/sync_manager.h"

// An exception that escapes the sync companion's own handling is reported and ends the process
// with status 1 through exit_process, whose steps send the report.
int main(int argc, char** argv) {
  base::run_main([&] { return corvane::run_sync_main(argc, argv); });
}
