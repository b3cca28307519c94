#include "companions/checkpoint.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/gzip.h"
#include "base/http.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "companions/device_probes.h"
#include "corvane/config.h"
#include "corvane/constants.h"
#include "corvane/store/local_db.h"
#include "corvane/store/pending_moments.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using base::json::Layout;
using base::json::Value;

constexpr int kGzipLevel = 9;

base::log::Logger checkpoint_logger() { return base::log::get("corvane.sync"); }

const Value* member(const Value& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The text a value shows in a log line: a string as it stands, a missing value as "None".
std::string display(const Value* value) {
  if (value == nullptr || value->is_null()) return "None";
  if (value->is_string()) return value->get<std::string>();
  return base::json::write(*value, Layout::kSpaced);
}

// highest_local_id as a whole number; absent is 0. A float is taken down to the whole number
// below it; anything else (text, null, a boolean) means the answer cannot be trusted at all.
std::int64_t highest_local_id_of(const Value& answer) {
  const Value* value = member(answer, "highest_local_id");
  if (value == nullptr) return 0;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (value->is_number_unsigned()) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value->get<std::uint64_t>(), kMax));
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    const double d = std::floor(value->get<double>());
    if (d >= 9223372036854775807.0) return kMax;
    if (d <= -9223372036854775807.0) return -kMax;
    return static_cast<std::int64_t>(d);
  }
  throw CheckpointError("Invalid checkpoint response: highest_local_id is not a number (" +
                        display(value) + ")");
}

// An object of the answer that had more members than CHECKPOINT_ANSWER_MAX_MEMBERS.
struct CutObject {
  std::string where;           // its place in the answer: "settings", "rules[3].match"
  std::size_t members = 0;     // members it had
  std::size_t left_out = 0;    // members left out of the tree
  std::string first_left_out;  // the key of the first of them
};

// The answer's tree, without the members that were left out, and the objects they were cut from.
struct ShapedAnswer {
  Value answer;
  std::vector<CutObject> cuts;
};

// The members the companion reads: kept even past the member cap, once each per object, so a
// wide answer or a wide settings object still gives its acknowledgement and its hash.
constexpr std::string_view kAnswerKeys[] = {
    "highest_local_id", "synced_count",     "settings",   "rules",
    "moments",          "update_available", "server_time"};
constexpr std::string_view kSettingsKeys[] = {"_hash"};

enum class Role : std::uint8_t { kOther, kAnswer, kSettings };

// The index of `key` among the members `role` reads, or -1.
int read_member_index(Role role, std::string_view key) {
  const auto find = [key](const auto& keys) {
    for (std::size_t i = 0; i < std::size(keys); ++i) {
      if (keys[i] == key) return static_cast<int>(i);
    }
    return -1;
  };
  if (role == Role::kAnswer) return find(kAnswerKeys);
  if (role == Role::kSettings) return find(kSettingsKeys);
  return -1;
}

// A key as a log line shows it: at most 40 characters of it.
std::string key_label(std::string_view key) {
  constexpr std::size_t kShown = 40;
  if (base::utf8::length(key) <= kShown) return std::string(key);
  return base::utf8::cut(key, kShown) + "...";
}

constexpr std::size_t kNoCut = std::numeric_limits<std::size_t>::max();

// One container the read of an answer is inside.
struct OpenContainer {
  bool object = false;
  Role role = Role::kOther;
  Value* node = nullptr;        // where it is built; null inside a member left out
  std::size_t entries = 0;      // members whose key was read, or elements begun
  std::uint32_t read_kept = 0;  // bits of the members it reads that were kept past the cap
  std::size_t cut = kNoCut;     // its index in ShapedAnswer::cuts
  std::string key;              // the last key kept (objects)
};

// Builds the answer's tree from parse()'s events, within the tree's caps: a value past
// CHECKPOINT_ANSWER_MAX_VALUES stops the read, and the members of an object past
// CHECKPOINT_ANSWER_MAX_MEMBERS are left out of the tree, except the first of each name the
// companion reads. A member left out is still read to its end (a fault in it fails the read), but
// nothing of it is built and it counts no values. Values are counted as the text's commas and
// opening brackets would be: one for the answer, one for each container and one for each value
// that follows a comma, which is at least the number of values the tree holds. Nesting deeper than
// the depth cap is refused before the read (nested_deeper_than).
class AnswerReader final : public base::json::SaxHandler {
 public:
  // What stopped the read at a cap; empty when none did.
  const std::string& refusal() const { return refusal_; }
  // Whether the read ended inside a member left out.
  bool in_left_out() const { return dropping_ != 0; }
  ShapedAnswer take() { return std::move(shaped_); }

