#include "shell/src/onboarding.h"

namespace corvane_lib {

void show_if_needed(const fw::AppHandle&) {}
void onboarding_continue(const fw::AppHandle&) {}
void onboarding_quit(const fw::AppHandle&) {}

}  // namespace corvane_lib
