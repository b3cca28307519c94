// artifact_resolver.h
//
// ArtifactResolver names the thing the user works on (a pull request, an issue, a document, a
// design file, a meeting room, a video, a web page, an editor workspace, a terminal directory,
// a chat channel, or else the application itself) as an artifact record with a canonical
// identifier, kind ":" key, so that the same artifact gets the same identifier across
// applications and websites. Identifiers travel to the web service with the activity rows and
// must stay exactly as they are: every rule below is a fixed function of its inputs.
// Order: the URL rules (by domain), then the title rules, then the application fallback.
//
// Also the module's text functions that the context capture reuses: domain normalization, the
// stable suffix, the slug and the browser-title cleaning.
//
// Text from outside is repaired to valid UTF-8 first; patterns are Unicode-aware (base::Regex);
// a pattern that hits its backtracking limit counts as not matching; cuts count code points.
// Thread safety: stateless; any number of threads may call at once.
// Failure: never throws (apart from std::bad_alloc); every input gives a record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace corvane {

struct Artifact {
  std::string id;
  std::string type;
  std::string name;
  std::string category;  // development, productivity, communication, meeting, entertainment, other
  double confidence = 0.0;
  std::string source;  // "url", "title" or "fallback"
  // Only for the "workspace" and "terminal_cwd" kinds.
  std::optional<base::json::Value> detail;

  // Keys id, type, name, category, confidence, source and, when there is one, detail.
  base::json::Value to_json() const;
};

// Empty for an empty value. A value without "://" is read as the host of an https URL. The
// URL's network location without its user part (up to the last "@": credentials never become
// part of an identifier), lower-cased, one leading "www." removed; the port stays. When the URL
// cannot be split, the value lower-cased and cut at its first "/", its user part dropped, then
// cut at its first ":", one leading "www." removed.
std::string normalize_domain(std::string_view value);

// The first `length` lower-case hexadecimal digits of the SHA-1 digest of the value's UTF-8.
std::string stable_suffix(std::string_view value, std::size_t length = 10);

// Stripped, lower-cased, each run of characters other than ASCII letters and digits made one
// "-", "-" trimmed at both ends; "unknown" when nothing is left.
std::string slug(std::string_view value);

// The title without a trailing white space + "[Page Title:...]" part, stripped.
std::string parse_browser_title(std::string_view title);

class ArtifactResolver {
 public:
  // The artifact record for one application, URL and window title.
  Artifact resolve(std::string_view bundle_id, std::string_view app_name, std::string_view url = "",
                   std::string_view title = "") const;

  // The rule steps, each on repaired input.
  // A URL record, or none (no network location, no domain, or a URL that cannot be split).
  std::optional<Artifact> artifact_from_url(std::string_view url, std::string_view title) const;
  // A title record, or none for an empty title. `bundle_id` takes no part.
  std::optional<Artifact> artifact_from_app(std::string_view bundle_id, std::string_view app_name,
                                            std::string_view title) const;
  static bool detect_meeting_keywords(std::string_view app_name, std::string_view title);
  static std::string category_for_domain(std::string_view domain);
  static std::string category_for_app(std::string_view app_name, std::string_view domain);
};

}  // namespace corvane