  bool null() override { return scalar(nullptr); }
  bool boolean(bool value) override { return scalar(value); }
  bool number_integer(number_integer_t value) override { return scalar(value); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
  bool number_float(number_float_t value, const string_t& /*text*/) override {
    return scalar(value);
  }
  bool string(string_t& value) override { return scalar(std::move(value)); }
  bool binary(binary_t& value) override { return scalar(Value::binary(std::move(value))); }
  bool start_object(std::size_t /*elements*/) override { return open(true); }
  bool start_array(std::size_t /*elements*/) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    // A member left out ends where the next member of its object begins.
    if (dropping_ == depth_) dropping_ = 0;
    if (dropping_ != 0) return true;
    OpenContainer& top = open_[depth_ - 1];
    const std::size_t index = top.entries++;
    if (index > 0 && !count()) return false;  // its comma
    bool keep = index < CHECKPOINT_ANSWER_MAX_MEMBERS;
    if (!keep) {
      const int read = read_member_index(top.role, key);
      if (read >= 0 && (top.read_kept & (1u << read)) == 0) {
        top.read_kept |= 1u << read;
        keep = true;
      }
    }
    if (keep) {
      // A key given twice keeps its first place and takes its last value, as parse() reads it.
      member_ = &(*top.node)[key];
      top.key = std::move(key);
      return true;
    }
    if (top.cut == kNoCut) {
      top.cut = shaped_.cuts.size();
      shaped_.cuts.push_back(CutObject{place(), 0, 0, key_label(key)});
    }
    ++shaped_.cuts[top.cut].left_out;
    dropping_ = depth_;
    return true;
  }

 private:
  // Counts one value; false (and the refusal kept) past the cap.
  bool count() {
    if (++values_ <= CHECKPOINT_ANSWER_MAX_VALUES) return true;
    refusal_ = "more than " + std::to_string(CHECKPOINT_ANSWER_MAX_VALUES) + " JSON values";
    return false;
  }

  // Where a value that begins now goes: the root, an array's new element or the member whose key
  // was just read. Null inside a member left out. Counts the comma before an array's element.
  bool slot(Value*& at) {
    at = nullptr;
    if (dropping_ != 0) return true;
    if (depth_ == 0) {
      at = &shaped_.answer;
      return count();
    }
    OpenContainer& top = open_[depth_ - 1];
    if (top.object) {
      at = member_;
      return true;
    }
    if (top.entries++ > 0 && !count()) return false;
    at = &top.node->emplace_back();
    return true;
  }

  bool scalar(Value value) {
    Value* at = nullptr;
    if (!slot(at)) return false;
    if (at != nullptr) *at = std::move(value);
    return true;
  }

  bool open(bool object) {
    Value* at = nullptr;
    if (!slot(at)) return false;
    // A container counts as its opening bracket does, beside the count of its place.
    if (at != nullptr && !count()) return false;
    Role role = Role::kOther;
    if (at != nullptr) {
      *at = object ? Value::object() : Value::array();
      if (object && depth_ == 0) role = Role::kAnswer;
      if (object && depth_ > 0 && open_[depth_ - 1].role == Role::kAnswer &&
          open_[depth_ - 1].key == "settings") {
        role = Role::kSettings;
      }
    }
    // nested_deeper_than() has refused deeper texts; a parser that read deeper would be wrong.
    if (depth_ == CHECKPOINT_ANSWER_MAX_DEPTH) {
      refusal_ = "nested deeper than " + std::to_string(CHECKPOINT_ANSWER_MAX_DEPTH) + " levels";
      return false;
    }
    OpenContainer& next = open_[depth_++];
    next = OpenContainer{};
    next.object = object;
    next.role = role;
    next.node = at;
    return true;
  }

  bool close() {
    OpenContainer& top = open_[depth_ - 1];
    if (top.cut != kNoCut) shaped_.cuts[top.cut].members = top.entries;
    if (dropping_ == depth_) dropping_ = 0;
    --depth_;
    return true;
  }

