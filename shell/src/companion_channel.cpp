/*
 * Turns lines from the monitor's standard output into application effects and builds the lines
 * written to its standard input. read_monitor_output reads a descriptor in 8 KiB chunks into a
 * MonitorLineSplitter. The splitter cuts lines at line feeds, caps their length, drops invalid
 * UTF-8 and blank lines, and passes the rest to a handler. handle_companion_message parses such a
 * line, checks its type against a fixed list and applies it through ChannelEffects: AppState under
 * its lock, a tray refresh, a notification or a log record. AppEffects routes those effects to the
 * framework's app handle, while vellum_line builds the outgoing direction.
 */
#include "shell/src/companion_channel.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "base/child_process.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "shell/src/tray.h"

namespace corvane_lib {
namespace {

using nlohmann::json;

// A function-local static is built once, on first use, and C++ makes that initialization
// thread-safe. The tests pick records out by this target name, so changing it changes what they
// see.
const base::log::Logger& companion_channel_logger() {
  static const base::log::Logger l("corvane_lib::companion_bridge");
  return l;
}

// The size of one read() in read_monitor_output and of its stack buffer. Lines longer than this
// are put together by the splitter across several reads.
constexpr std::size_t kReadBuffer = 8 * 1024;

// "{:.1}" and "{:.0}": the exact binary value rounded to nearest, ties to even (glibc does it so).
std::string fixed(double value, int decimals) {
  // A finite double prints with at most 309 integer digits, so 512 bytes hold any finite value at
  // the one or zero decimals used here. For example, fixed(4.4, 1) is "4.4" and fixed(4.5, 0) is
  // "4".
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// The two members of a message object that the handler uses; the parser drops every other key.
struct Parsed {
  std::string type;
  json data;  // null when absent
};

// The message, or the reason the line is not one. `type` and `data` may each occur once; other
// keys are ignored.
std::optional<Parsed> parse_message(std::string_view line, std::string& error) {
  // Deeper nesting is refused before the parser sees any of the line: one line must not be able
  // to exhaust the supervisor thread's stack.
  if (base::json::nested_deeper_than(line, base::json::kMaxDepth)) {
    error = "recursion limit exceeded";
    return std::nullopt;
  }
  // The parsed object keeps one entry per key, so a repeated key can only be counted while
  // parsing. The callback below fills these counters.
  bool duplicate = false;
  int type_keys = 0;
  int data_keys = 0;
  json value;
  try {
    // The callback sees every parse event. Depth 1 keys are the top-level object's own keys, so a
    // "type" nested inside data is not counted. Returning true keeps every value. For example,
    // {"type":"a","type":"b"} makes type_keys 2 and sets duplicate.
    value = json::parse(line.begin(), line.end(),
                        [&](int depth, json::parse_event_t event, json& parsed) {
                          if (depth == 1 && event == json::parse_event_t::key) {
                            const auto& key = parsed.get_ref<const std::string&>();
                            if (key == "type" && ++type_keys > 1) duplicate = true;
                            if (key == "data" && ++data_keys > 1) duplicate = true;
                          }
                          return true;
                        });
  } catch (const json::exception& e) {
    // Syntax errors, text after the value and numbers beyond double range all land here, such as
    // 1e400 or a bare NaN. The exception's text becomes the logged reason.
    error = e.what();
    return std::nullopt;
  }
  // Top-level strings, numbers, booleans, null and arrays are refused here, and the message names
  // their JSON type.
  if (!value.is_object()) {
    error = std::string("invalid type: ") + value.type_name() + ", expected a message object";
    return std::nullopt;
  }
  if (duplicate) {
    // This is checked only after the value is known to be an object. When both keys repeat, the
    // `type` error is the one reported.
    error = type_keys > 1 ? "duplicate field `type`" : "duplicate field `data`";
    return std::nullopt;
  }
  const auto type = value.find("type");
  if (type == value.end()) {
    error = "missing field `type`";
    return std::nullopt;
  }
  if (!type->is_string()) {
    error = std::string("invalid type: ") + type->type_name() + ", expected a string";
    return std::nullopt;
  }
  Parsed out;
  out.type = type->get<std::string>();
  // An absent "data" and an explicit null both leave out.data null, and the handler ignores both
  // alike.
  if (const auto data = value.find("data"); data != value.end()) out.data = std::move(*data);
  return out;
}

// Returns a pointer into `data`, valid only while `data` lives. It is null when data is not an
// object (an array, for instance) or lacks the key, which sends every *_or helper to its fallback.
const json* member(const json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  const auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

// The fallback also covers a member of the wrong JSON type, so {"from": 3} gives "?".
std::string string_or(const json& data, const char* key, const char* fallback) {
  const json* v = member(data, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

// is_number accepts integers as well as floats. A numeric string such as "9" still gets the
// fallback.
double number_or(const json& data, const char* key, double fallback) {
  const json* v = member(data, key);
  return v != nullptr && v->is_number() ? v->get<double>() : fallback;
}

bool bool_or(const json& data, const char* key, bool fallback) {
  const json* v = member(data, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

// A JSON integer of 0 or more (30.0 and 3e1 are floats and do not count).
std::optional<std::uint64_t> whole_count(const json* v) {
  if (v == nullptr) return std::nullopt;
  // Integer literals that parse as non-negative are tagged unsigned. The signed branch below
  // catches any that are tagged signed and turns away negatives such as -3. Floats like 3.0 reach
  // neither branch.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// A notification's texts without control characters, as labels have them; the body keeps its line
// feeds (a carriage return before one goes with the other controls).
void notify_clean(ChannelEffects& effects, std::string_view title, std::string_view body) {
  std::string clean_body;
  clean_body.reserve(body.size());
  // Each segment between line feeds is cleaned on its own and the pieces are joined again with
  // '\n'. So in "Line one\r\n\tLine two", the CR and the tab go and the line feed stays.
  for (std::size_t start = 0;;) {
    const std::size_t lf = body.find('\n', start);
    // When lf is npos, lf - start is huge, but substr clamps the count to what remains, so the
    // last segment is the rest of the body.
    clean_body += base::text::drop_control_chars(body.substr(start, lf - start));
    if (lf == std::string_view::npos) break;
    clean_body += '\n';
    start = lf + 1;
  }
  effects.notify(base::text::drop_control_chars(title), clean_body);
}

// Decodes code point by code point. It is only reached after emit has checked the line as valid
// UTF-8, and an empty line counts as blank.
bool is_blank(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    if (!base::text::is_space(base::utf8::next(line, pos))) return false;
  }
  return true;
}

// Holds the app handle by reference, so it must not outlive the handle. It is built on the stack
// for a single message.
class AppEffects final : public ChannelEffects {
 public:
  explicit AppEffects(const fw::AppHandle& app) : app_(app) {}
  fw::PoisonMutex<AppState>& state() override { return *app_.state<SharedAppState>(); }
  void notify(const std::string& title, const std::string& body) override {
    try {
      // The catch below covers only exceptions derived from std::exception that escape the
      // framework's notify.
      app_.notify(title, body);
    } catch (const std::exception&) {
      // A notification that cannot be shown is ignored, without a log record.
    }
  }
  // Called by the handler only after its AppState lock guard has been released.
  void refresh_tray() override { update_tray(app_); }

 private:
  const fw::AppHandle& app_;
};

}  // namespace

// Builds the line by hand so that "type" always comes first. Both nullopt and a JSON null leave
// out "data", so ("stop_monitoring", nullopt) gives {"type":"stop_monitoring"} and a line feed, 27
// bytes in all.
std::string vellum_line(std::string_view type, const std::optional<base::json::Value>& data) {
  std::string line = "{\"type\":";
  line += base::json::quote(type, base::json::Escape::kUtf8);
  if (data && !data->is_null()) {
    line += ",\"data\":";
    line += base::json::write(*data, base::json::WriteOptions{base::json::Layout::kCompact,
                                                              base::json::Escape::kUtf8, true});
  }
  line += "}\n";
  return line;
}

std::optional<RuleStatus> rule_status_from(const json& element) {
  if (!element.is_object()) return std::nullopt;
  const json* name = member(element, "name");
  const json* used = member(element, "used_minutes");
  const json* remaining = member(element, "remaining_minutes");
  const json* exceeded = member(element, "exceeded");
  const auto limit = whole_count(member(element, "limit_minutes"));
  // Every member is checked before any field is copied, so a refused element leaves nothing
  // behind. The bound must come before the cast: 4294967296 would otherwise wrap to 0. Used and
  // remaining minutes may be any number, negative included.
  if (name == nullptr || !name->is_string() || !limit ||
      *limit > std::numeric_limits<std::uint32_t>::max() || used == nullptr || !used->is_number() ||
      remaining == nullptr || !remaining->is_number() || exceeded == nullptr ||
      !exceeded->is_boolean()) {
    return std::nullopt;
  }
  RuleStatus rule;
  rule.name = name->get<std::string>();
  rule.limit_minutes = static_cast<std::uint32_t>(*limit);
  rule.used_minutes = used->get<double>();
  rule.remaining_minutes = remaining->get<double>();
  rule.exceeded = exceeded->get<bool>();
  return rule;
}

void handle_companion_message(const fw::AppHandle& app, const std::string& line) {
  // Wraps the real handle so the same handler serves the application and the tests, which pass
  // recording effects instead.
  AppEffects effects(app);
  handle_companion_message(effects, line);
}

void handle_companion_message(ChannelEffects& effects, std::string_view line) {
  std::string error;
  std::optional<Parsed> message = parse_message(line, error);
  if (!message) {
    companion_channel_logger().warning("Invalid JSON from Companion: " + error +
                                       " (line: " + std::string(line) + ")");
    return;
  }
  // From here on the message is syntactically valid; every remaining early return is silent apart
  // from the unknown-type record.
  const std::string& type = message->type;
  const json& data = message->data;
  // The comparison is exact and case-sensitive, so "Status" is unknown. Unknown types are logged
  // even without data.
  static const char* const kKnown[] = {"status",     "app_switch",     "rules_status",
                                       "rule_timer", "limit_warning",  "limit_exceeded",
                                       "moment",     "config_warning", "sync_status"};
  bool known = false;
  for (const char* k : kKnown) known = known || type == k;
  if (!known) {
    companion_channel_logger().info("Unknown message from Companion: " + type);
    return;
  }
  // Known types with absent or null data do nothing at all, not even log.
  if (data.is_null()) return;

  if (type == "status") {
    const bool monitoring = bool_or(data, "is_monitoring", false);
    // The guard returned by lock() is a temporary, so the lock is held only for this assignment
    // and is free again before the log call.
    effects.state().lock()->is_monitoring = monitoring;
    companion_channel_logger().info(std::string("Companion status: monitoring=") +
                                    (monitoring ? "true" : "false"));
  } else if (type == "app_switch") {
    companion_channel_logger().info("App switch: " + string_or(data, "from", "?") + " -> " +
                                    string_or(data, "to", "?"));
  } else if (type == "rules_status") {
    const json* rules = member(data, "rules");
    // A missing or non-array `rules` keeps the old list and skips the refresh. An empty array does
    // replace the list and refreshes.
    if (rules == nullptr || !rules->is_array()) return;
    std::vector<RuleStatus> valid;
    for (const json& element : *rules) {
      // Invalid elements are dropped one by one; the valid ones keep their order.
      if (auto rule = rule_status_from(element)) valid.push_back(std::move(*rule));
    }
    effects.state().lock()->rules = std::move(valid);
    // Runs after the temporary lock guard above has gone, so the tray refresh happens without the
    // AppState lock.
    effects.refresh_tray();
  } else if (type == "rule_timer") {
    const bool active = bool_or(data, "active", false);
    std::string rule;
    double remaining = 0.0;
    // An inactive timer, including "active": "yes" since that is not a boolean, clears the name
    // and sets the remaining time to 0. It ignores what data says about them.
    if (active) {
      rule = string_or(data, "rule", "");
      remaining = number_or(data, "remaining_minutes", 0.0);
    }
    // All three fields change under one lock, so a reader never sees a mix of two timer updates.
    auto state = effects.state().lock();
    state->rule_timer_active = active;
    state->active_rule_name = std::move(rule);
    state->active_rule_remaining_minutes = remaining;
  } else if (type == "limit_warning") {
    const std::string rule = string_or(data, "rule", "Unknown");
    const double remaining = number_or(data, "remaining_minutes", 0.0);
    const double limit = number_or(data, "limit_minutes", 0.0);
    companion_channel_logger().info("Limit warning: " + rule + " (" + fixed(remaining, 1) +
                                    " min remaining)");
    notify_clean(effects, rule + ": " + fixed(remaining, 0) + " min remaining",
                 "You've used " + fixed(limit - remaining, 0) + " of " + fixed(limit, 0) +
                     " minutes. Time to wrap up.");
  } else if (type == "limit_exceeded") {
    const std::string rule = string_or(data, "rule", "Unknown");
    const double usage = number_or(data, "usage_minutes", 0.0);
    companion_channel_logger().info("Limit exceeded: " + rule + " (" + fixed(usage, 1) + " min)");
    // The title is fixed, so only the rule name and the usage reach the notification from data.
    notify_clean(effects, "Time Limit Reached", rule + ": " + fixed(usage, 0) + " minutes used");
  } else if (type == "moment") {
    const std::string title = string_or(data, "title", "corvane");
    const std::string text = string_or(data, "message", "");
    const std::string kind = string_or(data, "moment_type", "system");
    companion_channel_logger().info("Moment [" + kind + "]: " + title + " \u2014 " + text);
    notify_clean(effects, title, text);
  } else if (type == "config_warning") {
    const std::string text = string_or(data, "message", "Configuration issue");
    companion_channel_logger().warning("Config warning: " + text);
    notify_clean(effects, "corvane", text);
  } else if (type == "sync_status") {
    // Only a JSON integer above zero is logged. Values 0, 3.0, 3e1, -3 and "3" all stay silent.
    const auto count = whole_count(member(data, "unsynced_count"));
    if (count && *count > 0)
      companion_channel_logger().info("Sync: " + std::to_string(*count) + " unsynced records");
  }
}

void MonitorLineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    // Each pass handles the text up to one line feed. pending_ carries the start of a line that
    // began in an earlier chunk.
    const auto lf = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, lf);
    // The length counts the pending text plus this piece without its line feed, so a line of
    // exactly kMaxMonitorLineBytes passes. The check is skipped while already skipping, so each
    // long line is logged once.
    if (!skipping_ && pending_.size() + piece.size() > kMaxMonitorLineBytes) {
      // Holding on would let one endless line take all memory: drop it up to its line feed.
      companion_channel_logger().error("Monitor stdout error: line longer than " +
                                       std::to_string(kMaxMonitorLineBytes) + " bytes skipped");
      skipping_ = true;
      pending_.clear();
      // Frees the up to 1 MiB buffer instead of keeping its capacity.
      pending_.shrink_to_fit();
    }
    if (lf == std::string_view::npos) {
      // With no line feed left, the whole rest belongs to the current line; while skipping, it is
      // thrown away.
      if (!skipping_) pending_.append(bytes);
      return;
    }
    if (skipping_) {
      // This line feed ends the overlong line; dropping it here lets the next line start clean.
      skipping_ = false;
    } else if (pending_.empty()) {
      // The whole line lies inside this chunk, so it is emitted straight from the view without
      // copying.
      emit(piece, true);
    } else {
      pending_.append(piece);
      const std::string line = std::move(pending_);
      // A moved-from string is valid but unspecified, so clear() makes sure the next line starts
      // empty.
      pending_.clear();
      emit(line, true);
    }
    bytes.remove_prefix(lf + 1);
  }
}

// Reached at the end of the stream. An overlong unended line left nothing in pending_, so nothing
// is emitted for it.
void MonitorLineSplitter::finish() {
  skipping_ = false;
  if (pending_.empty()) return;
  const std::string line = std::move(pending_);
  pending_.clear();
  // Passing false keeps a trailing CR, so an unended "last\r" stays "last\r".
  emit(line, false);
}

void MonitorLineSplitter::emit(std::string_view line, bool ended_by_lf) {
  // Only one CR is removed: "a\r\r\n" gives "a\r".
  if (ended_by_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!base::utf8::is_valid(line)) {
    // One bad line must not cost every later message of this monitor: skip it and read on.
    companion_channel_logger().error("Monitor stdout error: stream did not contain valid UTF-8");
    return;
  }
  // Whitespace-only lines are dropped only after validation, so is_blank never meets bad bytes.
  if (is_blank(line)) return;
  handler_(std::string(line));
}

void read_monitor_output(int fd, const MonitorLineSplitter::LineHandler& handler) {
  MonitorLineSplitter splitter(handler);
  char buf[kReadBuffer];
  for (;;) {
    // Each successful read is fed to the splitter in order; the splitter keeps partial lines
    // between reads.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    } else if (n == 0) {
      splitter.finish();
      return;
    } else if (errno != EINTR) {
      companion_channel_logger().error("Monitor stdout error: " + base::os_error_text(errno));
      return;
    }
  }
}

}  // namespace corvane_lib
