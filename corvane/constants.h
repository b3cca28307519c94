// constants.h
//
// The one table of named intervals, thresholds and application and site classes that the monitor
// and the sync companion read. Bundle identifiers and application names are the outside
// products' own; web domains are bare lower-case host names without scheme, "www.", port or path.
// Sets and maps are compile-time tables that keep the order they are written in (the scriptable
// browsers are tried in that order); lookups are exact, case-sensitive comparisons.
// Thread safety: immutable.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace corvane::constants {

// A fixed set of texts.
template <std::size_t N>
struct StringSet {
  std::array<std::string_view, N> items;

  constexpr bool contains(std::string_view value) const {
    for (auto item : items) {
      if (item == value) return true;
    }
    return false;
  }
  constexpr std::size_t size() const { return N; }
  constexpr auto begin() const { return items.begin(); }
  constexpr auto end() const { return items.end(); }
};

// A fixed mapping from text to text, iterated in the order written.
template <std::size_t N>
struct StringMap {
  std::array<std::pair<std::string_view, std::string_view>, N> items;

  constexpr std::optional<std::string_view> get(std::string_view key) const {
    for (const auto& [k, v] : items) {
      if (k == key) return v;
    }
    return std::nullopt;
  }
  constexpr bool contains(std::string_view key) const { return get(key).has_value(); }
  constexpr std::size_t size() const { return N; }
  constexpr auto begin() const { return items.begin(); }
  constexpr auto end() const { return items.end(); }
};

// --- Monitor ---

inline constexpr int PASSIVE_IDLE_THRESHOLD_SECONDS = 1800;
inline constexpr int CONTEXT_SNAPSHOT_INTERVAL_SECONDS = 15;
inline constexpr int LIMIT_CHECK_INTERVAL_SECONDS = 30;
inline constexpr int RULES_RELOAD_INTERVAL_SECONDS = 60;
inline constexpr int HEARTBEAT_INTERVAL_SECONDS = 30;
inline constexpr double LIMIT_WARNING_THRESHOLD = 0.85;
inline constexpr std::string_view DEFAULT_REDIRECT_URL = "https://www.google.com";

// --- Sync companion ---

inline constexpr int SYNC_BATCH_SIZE = 500;
inline constexpr int SYNC_MAX_INTERVAL_SECONDS = 300;
inline constexpr int SYNC_BACKOFF_FACTOR = 2;
inline constexpr int SYNC_CONFIG_RELOAD_SECONDS = 60;
inline constexpr int SYNC_TTL_CLEANUP_SECONDS = 86400;
inline constexpr int SYNC_TTL_DAYS = 365;
inline constexpr int SYNC_INITIAL_JITTER_SECONDS = 30;

// --- Declared for reference; nothing reads these. The first two are not the configuration
// fields of the same meaning (check_interval_seconds, idle_threshold_seconds): use those. ---

inline constexpr double CHECK_INTERVAL_SECONDS = 0.5;
inline constexpr int IDLE_THRESHOLD_SECONDS = 120;
inline constexpr int CLEANUP_INTERVAL_SECONDS = 60;
inline constexpr int USAGE_HISTORY_WINDOW_HOURS = 24;
inline constexpr int SETTINGS_POLL_INTERVAL_SECONDS = 300;
inline constexpr int SYNC_BASE_INTERVAL_SECONDS = 30;
inline constexpr int SYNC_MIN_INTERVAL_SECONDS = 10;
// The same 120 s the desktop application allows for the age of sync.heartbeat.
inline constexpr int HEARTBEAT_STALE_THRESHOLD_SECONDS = 120;

// --- Web hosts the artifact rules match (each the named service's public web host) ---

