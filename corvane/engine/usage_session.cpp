#include "corvane/engine/usage_session.h"

#include <cstdlib>

#include "base/url_split.h"
#include "corvane/constants.h"

namespace corvane {
namespace {

using base::json::Value;

const Value* member(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// A text member; other kinds of value are compared by their JSON text so that they still
// take part in the fingerprint.
std::string member_text(const Value& object, const char* key) {
  const Value* value = member(object, key);
  if (value == nullptr) return "";
  if (value->is_string()) return value->get<std::string>();
  return base::json::write(*value, base::json::Layout::kCompact);
}

bool truth_of(const Value& object, const char* key) {
  const Value* value = member(object, key);
  if (value == nullptr) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_integer()) return value->get<long long>() != 0;
  if (value->is_number_unsigned()) return value->get<unsigned long long>() != 0;
  if (value->is_number_float()) return value->get<double>() != 0.0;
  if (value->is_string() || value->is_array() || value->is_object()) return !value->empty();
  return false;
}

const Value& child(const Value& snapshot, const char* key) {
  static const Value kEmpty = Value::object();
  const Value* value = member(snapshot, key);
  return value != nullptr ? *value : kEmpty;
}

}  // namespace

std::string snapshot_artifact_id(const Value& snapshot) {
  return member_text(child(snapshot, "artifact"), "id");
}

std::string snapshot_window_title(const Value& snapshot) {
  return member_text(snapshot, "window_title");
}

std::string snapshot_fingerprint(const Value& snapshot) {
  if (!snapshot.is_object() || snapshot.empty()) return "";
  const Value& artifact = child(snapshot, "artifact");
  const Value& task = child(snapshot, "task_context");
  const Value& meeting = child(snapshot, "meeting");
  const Value& media = child(snapshot, "media");
  const Value& topology = child(snapshot, "window_topology");
  const Value& system = child(snapshot, "system_state");
  const Value* count = member(topology, "front_app_window_count");
  Value values = Value::array({
      member_text(artifact, "id"),
      member_text(artifact, "type"),
      member_text(task, "kind"),
      member_text(task, "summary"),
      member_text(snapshot, "window_title"),
      member_text(meeting, "provider"),
      truth_of(meeting, "is_meeting"),
      member_text(media, "provider"),
      truth_of(media, "is_playing"),
      count != nullptr ? *count : Value(0),
      truth_of(topology, "is_fullscreen_like"),
      member_text(system, "session_active"),
      member_text(system, "power_source"),
  });
  return base::json::write(values, base::json::Layout::kCompact);
}

std::string domain_from_url(std::string_view url) {
  const auto parts = base::url::split(url);
  return parts ? parts->netloc : std::string();
}

bool is_passive_session(const UsageSession& session) {
  if (constants::PASSIVE_APPS.contains(session.bundle_id)) return true;
  const std::string netloc = domain_from_url(session.url);
  std::string_view domain = netloc;
  if (domain.substr(0, 4) == "www.") domain.remove_prefix(4);
  return !domain.empty() && constants::PASSIVE_DOMAINS.contains(domain);
}

double parse_ioreg_idle_seconds(std::string_view output) {
  constexpr std::string_view kKey = "HIDIdleTime";
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    const std::size_t key = line.find(kKey);
    if (key == std::string_view::npos) continue;
    const std::string_view after = line.substr(key + kKey.size());
    const std::size_t digits = after.find_first_of("0123456789");
    if (digits == std::string_view::npos) continue;
    const std::size_t stop = after.find_first_not_of("0123456789", digits);
    const std::string run(
        after.substr(digits, stop == std::string_view::npos ? stop : stop - digits));
    // A double holds any count of nanoseconds a machine can report; an integer type would not.
    return std::strtod(run.c_str(), nullptr) / 1e9;
  }
  return 0.0;
}

}  // namespace corvane
