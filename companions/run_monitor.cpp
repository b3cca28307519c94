// corvane-monitor: the activity monitor companion.
#include "base/exit.h"
#include "companions/monitor_entry.h"

int main(int argc, char** argv) { base::exit_process(corvane::run_monitor_main(argc, argv)); }