  // The place of the innermost open container: "settings", "rules[3].match", or "the answer".
  std::string place() const {
    std::string out;
    for (int j = 1; j < depth_; ++j) {
      const OpenContainer& parent = open_[j - 1];
      if (parent.object) {
        if (!out.empty()) out += '.';
        out += key_label(parent.key);
      } else {
        out += "[" + std::to_string(parent.entries - 1) + "]";
      }
    }
    return out.empty() ? "the answer" : out;
  }

  OpenContainer open_[CHECKPOINT_ANSWER_MAX_DEPTH];
  int depth_ = 0;
  // While a member is left out: the depth of its object; 0 otherwise.
  int dropping_ = 0;
  Value* member_ = nullptr;  // the value of the member whose key was read last
  std::size_t values_ = 0;
  std::string refusal_;
  ShapedAnswer shaped_;
};

// Reads an answer's text into its tree within the tree's caps (AnswerReader). Throws
// CheckpointError for text that is not JSON, nests deeper than the depth cap or holds more values
// than the value cap.
ShapedAnswer shape_answer(std::string_view body) {
  const std::string invalid = "Invalid checkpoint response: ";
  if (base::json::nested_deeper_than(body, CHECKPOINT_ANSWER_MAX_DEPTH)) {
    throw CheckpointError(invalid + "nested deeper than " +
                          std::to_string(CHECKPOINT_ANSWER_MAX_DEPTH) + " levels");
  }
  AnswerReader reader;
  std::string error;
  if (!base::json::parse_events(body, reader, &error)) {
    if (!reader.refusal().empty()) throw CheckpointError(invalid + reader.refusal());
    // A member left out is never shown whole to anyone: its fault is named without a place.
    if (reader.in_left_out()) throw CheckpointError(invalid + "not valid JSON");
    throw CheckpointError(invalid + error);
  }
  return reader.take();
}

// Logs the objects shape_answer cut: the first few one by one, the rest as a count.
void warn_cut_objects(const std::vector<CutObject>& cuts) {
  constexpr std::size_t kNamed = 10;
  for (std::size_t i = 0; i < cuts.size() && i < kNamed; ++i) {
    const CutObject& cut = cuts[i];
    checkpoint_logger().warning(
        "Checkpoint answer: left out " + std::to_string(cut.left_out) + " of the " +
        std::to_string(cut.members) + " members of " + cut.where + " past the cap of " +
        std::to_string(CHECKPOINT_ANSWER_MAX_MEMBERS) + ", from \"" + cut.first_left_out + "\"");
  }
  if (cuts.size() > kNamed) {
    checkpoint_logger().warning("Checkpoint answer: left out members of " +
                                std::to_string(cuts.size() - kNamed) +
                                " more objects the same way");
  }
}

// Cuts a list of rules or moments longer than the companions are built to carry to its first
// `limit` entries.
void cut_list(Value& answer, const char* key, std::size_t limit) {
  const auto list = answer.find(key);
  if (list == answer.end() || !list->is_array() || list->size() <= limit) return;
  const std::size_t had = list->size();
  list->erase(list->begin() + static_cast<std::ptrdiff_t>(limit), list->end());
  checkpoint_logger().warning("Checkpoint answer: left out " + std::to_string(had - limit) +
                              " of the " + std::to_string(had) + " " + key + " past the cap of " +
                              std::to_string(limit));
}

long long count_of(const Value* value) {
  if (value == nullptr || !value->is_number()) return 0;
  if (value->is_number_float()) {
    const double d = value->get<double>();
    return d > 0 && d < 9.2e18 ? static_cast<long long>(d) : 0;
  }
  if (value->is_number_unsigned()) {
    return static_cast<long long>(std::min<std::uint64_t>(value->get<std::uint64_t>(),
                                                          std::numeric_limits<long long>::max()));
  }
  return value->get<long long>();
}

// Takes the settings and rules by value: the caller moves them in, so the answer's tree is not
// copied again for the file.
void write_current_settings(Value settings, Value rules, const Value* server_time) {
  Value current = Value::object();
  current["_READ_ONLY"] = READ_ONLY_SENTENCE;
  current["settings"] = std::move(settings);
  current["rules"] = std::move(rules);
  current["updated_at"] =
      server_time != nullptr && !server_time->is_null() ? *server_time : Value("");
  base::write_file_atomic(base::paths::data_file("current_settings.json"),
                          base::json::write(current, Layout::kIndented));
}

