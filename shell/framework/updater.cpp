/*
 * Checks a release endpoint for a newer version and installs it in place. check fills in the
 * endpoint's placeholders, requires a JSON manifest with a semantic version, an https URL and a
 * signature, validates the optional size and notes, and offers the update only when it is newer
 * than the running version. download_and_install builds an InstallPlan whose fetch streams the
 * package through download_package into the staging file; install_package verifies and swaps it,
 * and the new program path goes to on_installed. updater_for reads the settings from the
 * application's "updater" plugin config, and make_updater validates them.
 */
#include "shell/framework/updater.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/http.h"
#include "base/json.h"
#include "shell/framework/app.h"
#include "shell/framework/context.h"
#include "shell/framework/minisign.h"
#include "shell/framework/update_install.h"

namespace fw {
namespace {

using base::json::Value;

#if defined(__APPLE__)
// These values replace the {{target}} placeholder; every platform other than Apple counts as
// linux.
constexpr const char* kTarget = "darwin";
#else
constexpr const char* kTarget = "linux";
#endif
#if defined(__aarch64__)
// These values replace {{arch}}; every architecture other than aarch64 counts as x86_64.
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "x86_64";
#endif

// Caps the manifest response at 1 MiB.
constexpr std::size_t kMaxManifestBytes = 1u << 20;

// The search resumes after the inserted text, so a replacement is never scanned again. For
// example, "a/{{arch}}/{{arch}}" becomes "a/x86_64/x86_64".
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Only a strictly greater version counts, so the same version offers nothing.
bool newer(const SemVer& candidate, const SemVer& current) { return candidate > current; }

// Throws, naming the key, when it is missing or not a string.
std::string string_member(const Value& object, const char* key) {
  if (!object.contains(key) || !object[key].is_string()) {
    throw Error(std::string("the release answer has no text \"") + key + "\"");
  }
  return object[key].get<std::string>();
}

class HttpUpdater final : public Updater {
 public:
  HttpUpdater(UpdaterSettings settings, minisign::PublicKey key, SemVer current)
      : settings_(std::move(settings)), key_(key), current_(std::move(current)) {}

  std::optional<Update> check() override {
    std::string url = replace_all(settings_.endpoint, "{{current_version}}", current_.text());
    url = replace_all(url, "{{target}}", kTarget);
    url = replace_all(url, "{{arch}}", kArch);
    base::http::Request request;
    request.url = url;
    request.timeout_seconds = 30;
    request.max_body_bytes = kMaxManifestBytes;
    base::http::Response response;
    try {
      response = settings_.client->send(request);
    } catch (const base::http::HttpError& e) {
      throw Error(std::string("release check: ") + e.what());
    }
    // 204 means there is no release to offer.
    if (response.status == 204) return std::nullopt;
    if (response.status != 200) {
      throw Error("release check answered HTTP " + std::to_string(response.status));
    }
    // A body that does not parse and a non-object value give the same error.
    std::optional<Value> parsed = base::json::parse(response.body);
    if (!parsed || !parsed->is_object()) throw Error("the release answer is not a JSON object");
    const Value& manifest = *parsed;
    Update update;
    update.current_version = current_.text();
    update.version = string_member(manifest, "version");
    const std::optional<SemVer> version = SemVer::parse(update.version);
    if (!version) throw Error("the release answer's version is not a semantic version");
    update.url = string_member(manifest, "url");
    if (!base::http::is_permitted_origin(update.url)) {
      throw Error("the release package is not offered over https");
    }
    update.signature = string_member(manifest, "signature");
    // The size may be absent. When present, it must be an unsigned or non-negative integer; a
    // fraction or a negative number fails. It may not exceed kMaxPackageBytes, 512 MiB.
    if (manifest.contains("size")) {
      const Value& size = manifest["size"];
      if (!size.is_number_unsigned() &&
          !(size.is_number_integer() && size.get<std::int64_t>() >= 0)) {
        throw Error("the release answer's size is not a byte count");
      }
      update.size = size.get<std::uint64_t>();
      if (*update.size > update::kMaxPackageBytes) {
        throw Error("the release package is larger than " +
                    std::to_string(update::kMaxPackageBytes) + " bytes");
      }
    }
    if (manifest.contains("notes")) {
      if (!manifest["notes"].is_string()) throw Error("the release answer's notes are not text");
      update.body = manifest["notes"].get<std::string>();
    }
    // The whole manifest is validated before the comparison, so a malformed answer fails even when
    // it offers no newer version.
    if (!newer(*version, current_)) return std::nullopt;
    return update;
  }

  void download_and_install(const Update& update, ChunkCallback on_chunk,
                            std::function<void()> on_finished) override {
    // The Update may come from the caller rather than from check, so its URL is checked again.
    if (!base::http::is_permitted_origin(update.url)) {
      throw Error("the release package is not offered over https");
    }
    update::InstallPlan plan;
    // The root is resolved first, so an unmarked installation fails before anything is downloaded.
    plan.root = update::install_root_for(settings_.executable, settings_.program_name);
    plan.version = update.version;
    plan.signature = update.signature;
    plan.key = key_;
    // The capture by reference holds because install_package calls fetch before it returns.
    // on_finished runs once the download ends, before verification and the swap.
    plan.fetch = [&](int fd) {
      download_package(*settings_.client, update, fd, on_chunk);
      if (on_finished) on_finished();
    };
    const std::filesystem::path program = update::install_package(plan);
    // on_installed is reached only after install_package has returned with the new tree in place.
    if (settings_.on_installed) settings_.on_installed(program);
  }

