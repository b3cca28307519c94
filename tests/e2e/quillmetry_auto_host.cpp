// A host program for the black-box tests of the automatic start: it links quillmetry_auto and
// never starts the client itself. With the argument "track" it records one custom event, which
// leaves the process only if the client is stopped (and so flushed) at exit.
#include <cstdio>
#include <exception>
#include <string>

#include "quillmetry/quillmetry.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "track") {
    try {
      quillmetry::track_event("auto_host_event");
      std::puts("tracked");
    } catch (const std::exception& e) {
      std::printf("not tracked: %s\n", e.what());
    }
  }
  std::printf("active=%d\n", quillmetry::is_active() ? 1 : 0);
  std::fflush(stdout);
  return 0;
}