// Moves the settings and rules out of `answer`; the other members stay.
std::optional<std::string> apply_settings(Value& answer, LocalActivityDB& db) {
  const auto settings = answer.find("settings");
  // Settings only count as an object; any other truthy value is no settings at all.
  if (settings == answer.end() || !base::json::is_truthy(*settings) || !settings->is_object())
    return std::nullopt;
  Value kept = std::move(*settings);
  std::optional<std::string> hash;
  if (const auto it = kept.find("_hash"); it != kept.end()) {
    if (it->is_string()) hash = it->get<std::string>();
    kept.erase(it);
  }
  Value rule_list = Value::array();
  if (const auto rules = answer.find("rules"); rules != answer.end() && rules->is_array()) {
    rule_list = std::move(*rules);
  }
  db.cache_settings(kept, rule_list);
  try {
    write_current_settings(std::move(kept), std::move(rule_list), member(answer, "server_time"));
  } catch (const std::exception&) {
    // The copy is for the user to read; the store already holds what the monitor uses.
  }
  checkpoint_logger().info("Settings updated from server");
  return hash;
}

void apply_update_notice(const Value& answer) {
  const fs::path flag = base::paths::data_file("update_pending.json");
  const Value* notice = member(answer, "update_available");
  if (notice == nullptr || !base::json::is_truthy(*notice)) {
    base::remove_file(flag);
    return;
  }
  try {
    base::write_file_atomic(flag, base::json::write(*notice, Layout::kSpaced));
    const Value* version = notice->is_object() ? member(*notice, "version") : nullptr;
    checkpoint_logger().info("Update available: " + display(version) +
                             " (flag written for Vellum shell)");
  } catch (const std::exception& e) {
    checkpoint_logger().warning(std::string("Failed to write update flag: ") + e.what());
  }
}

void apply_moments(const Value& answer) {
  const Value* moments = member(answer, "moments");
  if (moments == nullptr || !base::json::is_truthy(*moments)) return;
  try {
    if (!moments->is_array()) throw PendingMomentsError("moments is not a list");
    checkpoint_logger().info("Received " + std::to_string(moments->size()) + " proactive moments");
    PendingMoments file(base::paths::data_dir());
    const MomentsAppendResult result = file.append(*moments);
    if (result.moved_aside && result.moved_aside->to.empty()) {
      checkpoint_logger().warning("Removed unreadable pending moments " +
                                  result.moved_aside->from.string() +
                                  " (nowhere to move them): " + result.moved_aside->reason);
    } else if (result.moved_aside) {
      checkpoint_logger().warning("Moved unreadable pending moments to " +
                                  result.moved_aside->to.string() + ": " +
                                  result.moved_aside->reason);
    }
  } catch (const std::exception& e) {
    checkpoint_logger().warning(std::string("Failed to write pending moments: ") + e.what());
  }
}

// Deletes `path` when it exists; true when it was deleted. `error` gets the reason of a failure.
bool delete_existing(const fs::path& path, std::string* error = nullptr) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return false;
  if (!fs::remove(path, ec) && ec) {
    if (error != nullptr) *error = path.string() + ": " + ec.message();
    return false;
  }
  return true;
}

void append_text(std::string& out, std::string_view text) {
  out += base::json::quote(text, base::json::Escape::kAscii);
}

void append_text_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_text(out, *text);
  } else {
    out += "null";
  }
}

// One EventRow in its upload form (the keys and values of EventRow::to_json), written straight
// into the body: building a JSON value per row first costs more than compressing the body.
void append_row(std::string& out, const EventRow& row) {
  out += "{\"local_id\":";
  out += std::to_string(row.local_id);
  out += ",\"event_uuid\":";
  append_text_or_null(out, row.event_uuid);
  out += ",\"event_type\":";
  append_text(out, row.event_type);
  out += ",\"app_name\":";
  append_text(out, row.app_name);
  out += ",\"bundle_id\":";
  append_text_or_null(out, row.bundle_id);
  out += ",\"window_title\":";
  append_text_or_null(out, row.window_title);
  out += ",\"url\":";
  append_text_or_null(out, row.url);
  out += ",\"url_domain\":";
  append_text_or_null(out, row.url_domain);
  out += ",\"duration_seconds\":";
  out += row.duration_seconds ? base::json::float_text(*row.duration_seconds) : "null";
  out += ",\"metadata\":";
  out += row.metadata.is_object() ? base::json::write(row.metadata, Layout::kCompact) : "{}";
  out += ",\"recorded_at\":";
  append_text(out, row.recorded_at);
  out += '}';
}

