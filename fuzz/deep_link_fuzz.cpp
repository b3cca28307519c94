// libFuzzer target for what the desktop application does with a link it is handed: the URL
// parser, the log form and the query's form decoding. Besides the sanitizers' findings it
// checks their promises and aborts when one is broken: a parsed URL's serialisation parses
// again to itself, the log form never shows user-info, query or fragment, and decoded form
// values are valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string logged = base::url::log_form(bytes);
  const auto url = base::url::parse(bytes);
  if (url) {
    const std::string href = url->href();
    const auto again = base::url::parse(href);
    check(again.has_value());
    check(again->href() == href);
    check(!url->scheme.empty());
    check(logged.find_first_of("?#") == std::string::npos);
    std::string authority;
    if (url->host) {
      authority = "//" + *url->host;
      if (url->port) authority += ":" + std::to_string(*url->port);
    }
    check(logged.rfind(url->scheme + ":" + authority, 0) == 0);
    check(logged.size() >= url->path.size() &&
          logged.compare(logged.size() - url->path.size(), std::string::npos, url->path) == 0);
    if (url->query) {
      for (const auto& [name, value] : base::text::form_decode(*url->query)) {
        check(base::utf8::is_valid(name) && base::utf8::is_valid(value));
      }
    }
  } else {
    check(logged.find_first_of("?#") == std::string::npos);
  }
  for (const auto& [name, value] : base::text::form_decode(bytes)) {
    check(base::utf8::is_valid(name) && base::utf8::is_valid(value));
  }
  return 0;
}
