#include "corvane/receiver/browser_event.h"

namespace corvane {
namespace {

// Copies the text member `key` of `object` into `out` when present; false when it is present
// with another type.
bool take_text(const base::json::Value& object, const char* key, std::string& out,
               std::string* error, const char* where = "") {
  const auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_string()) {
    if (error != nullptr) *error = std::string("'") + key + "'" + where + " is not a text";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<BrowserEvent> parse_browser_event(std::string_view body, std::string* error) {
  std::string parse_error;
  std::optional<base::json::Value> value = base::json::parse(body, &parse_error);
  if (!value) {
    if (error != nullptr) *error = parse_error;
    return std::nullopt;
  }
  if (!value->is_object()) {
    if (error != nullptr) *error = "body is not a JSON object";
    return std::nullopt;
  }
  BrowserEvent event;
  if (!take_text(*value, "event_type", event.event_type, error) ||
      !take_text(*value, "url", event.url, error) ||
      !take_text(*value, "url_domain", event.url_domain, error) ||
      !take_text(*value, "title", event.title, error)) {
    return std::nullopt;
  }
  if (const auto it = value->find("metadata"); it != value->end()) {
    if (!it->is_object()) {
      if (error != nullptr) *error = "'metadata' is not an object";
      return std::nullopt;
    }
    event.metadata = std::move(*it);
  }
  if (!take_text(event.metadata, "browser", event.browser, error, " in 'metadata'")) {
    return std::nullopt;
  }
  return event;
}

}  // namespace corvane
