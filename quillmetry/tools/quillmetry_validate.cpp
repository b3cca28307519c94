// quillmetry-validate: checks that the telemetry client can work in this environment and prints
// a report (exit 0 when every check passed, 1 otherwise), or with --diagnose prints advice for an
// error message.
#include "base/exit.h"
#include "base/stop.h"
#include "quillmetry/validate.h"

int main(int argc, char** argv) {
  base::ignore_sigpipe();
  base::exit_process(quillmetry::validate_command(argc, argv));
}
