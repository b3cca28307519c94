// browser_event.h
//
// BrowserEvent: one page report of the browser extension, read from the JSON body of a POST to
// the receiver. The extension's fields are taken as they arrive; nothing is interpreted. Depends
// only on base/json, so the receiver's fuzz target builds it alongside the request reader.
// Thread safety: pure functions. Failure: parse_browser_event returns nullopt with the reason.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace corvane {

struct BrowserEvent {
  std::string event_type = "browser_event";
  std::string url;
  std::string url_domain;
  std::string title;
  base::json::Value metadata = base::json::Value::object();  // the report's whole metadata
  std::string browser;  // metadata's "browser"; empty when it has none (or an empty one)

  // The row's application name and the latest-page cache key: the browser family, with the
  // two different defaults the extension's older builds rely on.
  std::string app_name() const { return browser.empty() ? "browser" : browser; }
  std::string cache_key() const { return browser.empty() ? "chrome" : browser; }
};

// Reads a report: a JSON object (UTF-8) whose "event_type", "url", "url_domain" and "title",
// when present, are texts, whose "metadata", when present, is an object, and whose metadata's
// "browser", when present, is a text. Other keys are ignored. Anything else (not JSON, not an
// object, a field of another type, null included) gives nullopt and the reason in `error`.
std::optional<BrowserEvent> parse_browser_event(std::string_view body, std::string* error);

}  // namespace corvane