// The request up to its first row: `{"device_id":...,"activities":[`.
std::string request_head(const LocalConfig& config) {
  std::string out = "{\"device_id\":";
  append_text(out, config.device_id);
  out += ",\"activities\":[";
  return out;
}

// The request after its last row, running the probes in the order of the keys they fill.
std::string request_tail(const LocalConfig& config, const std::optional<std::string>& settings_hash,
                         DeviceProbes& probes, LocalActivityDB& db) {
  std::string out = "],\"settings_hash\":";
  append_text_or_null(out, settings_hash);
  out += ",\"app_version\":";
  append_text(out, config.app_version);
  // The probes run in the order of the keys they fill.
  out += ",\"timezone\":";
  append_text(out, probes.get_local_timezone());
  const std::optional<bool> accessibility = probes.check_accessibility();
  out += ",\"accessibility_ok\":";
  out += accessibility ? (*accessibility ? "true" : "false") : "null";
  out += ",\"browser_extension_state\":";
  append_text_or_null(out, probes.check_browser_extension(db));
  out += ",\"paused\":";
  out += probes.check_paused() ? "true" : "false";
  out += ",\"hostname\":";
  append_text(out, probes.get_machine_hostname());
  out += '}';
  return out;
}

}  // namespace

std::string write_checkpoint_request(const LocalConfig& config, const std::vector<EventRow>& batch,
                                     const std::optional<std::string>& settings_hash,
                                     DeviceProbes& probes, LocalActivityDB& db) {
  std::string out = request_head(config);
  out.reserve(512 + batch.size() * 640);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) out += ',';
    append_row(out, batch[i]);
  }
  out += request_tail(config, settings_hash, probes, db);
  return out;
}

std::string encode_checkpoint_body(std::string_view request_text) {
  return base::gzip::compress(request_text, kGzipLevel);
}

CheckpointBody write_checkpoint_body(const LocalConfig& config, LocalActivityDB& db,
                                     const std::optional<std::string>& settings_hash,
                                     DeviceProbes& probes, std::size_t budget_bytes) {
  CheckpointBody body;
  // Room for a full body up front, so the compressed bytes are never moved while they grow.
  base::gzip::Compressor gzip(kGzipLevel, std::min(budget_bytes, CHECKPOINT_BODY_BUDGET_BYTES));
  const std::string head = request_head(config);
  gzip << head;
  std::size_t text_bytes = head.size();
  // One row's text at a time, its buffer kept from row to row.
  std::string row_text;
  db.visit_unsynced_batch(constants::SYNC_BATCH_SIZE, [&](const EventRow& row) {
    row_text.clear();
    if (body.rows > 0) row_text += ',';
    append_row(row_text, row);
    // The first row always goes, however large; the next ones only while the text fits.
    if (body.rows > 0 && text_bytes + row_text.size() > budget_bytes) return false;
    gzip << row_text;
    text_bytes += row_text.size();
    body.highest_sent = std::max(body.highest_sent, row.local_id);
    ++body.rows;
    return true;
  });
  row_text = std::string();
  gzip << request_tail(config, settings_hash, probes, db);
  body.text_bytes = gzip.written();
  body.gzip = gzip.finish();
  return body;
}

CheckpointResult apply_checkpoint_response(std::string_view body, LocalActivityDB& db,
                                           std::int64_t highest_sent) {
  // Every refusal comes before the first change, so a refused answer leaves nothing behind.
  if (body.size() > CHECKPOINT_ANSWER_MAX_BYTES) {
    throw CheckpointError("Invalid checkpoint response: larger than " +
                          std::to_string(CHECKPOINT_ANSWER_MAX_BYTES) + " bytes");
  }
  ShapedAnswer shaped = shape_answer(body);
  if (!shaped.answer.is_object()) {
    throw CheckpointError("Invalid checkpoint response: not a JSON object");
  }
  Value& answer = shaped.answer;
  const std::int64_t acknowledged = highest_local_id_of(answer);
  // The answer is taken from here on; what passes a cap of its own is cut, and the rest applied.
  warn_cut_objects(shaped.cuts);
  cut_list(answer, "rules", CHECKPOINT_ANSWER_MAX_RULES);
  cut_list(answer, "moments", CHECKPOINT_ANSWER_MAX_MOMENTS);

  CheckpointResult result;
  result.ok = true;
  if (acknowledged > 0) {
    // Rows appended after the batch was read have larger ids; a service that claims them has
    // not seen them, and they must still go up.
    const std::int64_t up_to = std::min(acknowledged, highest_sent);
    if (acknowledged > highest_sent && highest_sent > 0) {
      checkpoint_logger().warning("Checkpoint acknowledged local id " +
                                  std::to_string(acknowledged) + " beyond the highest sent (" +
                                  std::to_string(highest_sent) +
                                  "); marking only the rows that were sent");
    }
    if (up_to > 0) {
      result.marked = db.mark_synced(up_to);
      db.update_sync_state(up_to);
    }
  }
  if (const long long synced = count_of(member(answer, "synced_count")); synced > 0) {
    checkpoint_logger().info("Synced " + std::to_string(synced) + " records (remaining: " +
                             std::to_string(db.get_unsynced_count()) + ")");
  }
  result.settings_hash = apply_settings(answer, db);
  apply_update_notice(answer);
  apply_moments(answer);
  return result;
}

