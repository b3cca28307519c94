// quillmetry-validate: checks that the telemetry client can work in this environment and prints
// a report (exit 0 when every check passed, 1 otherwise), or with --diagnose prints advice for an
// error message.
#include <cstdlib>
#include <string>
#include <utility>

#include "base/exit.h"
#include "base/json.h"
#include "base/stop.h"
#include "quillmetry/validate.h"

int main(int argc, char** argv) {
  base::ignore_sigpipe();
  quillmetry::ValidatorDeps deps;
#ifdef CORVANE_TEST_HOOKS
  // Black-box tests replace the overhead benchmark, whose timings vary from run to run, with
  // figures of their own.
  if (const char* figures = std::getenv("QUILLMETRY_VALIDATE_TEST_BENCHMARK")) {
    const std::string text = figures;
    deps.benchmark = [text] { return base::json::Value::parse(text); };
  }
#endif
  base::exit_process(quillmetry::validate_command(argc, argv, std::move(deps)));
}
