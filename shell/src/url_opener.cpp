/*
 * Opens a URL by running xdg-open with the URL as its only argument, reporting just whether the
 * run succeeded.
 */
#include "shell/src/url_opener.h"

namespace corvane_lib {

bool open_url(base::ProcessRunner& runner, const std::string& url) {
  base::RunOptions options;
  options.argv = {"xdg-open", url};
  options.new_session = true;
  options.capture_stderr = false;
  return runner.run(options).ok();
}

// Same as above, through the system's process runner.
bool open_url(const std::string& url) { return open_url(base::system_process_runner(), url); }

}  // namespace corvane_lib