CheckpointResult do_checkpoint(const LocalConfig& config, LocalActivityDB& db,
                               const std::optional<std::string>& settings_hash,
                               const CheckpointContext& context) {
  // The key and the activity never travel in clear or to a host the user cannot vouch for.
  if (!base::http::is_permitted_origin(config.server_url)) {
    throw CheckpointError("server_url " + base::http::redact_url(config.server_url) +
                          " is neither https:// nor http:// to a loopback host; nothing was sent");
  }
  base::http::Request request;
  request.method = "POST";
  request.url = config.server_url + CHECKPOINT_PATH;
  request.headers = {{"X-API-Key", config.api_key},
                     {"Content-Type", "application/json"},
                     {"Content-Encoding", "gzip"}};
  CheckpointBody body = write_checkpoint_body(config, db, settings_hash, context.probes);
  const std::int64_t highest_sent = body.highest_sent;
  const std::size_t rows = body.rows;
  request.body = std::move(body.gzip);
  request.connect_timeout_seconds = context.timeout_seconds;
  request.timeout_seconds = context.timeout_seconds;
  request.stop = context.stop;
  // Also a cap on what a 401 or another status may send: no answer is worth more.
  request.max_body_bytes = CHECKPOINT_ANSWER_MAX_BYTES;
  checkpoint_logger().debug("Checkpoint: sending " + std::to_string(rows) + " activities");

  base::http::Response response;
  try {
    response = context.http.send(request);
  } catch (const base::http::HttpError& e) {
    if (e.kind() != base::http::ErrorKind::kTooLarge) throw;
    throw CheckpointError("Invalid checkpoint response: larger than " +
                          std::to_string(CHECKPOINT_ANSWER_MAX_BYTES) + " bytes");
  }
  if (response.status == 401) {
    checkpoint_logger().warning("Checkpoint returned 401 \u2014 device revoked or API key invalid");
    handle_revocation(config);
    throw RevokedExit{};
  }
  if (response.status != 200) {
    checkpoint_logger().warning("Checkpoint failed: HTTP " + std::to_string(response.status));
    return {};
  }
  return apply_checkpoint_response(response.body, db, highest_sent);
}

void handle_revocation(const LocalConfig& /*config*/) noexcept {
  const base::log::Logger log = checkpoint_logger();
  try {
    const fs::path revoked = base::paths::data_file("revoked");
    try {
      base::write_file_atomic(revoked, std::string(REVOKED_SENTENCE) + "\n");
      log.info("Wrote revoked flag: " + revoked.string());
    } catch (const std::exception& e) {
      log.error(std::string("Failed to write revoked flag: ") + e.what());
    }

    // The credentials the desktop application wrote, whatever --config named.
    const fs::path config_path = base::paths::data_file("config.json");
    std::string error;
    if (delete_existing(config_path, &error)) {
      log.info("Deleted config: " + config_path.string());
    } else if (!error.empty()) {
      log.error("Failed to delete config: " + error);
    }

    for (const char* name : {"sync.heartbeat", "monitor.heartbeat", "current_settings.json",
                             "pending_moments.json", "last_sync"}) {
      const fs::path path = base::paths::data_file(name);
      if (delete_existing(path)) log.info("Cleaned up: " + path.string());
    }
  } catch (...) {
    // Revocation must always reach its exit status; a failure here only leaves files behind.
  }
}

}  // namespace corvane
