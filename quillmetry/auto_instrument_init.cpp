// The one object of quillmetry_auto: linking it into a program runs the automatic start once,
// while the program starts, before main.
#include "quillmetry/auto_instrument.h"

namespace {

struct AutoStart {
  AutoStart() { quillmetry::auto_instrument::auto_start(); }
};

const AutoStart auto_start_at_load;

}  // namespace
