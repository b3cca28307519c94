// app_context.h
//
// The ApplicationContext: everything about the application that the build fixes, handed to the
// framework once at start-up. Names, version 2.9.7, identifier, icons, the deep-link scheme
// "corvane", the updater's endpoint and public key, the package information, the access policy
// of the application's pages (106 framework commands, for local pages in every window), the
// embedded assets, the default window icon and the page scripts. Built from constants: it
// cannot fail on its inputs. Thread safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include "shell/framework/context.h"

namespace corvane_lib {

using ApplicationContext = fw::Context;

// The framework commands pages may call, by family, in the "family|command" form.
const std::vector<std::string>& allowed_page_commands();

// The release check URL template, a build setting (by default the web service origin, then the
// path with the three placeholders the updater fills before each request).
std::string release_check_endpoint();

ApplicationContext generate_context(fw::AssetTable assets);

}  // namespace corvane_lib
