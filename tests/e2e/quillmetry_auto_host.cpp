// A host program for the black-box tests of the automatic start: it links quillmetry_auto and
// never starts the client itself. With the argument "track" it records one custom event, which
// leaves the process only if the client is stopped (and so flushed) at exit. With "exit=N" as
// its last argument it ends through std::exit(N) instead of returning 0. Whatever the arguments,
// it says "sender still running during teardown" on stderr when the client's sender thread is
// still alive once the program's earliest objects are being torn down.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/thread.h"
#include "quillmetry/quillmetry.h"

namespace {

void check_sender_gone() {
  for (const auto& t : base::registered_threads()) {
    if (t.name == "quillmetry-sender") std::fputs("sender still running during teardown\n", stderr);
  }
}

// Registered before every ordinary initialiser (the automatic start's among them), so it runs
// after every exit handler registered later, where the objects made first are destroyed.
__attribute__((constructor(101))) void watch_teardown() { std::atexit(check_sender_gone); }

}  // namespace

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
  const std::string last = argv[argc - 1];
  if (last.rfind("exit=", 0) == 0) std::exit(std::stoi(last.substr(5)));
  return 0;
}
