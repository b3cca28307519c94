// onboarding.h
//
// The first-run window and its two page commands. Their behaviour comes with the onboarding
// feature; for now they do nothing.
#pragma once

#include "shell/framework/app.h"

namespace corvane_lib {

void show_if_needed(const fw::AppHandle& app);
void onboarding_continue(const fw::AppHandle& app);
void onboarding_quit(const fw::AppHandle& app);

}  // namespace corvane_lib