inline constexpr std::string_view GITHUB_HOST = "github.com";
inline constexpr std::string_view LINEAR_HOST = "linear.app";
inline constexpr std::string_view GOOGLE_DOCS_HOST = "docs.google.com";
inline constexpr std::string_view FIGMA_HOST = "figma.com";
// The video site's main domain, its music host and its short-link domain (all in MEDIA_DOMAINS).
inline constexpr std::string_view VIDEO_HOST = "youtube.com";
inline constexpr std::string_view VIDEO_MUSIC_HOST = "music.youtube.com";
inline constexpr std::string_view VIDEO_SHORT_LINK_HOST = "youtu.be";
// The documentation host of one programming language; its first two labels mark a domain as
// development.
inline constexpr std::string_view LANGUAGE_DOCS_HOST = "doc.rust-lang.org";

// --- Application and site classes ---

// Bundle identifiers of players and readers, where long stretches without input are normal.
inline constexpr StringSet<8> PASSIVE_APPS{{
    "io.mpv",
    "com.apple.Books",
    "org.videolan.vlc",
    "com.apple.Preview",
    "com.apple.TV",
    "com.apple.Music",
    "com.spotify.client",
    "com.apple.QuickTimePlayerX",
}};

// Video and live-streaming sites.
inline constexpr StringSet<6> PASSIVE_DOMAINS{{
    "youtube.com",
    "netflix.com",
    "twitch.tv",
    "vimeo.com",
    "hulu.com",
    "disneyplus.com",
}};

// Bundle identifier to application name.
inline constexpr StringMap<4> CHROME_LIKE_BROWSERS{{{
    {"com.google.Chrome", "Google Chrome"},
    {"com.brave.Browser", "Brave Browser"},
    {"com.microsoft.edgemac", "Microsoft Edge"},
    {"com.operasoftware.Opera", "Opera"},
}}};

// The chrome-like browsers, then Safari; bundle identifier to application name.
inline constexpr StringMap<5> SCRIPTABLE_BROWSERS{{{
    {"com.google.Chrome", "Google Chrome"},
    {"com.brave.Browser", "Brave Browser"},
    {"com.microsoft.edgemac", "Microsoft Edge"},
    {"com.operasoftware.Opera", "Opera"},
    {"com.apple.Safari", "Safari"},
}}};

// Application names.
inline constexpr StringSet<7> COMMUNICATION_APPS{{
    "Slack",
    "Signal",
    "Discord",
    "Messages",
    "Telegram",
    "WhatsApp",
    "Microsoft Teams",
}};

// Team chat, community chat, web mail, two messengers' web clients, an office suite's meeting
// and chat client.
inline constexpr StringSet<6> COMMUNICATION_DOMAINS{{
    "app.slack.com",
    "discord.com",
    "mail.google.com",
    "web.whatsapp.com",
    "web.telegram.org",
    "teams.microsoft.com",
}};

// Application name to meeting provider.
inline constexpr StringMap<4> MEETING_APPS{{{
    {"Zoom", "zoom"},
    {"Microsoft Teams", "teams"},
    {"Webex", "webex"},
    {"FaceTime", "facetime"},
}}};

// Meeting services' web hosts to provider.
inline constexpr StringMap<5> MEETING_DOMAINS{{{
    {"meet.google.com", "google_meet"},
    {"zoom.us", "zoom"},
    {"app.zoom.us", "zoom"},
    {"teams.microsoft.com", "teams"},
    {"webex.com", "webex"},
}}};

// The passive sites, the video site's short-link and music hosts, a music-streaming site and its
// web player, and an audio-sharing site.
inline constexpr StringSet<11> MEDIA_DOMAINS{{
    "youtube.com",
    "netflix.com",
    "twitch.tv",
    "vimeo.com",
    "hulu.com",
    "disneyplus.com",
    "youtu.be",
    "music.youtube.com",
    "spotify.com",
    "open.spotify.com",
    "soundcloud.com",
}};

// Bundle identifier to application name.
inline constexpr StringMap<4> MEDIA_APPS{{{
    {"com.spotify.client", "Spotify"},
    {"com.apple.Music", "Music"},
    {"com.apple.TV", "TV"},
    {"com.apple.QuickTimePlayerX", "QuickTime Player"},
}}};

}  // namespace corvane::constants
