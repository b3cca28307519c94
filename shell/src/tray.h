// tray.h
//
// The status item: for now the item "main" with its 36x36 template icon, the tooltip "corvane"
// and an empty menu; its title, timer and menu come with the tray feature.
// Thread safety: call on the loop thread (setup). Failure: the framework's error text.
#pragma once

#include "shell/framework/app.h"

namespace corvane_lib {

inline constexpr const char* kTrayId = "main";

// A 36x36 template image: the system tints it to the menu bar's colour.
fw::Icon tray_icon();

fw::SetupResult setup_tray(fw::App& app);

// Rebuilds the menu and the title from AppState; does nothing yet.
void update_tray(const fw::AppHandle& app);

}  // namespace corvane_lib
