#include "corvane/context/artifact_resolver.h"

#include <array>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/url_split.h"
#include "base/utf8.h"
#include "corvane/constants.h"
#include "corvane/context/record_builder.h"
#include "corvane/context/text_patterns.h"

namespace corvane {
namespace {

using base::json::Value;
namespace k = constants;

constexpr std::string_view kDevelopment = "development";
constexpr std::string_view kProductivity = "productivity";
constexpr std::string_view kCommunication = "communication";
constexpr std::string_view kMeeting = "meeting";
constexpr std::string_view kEntertainment = "entertainment";
constexpr std::string_view kOther = "other";

constexpr std::size_t kTerminalSessionNameCut = 80;
constexpr std::size_t kTitleNameCut = 120;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  for (auto part : parts) {
    if (contains(text, part)) return true;
  }
  return false;
}

std::string_view without_www(std::string_view host) {
  if (host.substr(0, 4) == "www.") host.remove_prefix(4);
  return host;
}

std::string_view without_user(std::string_view netloc) {
  const std::size_t at = netloc.rfind('@');
  return at == std::string_view::npos ? netloc : netloc.substr(at + 1);
}

// The first two dot-separated labels of a host ("docs.google.com" gives "docs.google").
std::string_view first_two_labels(std::string_view host) {
  const std::size_t first = host.find('.');
  if (first == std::string_view::npos) return host;
  const std::size_t second = host.find('.', first + 1);
  return second == std::string_view::npos ? host : host.substr(0, second);
}

std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string_view strip_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

Artifact make(std::string id, std::string_view type, std::string name, std::string_view category,
              double confidence, std::string_view source) {
  return Artifact{std::move(id), std::string(type),   std::move(name), std::string(category),
                  confidence,    std::string(source), std::nullopt};
}

std::string first_nonempty(std::initializer_list<std::string_view> values) {
  for (auto value : values) {
    if (!value.empty()) return std::string(value);
  }
  return std::string();
}

bool is_terminal_app(std::string_view app_name) {
  return app_name == "Warp" || app_name == "iTerm" || app_name == "iTerm2" ||
         app_name == "Terminal";
}

}  // namespace

Value Artifact::to_json() const {
  Record out(detail ? 7 : 6);
  out.add("id", id).add("type", type).add("name", name).add("category", category);
  out.add("confidence", confidence).add("source", source);
  if (detail) out.add("detail", *detail);
  return out.take();
}

std::string normalize_domain(std::string_view raw) {
  if (raw.empty()) return "";
  const std::string value = base::utf8::repair(raw);
  const std::string candidate =
      contains(value, "://") ? value : std::string("https://").append(value);
  if (const auto parts = base::url::split(candidate)) {
    return std::string(without_www(base::text::lower(without_user(parts->netloc))));
  }
  const std::string lowered = base::text::lower(value);
  std::string_view host = lowered;
  host = host.substr(0, host.find('/'));
  host = without_user(host);
  host = host.substr(0, host.find(':'));
  return std::string(without_www(host));
}

std::string stable_suffix(std::string_view value, std::size_t length) {
  return base::digest::sha1_hex(base::utf8::repair(value)).substr(0, length);
}

std::string slug(std::string_view value) {
  const std::string lowered = base::text::lower(base::text::strip(base::utf8::repair(value)));
  std::string out;
  bool pending_dash = false;
  for (char c : lowered) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      pending_dash = true;
      continue;
    }
    if (pending_dash && !out.empty()) out.push_back('-');
    pending_dash = false;
    out.push_back(c);
  }
  return out.empty() ? "unknown" : out;
}

std::string parse_browser_title(std::string_view title) {
  if (title.empty()) return "";
  static const base::Regex kPageTitle("\\s+\\[(Page Title:.*)\\]$");
  const std::string valid = base::utf8::repair(title);
  // Most titles carry no page-title part: the pattern cannot match without its literal.
  if (valid.find("[Page Title:") == std::string::npos) return std::string(base::text::strip(valid));
  const base::RegexSubstitution cleaned = kPageTitle.sub(valid, "");
  return std::string(base::text::strip(cleaned.text));
}

Artifact ArtifactResolver::resolve(std::string_view bundle_id, std::string_view app_name,
                                   std::string_view url, std::string_view title) const {
  const std::string domain = normalize_domain(url);
  if (!domain.empty()) {
    if (auto record = artifact_from_url(url, title)) return std::move(*record);
  }
  if (auto record = artifact_from_app(bundle_id, app_name, title)) return std::move(*record);
  const std::string app = base::utf8::repair(app_name);
  const std::string bundle = base::utf8::repair(bundle_id);
  return make("app:" + slug(first_nonempty({app, bundle, "unknown"})), "application",
              first_nonempty({app, bundle, "Unknown Application"}), category_for_app(app, domain),
              0.35, "fallback");
}