 private:
  UpdaterSettings settings_;
  minisign::PublicKey key_;
  SemVer current_;
};

}  // namespace

void download_package(base::http::Client& client, const Update& update, int fd,
                      const ChunkCallback& on_chunk) {
  base::http::Request request;
  request.url = update.url;
  // A large package on a slow line takes a while; a dead one still ends.
  request.timeout_seconds = 3600;
  // Exactly `size` when given: a longer body fails as soon as it passes it.
  request.max_body_bytes = update.size
                               ? static_cast<std::size_t>(std::max<std::uint64_t>(*update.size, 1))
                               : update::kMaxPackageBytes;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  bool head_seen = false;
  // The status is checked on every chunk. Content-Length counts only when the whole header parses
  // as digits; otherwise the total stays unknown and on_chunk receives nullopt.
  request.on_body_chunk = [&](const base::http::Response& head, std::string_view chunk) {
    if (head.status != 200) {
      throw Error("the package download answered HTTP " + std::to_string(head.status));
    }
    if (!head_seen) {
      head_seen = true;
      if (auto length = head.header("Content-Length")) {
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
        if (ec == std::errc() && end == length->data() + length->size()) total = value;
      }
      // A length that disagrees with the manifest's size fails before the first chunk is written.
      if (total && update.size && *total != *update.size) {
        throw Error("the package's announced length " + std::to_string(*total) +
                    " differs from the release's size " + std::to_string(*update.size));
      }
    }
    update::write_all(fd, chunk);
    received += chunk.size();
    if (on_chunk) on_chunk(chunk.size(), total);
  };
  base::http::Response response;
  try {
    response = client.send(request);
  } catch (const base::http::HttpError& e) {
    // A body longer than max_body_bytes is reported together with the limit that was applied.
    if (e.kind() == base::http::ErrorKind::kTooLarge) {
      throw Error("the package is larger than " + std::to_string(request.max_body_bytes) +
                  " bytes");
    }
    throw Error(std::string("package download: ") + e.what());
  }
  // Checked again for a response that delivered no body chunks.
  if (response.status != 200) {
    throw Error("the package download answered HTTP " + std::to_string(response.status));
  }
  // A short body is caught here: with a size of 1000 and 993 bytes received, the message reads
  // "truncated: 993 of 1000 bytes".
  if (update.size && received != *update.size) {
    throw Error("the package is truncated: " + std::to_string(received) + " of " +
                std::to_string(*update.size) + " bytes");
  }
}

std::unique_ptr<Updater> make_updater(UpdaterSettings settings) {
  // The key is parsed first, so a bad key fails before any other setting is looked at.
  const minisign::PublicKey key = minisign::parse_public_key(settings.pubkey);
  std::string origin_check = settings.endpoint;
  if (!base::http::is_permitted_origin(origin_check)) {
    throw Error("the release endpoint is neither https nor loopback http");
  }
  std::optional<SemVer> current = SemVer::parse(settings.current_version);
  if (!current) throw Error("the running version " + settings.current_version + " does not parse");
  // A CurlClient is used only when the settings bring no client of their own.
  if (!settings.client) settings.client = std::make_shared<base::http::CurlClient>();
  return std::make_unique<HttpUpdater>(std::move(settings), key, std::move(*current));
}

std::unique_ptr<Updater> updater_for(const AppHandle& app) {
  const Context& context = app.context();
  const Value& plugins = context.config.plugins;
  if (!plugins.contains("updater") || !plugins["updater"].is_object()) {
    throw Error("the application has no updater settings");
  }
  const Value& config = plugins["updater"];
  UpdaterSettings settings;
  // Only the first endpoint is used; a missing or empty list fails.
  const Value endpoints = config.value("endpoints", Value::array());
  if (!endpoints.is_array() || endpoints.empty() || !endpoints[0].is_string()) {
    throw Error("the updater settings name no release endpoint");
  }
  settings.endpoint = endpoints[0].get<std::string>();
  const Value pubkey = config.value("pubkey", Value(""));
  // A pubkey that is not a string is ignored.
  if (pubkey.is_string()) settings.pubkey = pubkey.get<std::string>();
#if defined(CORVANE_TEST_HOOKS)
  // Tests aim the updater at a loopback service and their own key, both made at test time.
  if (const char* origin = std::getenv("CORVANE_TEST_RELEASE_ORIGIN"); origin && *origin) {
    const auto scheme = settings.endpoint.find("://");
    const auto path = settings.endpoint.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    settings.endpoint =
        std::string(origin) + (path == std::string::npos ? "" : settings.endpoint.substr(path));
  }
  if (const char* key = std::getenv("CORVANE_TEST_UPDATE_PUBKEY"); key && *key) {
    settings.pubkey = key;
  }
#endif
  settings.current_version = context.config.version;
  settings.executable = app.program_path();
  settings.program_name = context.package.name;
  // app is captured by value, so the callback does not depend on the caller's handle.
  settings.on_installed = [app](const std::filesystem::path& program) {
    app.set_restart_program(program);
  };
  return make_updater(std::move(settings));
}

}  // namespace fw
