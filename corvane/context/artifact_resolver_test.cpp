#include "corvane/context/artifact_resolver.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace corvane {
namespace {

struct Case {
  const char* bundle_id;
  const char* app_name;
  const char* url;
  const char* title;
  const char* json;
};

std::string record_text(const Case& c) {
  return base::json::write(
      ArtifactResolver().resolve(c.bundle_id, c.app_name, c.url, c.title).to_json(),
      base::json::Layout::kSpaced);
}

void expect_all(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    EXPECT_EQ(record_text(*c), c->json) << "url '" << c->url << "' title '" << c->title << "'";
  }
}

constexpr const char* kChrome = "com.google.Chrome";

TEST(ArtifactResolverUrl, DomainRulesInOrder) {
  const Case cases[] = {
      // Extra parts after the number (a files tab) keep the pull request.
      {kChrome, "Google Chrome", "https://github.com/acme/rocket/pull/42/files", "Fix it",
       R"j({"id": "github_pull_request:acme/rocket#42", "type": "github_pull_request", "name": "acme/rocket#42", "category": "development", "confidence": 0.98, "source": "url"})j"},
      // A "www." host resolves like the bare one; the number is taken unchecked.
      {kChrome, "Google Chrome", "https://www.github.com/acme/rocket/issues/new", "",
       R"j({"id": "github_issue:acme/rocket#new", "type": "github_issue", "name": "acme/rocket#new", "category": "development", "confidence": 0.98, "source": "url"})j"},
      {kChrome, "Google Chrome", "https://github.com/acme/rocket", "",
       R"j({"id": "github_repo:acme/rocket", "type": "github_repo", "name": "acme/rocket", "category": "development", "confidence": 0.9, "source": "url"})j"},
      // A user page (one part) falls through to the website rule.
      {kChrome, "Google Chrome", "https://github.com/acme", "acme (Acme)",
       R"j({"id": "website:github.com:1dadcfd69a", "type": "website_page", "name": "acme (Acme)", "category": "development", "confidence": 0.72, "source": "url"})j"},
      {kChrome, "Google Chrome", "https://linear.app/team/issue/eng-123/fix-login", "",
       R"j({"id": "linear_issue:ENG-123", "type": "linear_issue", "name": "ENG-123", "category": "productivity", "confidence": 0.97, "source": "url"})j"},
      // The "/issue/" look-up is case-sensitive; only the key pattern ignores case.
      {kChrome, "Google Chrome", "https://linear.app/team/ISSUE/ENG-1", "",
       R"j({"id": "website:linear.app:8be47d76fe", "type": "website_page", "name": "linear.app", "category": "productivity", "confidence": 0.72, "source": "url"})j"},
      {kChrome, "Google Chrome", "https://linear.app/team/project/Q3-Roadmap-ab12/overview", "",
       R"j({"id": "linear_project:Q3-Roadmap-ab12", "type": "linear_project", "name": "Q3-Roadmap-ab12", "category": "productivity", "confidence": 0.88, "source": "url"})j"},
      {kChrome, "Google Chrome", "https://docs.google.com/spreadsheets/d/abc123/edit#gid=0",
       "Budget - Google Sheets [Page Title: Budget - Google Sheets]",
       R"j({"id": "google_sheet:abc123", "type": "google_sheet", "name": "Budget - Google Sheets", "category": "productivity", "confidence": 0.98, "source": "url"})j"},
      {kChrome, "Google Chrome", "https://docs.google.com/presentation/d/p1", "Deck",
       R"j({"id": "google_slide:p1", "type": "google_slide", "name": "Deck", "category": "productivity", "confidence": 0.98, "source": "url"})j"},
      // Any other first part is a document.
      {kChrome, "Google Chrome", "https://docs.google.com/forms/d/f9/viewform", "",
       R"j({"id": "google_doc:f9", "type": "google_doc", "name": "f9", "category": "productivity", "confidence": 0.98, "source": "url"})j"},
      {kChrome, "Google Chrome", "https://www.figma.com/design/KEY1/Landing", "",
       R"j({"id": "figma_file:KEY1", "type": "figma_file", "name": "KEY1", "category": "productivity", "confidence": 0.95, "source": "url"})j"},
      // No path and no room key: the stable suffix of the whole URL.
      {kChrome, "Google Chrome", "https://zoom.us", "",
       R"j({"id": "meeting_room:zoom.us:10ab9fbcc4", "type": "meeting_room", "name": "zoom.us", "category": "meeting", "confidence": 0.96, "source": "url"})j"},
      {kChrome, "Google Chrome", "https://app.zoom.us/?confno=&meetingId=987+65", "",
       R"j({"id": "meeting_room:app.zoom.us:987 65", "type": "meeting_room", "name": "987 65", "category": "meeting", "confidence": 0.96, "source": "url"})j"},
      {kChrome, "Google Chrome", "https://meet.google.com/abc-defg-hij?authuser=0", "Meet",
       R"j({"id": "meeting_room:meet.google.com:abc-defg-hij", "type": "meeting_room", "name": "Meet", "category": "meeting", "confidence": 0.96, "source": "url"})j"},
      // A short link's id comes from its path alone.
      {kChrome, "Google Chrome", "https://youtu.be/dQw4w9WgXcQ/?v=other", "",
       R"j({"id": "youtube_video:dQw4w9WgXcQ", "type": "youtube_video", "name": "dQw4w9WgXcQ", "category": "entertainment", "confidence": 0.93, "source": "url"})j"},
      {kChrome, "Google Chrome", "https://www.youtube.com/feed/subscriptions", "",
       R"j({"id": "youtube_video:775758a0c1", "type": "youtube_video", "name": "YouTube", "category": "entertainment", "confidence": 0.93, "source": "url"})j"},
      // A blank value is dropped; the first real one counts.
      {kChrome, "Google Chrome", "https://music.youtube.com/watch?v=&v=abc&v=def", "Song",
       R"j({"id": "youtube_video:abc", "type": "youtube_video", "name": "Song", "category": "entertainment", "confidence": 0.93, "source": "url"})j"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

TEST(ArtifactResolverUrl, WebsitesAndUnusableUrls) {
  const Case cases[] = {
      // The query takes no part: both pages are one artifact.
      {kChrome, "Google Chrome", "https://example.com/a/b?x=1", "",
       R"j({"id": "website:example.com:a51458f8d2", "type": "website_page", "name": "example.com", "category": "other", "confidence": 0.72, "source": "url"})j"},
      {kChrome, "Google Chrome", "https://example.com/a/b?x=2", "",
       R"j({"id": "website:example.com:a51458f8d2", "type": "website_page", "name": "example.com", "category": "other", "confidence": 0.72, "source": "url"})j"},
      // A ";" stays in the path.
      {kChrome, "Google Chrome", "https://example.com/a;b", "",
       R"j({"id": "website:example.com:f77a8f748e", "type": "website_page", "name": "example.com", "category": "other", "confidence": 0.72, "source": "url"})j"},
      // Credentials never reach the identifier; the port stays.
      {kChrome, "Google Chrome", "https://user:secret@Example.COM:8443/p", "",
       R"j({"id": "website:example.com:8443:ca85a389d3", "type": "website_page", "name": "example.com:8443", "category": "other", "confidence": 0.72, "source": "url"})j"},
      {kChrome, "Google Chrome", "https://discord.com/channels/1/2", "",
       R"j({"id": "website:discord.com:5746804024", "type": "website_page", "name": "discord.com", "category": "communication", "confidence": 0.72, "source": "url"})j"},
      // No scheme: no URL record, yet the fallback's category sees the domain.
      {kChrome, "Google Chrome", "github.com/acme/rocket", "",
       R"j({"id": "app:google-chrome", "type": "application", "name": "Google Chrome", "category": "development", "confidence": 0.35, "source": "fallback"})j"},
      // An unbalanced bracket cannot be split: the title rules decide.
      {"com.apple.Safari", "Safari", "http://[::1/x", "Local page",
       R"j({"id": "safari:984d13de60", "type": "app_context", "name": "Local page", "category": "other", "confidence": 0.48, "source": "title"})j"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

TEST(ArtifactResolverTitle, RulesInOrder) {
  const Case cases[] = {
      // An em dash and a hyphen, each between blanks.
      {"com.apple.dt.Xcode", "Xcode", "", "main.swift \u2014 App - Xcode",
       R"j({"id": "workspace:app", "type": "workspace", "name": "App", "category": "development", "confidence": 0.9, "source": "title", "detail": {"file_name": "main.swift", "editor": "Xcode"}})j"},
      {"com.microsoft.VSCode", "Code", "",
       "a.ts - Caf\u00e9 \u00dc\u00a0\u2014\u00a0Visual Studio Code",
       R"j({"id": "workspace:caf", "type": "workspace", "name": "Caf\u00e9 \u00dc", "category": "development", "confidence": 0.9, "source": "title", "detail": {"file_name": "a.ts", "editor": "Visual Studio Code"}})j"},
      {"com.apple.Terminal", "Terminal", "", "me@mac: /Users/me/proj/",
       R"j({"id": "cwd:101a988592", "type": "terminal_cwd", "name": "proj", "category": "development", "confidence": 0.85, "source": "title", "detail": {"path": "/Users/me/proj"}})j"},
      // The last run counts; one of slashes only is an empty directory and name.
      {"dev.warp.Warp-Stable", "Warp", "", "/tmp/a cd // ",
       R"j({"id": "cwd:da39a3ee5e", "type": "terminal_cwd", "name": "", "category": "development", "confidence": 0.85, "source": "title", "detail": {"path": ""}})j"},
      {"com.googlecode.iterm2", "iTerm2", "", "zsh",
       R"j({"id": "terminal_session:2eafdcbfde", "type": "terminal_session", "name": "zsh", "category": "development", "confidence": 0.56, "source": "title"})j"},
      {"com.apple.finder", "Finder", "", "  Project Plan.pdf ",
       R"j({"id": "document:project-plan-pdf", "type": "document", "name": "Project Plan.pdf", "category": "productivity", "confidence": 0.66, "source": "title"})j"},
      {"com.tinyspeck.slackmacgap", "Slack", "", "#g\u00e9n\u00e9ral | Acme",
       R"j({"id": "channel:g-n-ral", "type": "channel", "name": "g\u00e9n\u00e9ral", "category": "communication", "confidence": 0.82, "source": "title"})j"},
      // Word characters of any script.
      {"com.microsoft.teams2", "Microsoft Teams", "", "\u65e5\u672c\u30c1\u30fc\u30e0 | General",
       R"j({"id": "channel:unknown", "type": "channel", "name": "\u65e5\u672c\u30c1\u30fc\u30e0", "category": "communication", "confidence": 0.82, "source": "title"})j"},
      // No channel pattern: the keyword and app rules follow.
      {"com.tinyspeck.slackmacgap", "Slack", "", "Slack",
       R"j({"id": "slack:430b38bf6d", "type": "app_context", "name": "Slack", "category": "communication", "confidence": 0.48, "source": "title"})j"},
      {"us.zoom.xos", "zoom.us", "", "Zoom Meeting",
       R"j({"id": "meeting:603e516d5c", "type": "meeting", "name": "Zoom Meeting", "category": "meeting", "confidence": 0.78, "source": "title"})j"},
      {"com.apple.Notes", "Notes", "", "Groceries",
       R"j({"id": "notes:9c998ada9e", "type": "app_context", "name": "Groceries", "category": "other", "confidence": 0.48, "source": "title"})j"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

TEST(ArtifactResolverFallback, NamesAndSlugs) {
  const Case cases[] = {
      {"", "", "", "",
       R"j({"id": "app:unknown", "type": "application", "name": "Unknown Application", "category": "other", "confidence": 0.35, "source": "fallback"})j"},
      {"com.example.punct", "!!!", "", "   ",
       R"j({"id": "app:unknown", "type": "application", "name": "!!!", "category": "other", "confidence": 0.35, "source": "fallback"})j"},
      {"com.example.tool", "", "", "",
       R"j({"id": "app:com-example-tool", "type": "application", "name": "com.example.tool", "category": "other", "confidence": 0.35, "source": "fallback"})j"},
      // Ill-formed bytes are repaired before anything else.
      {"x",
       "Sp\xff"
       "tify",
       "", "",
       R"j({"id": "app:sp-tify", "type": "application", "name": "Sp\ufffdtify", "category": "other", "confidence": 0.35, "source": "fallback"})j"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

TEST(ArtifactResolverTitle, CutsCountCodePoints) {
  std::string long_title;
  for (int i = 0; i < 130; ++i) long_title += "\u00e9";
  std::string cut80;
  std::string cut120;
  for (int i = 0; i < 80; ++i) cut80 += "\u00e9";
  for (int i = 0; i < 120; ++i) cut120 += "\u00e9";
  const ArtifactResolver resolver;
  EXPECT_EQ(resolver.resolve("t", "Terminal", "", long_title).name, cut80);
  EXPECT_EQ(resolver.resolve("f", "Preview", "", long_title).name, cut120);
  EXPECT_EQ(resolver.resolve("n", "Notes", "", long_title).name, cut120);
}

TEST(ArtifactTextFunctions, NormalizeDomain) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"", ""},
      {"WWW.Example.COM", "example.com"},
      {"www.www.example.com/path", "www.example.com"},
      {"https://u:p@www.Host.com:8080/x", "host.com:8080"},
      {"a@b@host.com", "host.com"},
      {"http://[::1", "http"},
      {"[::1", "["},
      {"u:p@[::1/x", "["},
      {"https://[::1]:9/", "[::1]:9"},
      {"HTTPS://\u00c9COLE.fr", "\u00e9cole.fr"},
  };
  for (const auto& r : rows) EXPECT_EQ(normalize_domain(r.in), r.out) << r.in;
}

TEST(ArtifactTextFunctions, SlugSuffixAndTitle) {
  EXPECT_EQ(slug("  Hello, World!  "), "hello-world");
  EXPECT_EQ(slug("--A__b--"), "a-b");
  EXPECT_EQ(slug("g\u00e9n\u00e9ral"), "g-n-ral");
  EXPECT_EQ(slug("\u212a"), "k");  // the Kelvin sign lower-cases to ASCII
  EXPECT_EQ(slug("!!!"), "unknown");
  EXPECT_EQ(stable_suffix(""), "da39a3ee5e");
  EXPECT_EQ(stable_suffix("/"), "42099b4af0");

  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"", ""},
      {" Docs  [Page Title: Docs]", "Docs"},
      {"Docs [Page Title: Docs] ", "Docs [Page Title: Docs]"},  // must end the title
      {"Docs\u00a0[Page Title: Docs]", "Docs"},
      {"[Page Title: X]", "[Page Title: X]"},
      {"A [Page Title: B] tail", "A [Page Title: B] tail"},
      {"A [Other: B]", "A [Other: B]"},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_browser_title(r.in), r.out) << r.in;
}

TEST(ArtifactCategories, ByDomainAndByApplication) {
  struct Row {
    const char* domain;
    const char* category;
  };
  const Row domains[] = {
      {"meet.google.com", "meeting"},        {"teams.microsoft.com", "meeting"},
      {"discord.com", "communication"},      {"soundcloud.com", "entertainment"},
      {"gitlab.example.org", "development"}, {"stackoverflow.com", "development"},
      {"doc.rust-lang.org", "development"},  {"docs.google.com", "productivity"},
      {"notion.so", "productivity"},         {"example.com", "other"},
  };
  for (const auto& r : domains) {
    EXPECT_EQ(ArtifactResolver::category_for_domain(r.domain), r.category) << r.domain;
  }

  struct AppRow {
    const char* app;
    const char* domain;
    const char* category;
  };
  const AppRow apps[] = {
      {"Visual Studio Code", "", "development"},
      {"Digital Color Meter", "", "development"},  // "git" inside a word counts
      {"Mail", "", "communication"},
      {"FaceTime", "", "meeting"},
      {"Notion", "", "productivity"},
      {"Apple TV", "", "entertainment"},
      {"Safari", "youtube.com", "entertainment"},
      {"Calculator", "", "other"},
  };
  for (const auto& r : apps) {
    EXPECT_EQ(ArtifactResolver::category_for_app(r.app, r.domain), r.category) << r.app;
  }

  EXPECT_TRUE(ArtifactResolver::detect_meeting_keywords("Calendar", "Daily Standup"));
  EXPECT_TRUE(ArtifactResolver::detect_meeting_keywords("Safari", "Async notes"));
  EXPECT_FALSE(ArtifactResolver::detect_meeting_keywords("Notes", "Groceries"));
}

}  // namespace
}  // namespace corvane
