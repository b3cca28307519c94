// url_opener.h
//
// The system's URL opener: xdg-open with the URL as its only argument, run through the process
// runner in a session of its own and waited for. Best effort: a failure is only the answer.
// The tray brings the same opener; one of the two stays.
// Thread safety: thread-safe (one child per call).
#pragma once

#include <string>

#include "base/process.h"

namespace corvane_lib {

bool open_url(const std::string& url);
bool open_url(base::ProcessRunner& runner, const std::string& url);

}  // namespace corvane_lib
