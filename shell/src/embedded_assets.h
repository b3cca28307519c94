// embedded_assets.h
//
// The front end compiled into the program (generated from shell/dist at build time): the pages
// keyed by "/path" and the default window icon decoded from the first icon of the icon list.
#pragma once

#include "shell/framework/context.h"

namespace corvane_lib {

fw::AssetTable embedded_assets();
fw::Icon embedded_default_window_icon();

}  // namespace corvane_lib
