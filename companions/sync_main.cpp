// corvane-sync: the sync companion.
#include "base/exit.h"
#include "companions/sync_manager.h"

int main(int argc, char** argv) { base::exit_process(corvane::run_sync_main(argc, argv)); }