std::optional<Artifact> ArtifactResolver::artifact_from_url(std::string_view raw_url,
                                                            std::string_view title) const {
  const std::string url = base::utf8::repair(raw_url);
  const auto parts = base::url::split(url);
  if (!parts) return std::nullopt;
  const std::string domain = normalize_domain(parts->netloc);
  if (domain.empty()) return std::nullopt;
  const std::string path = parts->path.empty() ? "/" : parts->path;
  const std::vector<std::string_view> segments = path_parts(path);
  const std::string clean_title = parse_browser_title(title);
  constexpr std::string_view kUrl = "url";

  if (domain == k::GITHUB_HOST) {
    if (segments.size() >= 4 && (segments[2] == "pull" || segments[2] == "issues")) {
      const std::string_view kind = segments[2] == "pull" ? "github_pull_request" : "github_issue";
      std::string key = std::string(segments[0]) + "/" + std::string(segments[1]) + "#" +
                        std::string(segments[3]);
      return make(std::string(kind) + ":" + key, kind, key, kDevelopment, 0.98, kUrl);
    }
    if (segments.size() >= 2) {
      std::string key = std::string(segments[0]) + "/" + std::string(segments[1]);
      return make("github_repo:" + key, "github_repo", key, kDevelopment, 0.9, kUrl);
    }
  }

  if (domain == k::LINEAR_HOST) {
    static const base::Regex kIssue("/issue/([A-Z]+-\\d+)",
                                    base::RegexOptions{.case_insensitive = true});
    static const base::Regex kProject("/project/([^/]+)");
    if (contains(path, "/issue/")) {
      const base::RegexMatch m = kIssue.search(path);
      if (patterns::matched(m)) {
        std::string key = base::text::upper(*m.group(1));
        return make("linear_issue:" + key, "linear_issue", key, kProductivity, 0.97, kUrl);
      }
    }
    const base::RegexMatch m = kProject.search(path);
    if (patterns::matched(m)) {
      std::string segment(*m.group(1));
      return make("linear_project:" + segment, "linear_project", segment, kProductivity, 0.88,
                  kUrl);
    }
  }

  if (domain == k::GOOGLE_DOCS_HOST && segments.size() >= 3 && segments[1] == "d") {
    std::string_view label = "google_doc";
    if (segments[0] == "spreadsheets") label = "google_sheet";
    if (segments[0] == "presentation") label = "google_slide";
    return make(std::string(label) + ":" + std::string(segments[2]), label,
                first_nonempty({clean_title, segments[2]}), kProductivity, 0.98, kUrl);
  }

  if (domain == k::FIGMA_HOST && segments.size() >= 2 &&
      (segments[0] == "file" || segments[0] == "proto" || segments[0] == "design")) {
    return make("figma_file:" + std::string(segments[1]), "figma_file",
                first_nonempty({clean_title, segments[1]}), kProductivity, 0.95, kUrl);
  }

  if (k::MEETING_DOMAINS.contains(domain)) {
    std::string room;
    if (!segments.empty()) {
      room = std::string(segments[0]);
    } else {
      const auto pairs = base::url::parse_query(parts->query);
      for (const char* key : {"confno", "meetingId"}) {
        for (const auto& [name, value] : pairs) {
          if (room.empty() && name == key) room = value;
        }
      }
    }
    const std::string key = room.empty() ? stable_suffix(url) : room;
    return make("meeting_room:" + domain + ":" + key, "meeting_room",
                first_nonempty({clean_title, room, domain}), kMeeting, 0.96, kUrl);
  }

  if (domain == k::VIDEO_HOST || domain == k::VIDEO_MUSIC_HOST ||
      domain == k::VIDEO_SHORT_LINK_HOST) {
    std::string video_id;
    if (domain == k::VIDEO_SHORT_LINK_HOST) {
      video_id = std::string(strip_slashes(path));
    } else {
      video_id = base::url::query_value(parts->query, "v").value_or("");
    }
    const std::string key = video_id.empty() ? stable_suffix(url) : video_id;
    return make("youtube_video:" + key, "youtube_video",
                first_nonempty({clean_title, video_id, "YouTube"}), kEntertainment, 0.93, kUrl);
  }

  return make("website:" + domain + ":" + stable_suffix(path), "website_page",
              first_nonempty({clean_title, domain}), category_for_domain(domain), 0.72, kUrl);
}

std::optional<Artifact> ArtifactResolver::artifact_from_app(std::string_view /*bundle_id*/,
                                                            std::string_view raw_app_name,
                                                            std::string_view raw_title) const {
  const std::string repaired_title = base::utf8::repair(raw_title);
  const std::string title(base::text::strip(repaired_title));
  if (title.empty()) return std::nullopt;
  const std::string app_name = base::utf8::repair(raw_app_name);
  constexpr std::string_view kTitle = "title";

  if (auto editor = patterns::editor_title(title)) {
    Artifact record = make("workspace:" + slug(editor->workspace), "workspace", editor->workspace,
                           kDevelopment, 0.9, kTitle);
    Value detail = Value::object();
    detail["file_name"] = editor->file_name;
    detail["editor"] = editor->editor;
    record.detail = std::move(detail);
    return record;
  }

  if (is_terminal_app(app_name)) {
    if (auto directory = patterns::terminal_directory(title)) {
      const std::size_t slash = directory->rfind('/');
      const std::string last =
          slash == std::string::npos ? *directory : directory->substr(slash + 1);
      Artifact record = make("cwd:" + stable_suffix(*directory), "terminal_cwd",
                             first_nonempty({last, *directory}), kDevelopment, 0.85, kTitle);
      Value detail = Value::object();
      detail["path"] = *directory;
      record.detail = std::move(detail);
      return record;
    }
    return make("terminal_session:" + stable_suffix(title), "terminal_session",
                base::utf8::cut(title, kTerminalSessionNameCut), kDevelopment, 0.56, kTitle);
  }

  if (app_name == "Finder" || app_name == "Preview") {
    return make("document:" + slug(title), "document", base::utf8::cut(title, kTitleNameCut),
                kProductivity, 0.66, kTitle);
  }

  if (app_name == "Microsoft Teams" || app_name == "Slack" || app_name == "Discord") {
    if (auto channel = patterns::chat_channel(title)) {
      return make("channel:" + slug(*channel), "channel", *channel, kCommunication, 0.82, kTitle);
    }
  }

  if (detect_meeting_keywords(app_name, title)) {
    return make("meeting:" + stable_suffix(title), "meeting", base::utf8::cut(title, kTitleNameCut),
                kMeeting, 0.78, kTitle);
  }

  return make(slug(app_name) + ":" + stable_suffix(title), "app_context",
              base::utf8::cut(title, kTitleNameCut), category_for_app(app_name, ""), 0.48, kTitle);
}

bool ArtifactResolver::detect_meeting_keywords(std::string_view app_name, std::string_view title) {
  static constexpr std::array<std::string_view, 8> kWords = {
      "meeting", "standup", "huddle", "sync", "call", "zoom", "meet", "teams"};
  const std::string text = base::text::lower(std::string(app_name).append(" ").append(title));
  return contains_any(text, kWords);
}

std::string ArtifactResolver::category_for_domain(std::string_view domain) {
  if (k::MEETING_DOMAINS.contains(domain)) return std::string(kMeeting);
  if (k::COMMUNICATION_DOMAINS.contains(domain)) return std::string(kCommunication);
  if (k::MEDIA_DOMAINS.contains(domain)) return std::string(kEntertainment);
  static constexpr std::array<std::string_view, 3> kDevelopmentWords = {"github", "gitlab",
                                                                        "stackoverflow"};
  if (contains_any(domain, kDevelopmentWords) ||
      contains(domain, first_two_labels(k::LANGUAGE_DOCS_HOST))) {
    return std::string(kDevelopment);
  }
  static constexpr std::array<std::string_view, 3> kProductivityWords = {"linear", "figma",
                                                                         "notion"};
  if (contains_any(domain, kProductivityWords) ||
      contains(domain, first_two_labels(k::GOOGLE_DOCS_HOST))) {
    return std::string(kProductivity);
  }
  return std::string(kOther);
}

std::string ArtifactResolver::category_for_app(std::string_view app_name, std::string_view domain) {
  struct Row {
    std::array<std::string_view, 7> words;
    std::string_view category;
  };
  static constexpr std::array<Row, 5> kRows = {{
      {{"code", "cursor", "xcode", "terminal", "iterm", "warp", "git"}, kDevelopment},
      {{"slack", "discord", "teams", "mail", "messages", "whatsapp"}, kCommunication},
      {{"zoom", "meet", "webex", "facetime"}, kMeeting},
      {{"figma", "notion", "finder", "preview"}, kProductivity},
      {{"music", "spotify", "youtube", "netflix", "tv"}, kEntertainment},
  }};
  const std::string text = base::text::lower(std::string(app_name).append(" ").append(domain));
  for (const Row& row : kRows) {
    for (auto word : row.words) {
      if (!word.empty() && contains(text, word)) return std::string(row.category);
    }
  }
  return std::string(kOther);
}

}  // namespace corvane
