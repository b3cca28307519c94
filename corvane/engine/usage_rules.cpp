#include "corvane/engine/usage_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "corvane/probes/url_watcher.h"
#include "corvane/store/local_db.h"

namespace corvane {
namespace {

using base::json::Value;

const base::log::Logger& logger() {
  static const base::log::Logger instance = base::log::get("corvane.monitor");
  return instance;
}

// The rule's name for the log: the name in quotes, so an empty one still reads.
std::string quoted_name(const std::string& name) { return "'" + name + "'"; }

// JSON has no infinity, and the store refuses a row whose metadata holds one: a number that is
// not finite (a limit of -1e308 minutes is -inf seconds) is written as null.
Value finite_or_null(double value) { return std::isfinite(value) ? Value(value) : Value(nullptr); }

// Seconds as the nearest whole number while a 64-bit integer holds it, as they are beyond that,
// null when not finite.
Value rounded_seconds(double value) {
  if (!std::isfinite(value)) return nullptr;
  if (std::fabs(value) < 0x1p62) return base::text::round_to_integer(value);
  return value;
}

// C0 controls (line feed and tab among them), DEL and the C1 controls, as base::text counts them.
bool has_control_char(std::string_view text) {
  return base::text::drop_control_chars(text).size() != text.size();
}

UsageRule rule_from_object(const Value& element, bool warn) {
  UsageRule rule;
  if (auto it = element.find("name"); it != element.end() && it->is_string()) {
    rule.name = it->get<std::string>();
  }
  if (auto it = element.find("patterns"); it != element.end() && it->is_array()) {
    for (const auto& pattern : *it) {
      if (pattern.is_string()) rule.patterns.push_back(pattern.get<std::string>());
    }
  }
  if (auto it = element.find("time_limit_minutes"); it != element.end() && it->is_number()) {
    rule.time_limit_minutes = *it;
  }
  if (auto it = element.find("window_hours"); it != element.end() && it->is_number()) {
    const double hours = it->get<double>();
    // Beyond these bounds the start of a block is no time at all (1e300 hours reaches past any
    // clock, 5e-324 hours splits a microsecond), and every row in the store would count. Zero
    // and below keep their meaning: no window.
    if (!std::isfinite(hours) ||
        (hours > 0.0 && (hours < MIN_WINDOW_HOURS || hours > MAX_WINDOW_HOURS))) {
      if (warn) {
        logger().warning("Rule " + quoted_name(rule.name) +
                         ": window_hours is not between a minute and a year; using 24");
      }
      rule.window_hours = DEFAULT_WINDOW_HOURS;
    } else {
      rule.window_hours = hours;
    }
  }
  if (auto it = element.find("redirect_url"); it != element.end()) {
    const bool given =
        !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty());
    if (it->is_string() && has_control_char(it->get_ref<const std::string&>())) {
      if (warn) {
        logger().warning("Rule " + quoted_name(rule.name) +
                         ": redirect_url holds a control character; using " +
                         std::string(constants::DEFAULT_REDIRECT_URL));
      }
    } else if (it->is_string() && is_http_url(it->get_ref<const std::string&>())) {
      rule.redirect_url = it->get<std::string>();
    } else if (given && warn) {
      // The page itself is not logged: it came from outside and may be anything.
      logger().warning("Rule " + quoted_name(rule.name) +
                       ": redirect_url is not an http(s) URL; using " +
                       std::string(constants::DEFAULT_REDIRECT_URL));
    }
  }
  if (auto it = element.find("is_enabled"); it != element.end())
    rule.is_enabled = base::json::is_truthy(*it);
  if (!rule.has_window() && warn) {
    logger().warning("Rule " + quoted_name(rule.name) +
                     ": window_hours is not above 0; the rule never matches");
  }
  return rule;
}

// Whether any of the (already lower-cased) patterns occurs in `text` once lower-cased.
bool matches_lowered(std::string_view text, const std::vector<std::string>& lowered_patterns) {
  if (text.empty()) return false;
  const std::string haystack = base::text::lower(text);
  return std::any_of(lowered_patterns.begin(), lowered_patterns.end(),
                     [&](const std::string& p) { return haystack.find(p) != std::string::npos; });
}

std::vector<std::string> lowered(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  out.reserve(patterns.size());
  for (const auto& p : patterns) out.push_back(base::text::lower(p));
  return out;
}

bool matches_patterns(std::string_view text, const std::vector<std::string>& patterns) {
  if (text.empty()) return false;
  return matches_lowered(text, lowered(patterns));
}

// Whether any lower-cased pattern occurs in a text that is lower-cased already.
bool occurs_in(const std::string& lowered_text, const std::vector<std::string>& lowered_patterns) {
  if (lowered_text.empty()) return false;
  for (const std::string& p : lowered_patterns) {
    if (lowered_text.find(p) != std::string::npos) return true;
  }
  return false;
}

// A session as the rules match it: its texts lower-cased once for every rule. Stored rows also
// match by application name (as a title); the open session has none here.
struct MatchTexts {
  std::string url;
  std::string title;
  std::string bundle_id;
  std::string app_name;

  bool matches(const std::vector<std::string>& lowered_patterns) const {
    return occurs_in(url, lowered_patterns) || occurs_in(title, lowered_patterns) ||
           occurs_in(bundle_id, lowered_patterns) || occurs_in(app_name, lowered_patterns);
  }
};

struct WindowRow {
  std::string recorded_at;  // as stored: compared as text, as the store's read compares it
  double duration_seconds = 0.0;
  MatchTexts texts;
};

// The start of the block of `hours` (> 0) that holds `now`, in blocks counted from
// `reference`; also before the reference (a reference set while the clock ran ahead).
base::UnixMicros window_start(base::UnixMicros reference, base::UnixMicros now, double hours) {
  const double block = hours * 3600.0 * 1e6;
  const double blocks = std::floor(static_cast<double>(now - reference) / block);
  return reference + static_cast<base::UnixMicros>(std::llround(blocks * block));
}

std::string one_decimal_text(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

struct ShortName {
  std::string_view key;
  std::string_view label;
};

// First hit wins, anywhere in the lower-cased name.
constexpr std::array<ShortName, 21> SHORT_NAMES = {{
    {"youtube", "yt"},     {"youtu.be", "yt"},         {"twitter", "x"},     {"x.com", "x"},
    {"reddit", "rd"},      {"instagram", "ig"},        {"facebook", "fb"},   {"tiktok", "tk"},
    {"netflix", "nf"},     {"twitch", "tw"},           {"discord", "dc"},    {"slack", "slk"},
    {"hacker news", "hn"}, {"news.ycombinator", "hn"}, {"whatsapp", "wa"},   {"telegram", "tg"},
    {"spotify", "sp"},     {"linkedin", "li"},         {"pinterest", "pin"}, {"amazon", "amz"},
    {"ebay", "eby"},
}};

constexpr std::array<std::string_view, 8> NAME_NOISE = {" limit", " rule", " block", " timer",
                                                        ".com",   ".org",  ".net",   ".io"};

struct TabScript {
  std::string_view bundle_id;
  std::string_view application;
  std::string_view tab;
};

constexpr std::array<TabScript, 3> TAB_SCRIPTS = {{
    {"com.google.Chrome", "Google Chrome", "active tab of front window"},
    {"com.apple.Safari", "Safari", "current tab of front window"},
    {"com.microsoft.edgemac", "Microsoft Edge", "active tab of front window"},
}};

}  // namespace

// --- rules and their values ---

Value UsageRule::limit_seconds_value() const {
  const Value& limit = time_limit_minutes;
  if (limit.is_number_unsigned()) {
    const auto minutes = limit.get<std::uint64_t>();
    if (minutes <= std::numeric_limits<std::uint64_t>::max() / 60) return minutes * 60;
  } else if (limit.is_number_integer()) {
    const auto minutes = limit.get<std::int64_t>();
    constexpr std::int64_t bound = std::numeric_limits<std::int64_t>::max() / 60;
    if (minutes <= bound && minutes >= -bound) return minutes * 60;
  }
  return finite_or_null(limit_seconds());
}

bool is_http_url(std::string_view url) {
  std::size_t rest = 0;
  const auto starts_with_nocase = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (starts_with_nocase("https://")) {
    rest = 8;
  } else if (starts_with_nocase("http://")) {
    rest = 7;
  } else {
    return false;
  }
  // A line break or another control character would reach `open` or the tab's script.
  if (has_control_char(url)) return false;
  // A host part must follow: "https://" alone or "https:///x" names no site.
  const std::size_t end = url.find_first_of("/?#", rest);
  return (end == std::string_view::npos ? url.size() : end) > rest;
}

std::vector<UsageRule> rules_from_json(const Value& rules_json, bool warn) {
  std::vector<UsageRule> rules;
  if (!rules_json.is_array()) {
    logger().error("Cached rules are not a list; no rules loaded");
    return rules;
  }
  for (const auto& element : rules_json) {
    if (!element.is_object()) {
      if (warn) logger().warning("Skipping a cached rule that is not an object");
      continue;
    }
    rules.push_back(rule_from_object(element, warn));
  }
  return rules;
}

Value RuleStatus::to_json() const {
  Value out = Value::object();
  out["name"] = name;
  out["limit_minutes"] = limit_minutes;
  out["used_minutes"] = used_minutes;
  out["remaining_minutes"] = remaining_minutes;
  out["exceeded"] = exceeded;
  return out;
}

std::string short_rule_name(std::string_view raw_name) {
  // The name comes from the service and ends in the menu-bar title: a control character there
  // would break the title or reach whatever reads it. The rest of the rule sees what is left.
  const std::string name = base::text::drop_control_chars(raw_name);
  const std::string lower = base::text::lower(name);
  for (const auto& row : SHORT_NAMES) {
    if (lower.find(row.key) != std::string::npos) return std::string(row.label);
  }
  std::string rest = lower;
  for (std::string_view noise : NAME_NOISE) {
    for (std::size_t at = rest.find(noise); at != std::string::npos; at = rest.find(noise, at)) {
      rest.erase(at, noise.size());
    }
  }
  const auto words = base::text::split(rest);
  const std::string base_text = words.empty() ? name : std::string(words.front());
  return base::utf8::cut(base_text, 4);
}

// --- UsageRules ---

UsageRules::UsageRules(UsageRulesDeps deps)
    : deps_(std::move(deps)), rules_(std::make_shared<const std::vector<UsageRule>>()) {
  if (!deps_.choose) {
    std::random_device seed;
    random_.seed(seed());
  }
  load_rules();
}

std::shared_ptr<const std::vector<UsageRule>> UsageRules::rules() const {
  const std::lock_guard lock(mu_);
  return rules_;
}

std::map<std::string, double> UsageRules::warned_rules() const {
  const std::lock_guard lock(mu_);
  return warned_rules_;
}

void UsageRules::load_rules() {
  Value rules_json = Value::array();
  if (auto store = deps_.host.rules_store()) {
    if (auto cached = store->get_cached_settings()) rules_json = std::move(cached->rules);
  }
  // The field warnings come once per distinct list, not with every minute's reload.
  bool changed;
  {
    const std::lock_guard lock(mu_);
    changed = rules_json != last_rules_json_;
  }
  auto fresh = std::make_shared<const std::vector<UsageRule>>(rules_from_json(rules_json, changed));
  const std::size_t count = fresh->size();
  {
    const std::lock_guard lock(mu_);
    rules_ = std::move(fresh);
    last_rules_json_ = std::move(rules_json);
    std::erase_if(warned_rules_, [&](const auto& entry) {
      return std::none_of(rules_->begin(), rules_->end(),
                          [&](const UsageRule& r) { return r.name == entry.first; });
    });
  }
  logger().info("Loaded " + std::to_string(count) + " rules");
}

bool UsageRules::check_url_against_patterns(std::string_view url,
                                            const std::vector<std::string>& patterns) {
  return matches_patterns(url, patterns);
}

bool UsageRules::check_title_against_patterns(std::string_view title,
                                              const std::vector<std::string>& patterns) {
  return matches_patterns(title, patterns);
}

bool UsageRules::check_bundle_against_patterns(std::string_view bundle_id,
                                               const std::vector<std::string>& patterns) {
  return matches_patterns(bundle_id, patterns);
}

std::optional<UsageRule> UsageRules::get_matching_rule(const std::string& bundle_id,
                                                       const std::string& url,
                                                       const std::string& title) const {
  const auto snapshot = rules();
  for (const UsageRule& rule : *snapshot) {
    if (!rule.is_enabled || !rule.has_window()) continue;
    const auto patterns = lowered(rule.patterns);
    if (matches_lowered(url, patterns) || matches_lowered(title, patterns) ||
        matches_lowered(bundle_id, patterns)) {
      return rule;
    }
  }
  return std::nullopt;
}

void UsageRules::on_loop_start(base::UnixMicros now) {
  loop_start_time_ = now;
  reference_time_or(now);
}

std::optional<base::UnixMicros> UsageRules::window_reference_time() {
  return reference_time_or(now());
}

std::optional<base::UnixMicros> UsageRules::reference_time_or(base::UnixMicros if_unset) {
  const std::shared_ptr<LocalActivityDB> store = deps_.host.rules_store();
  if (store != nullptr) {
    // Set once per store and never moved: one reading serves for as long as the store is in use.
    if (store_reference_time_ && reference_store_.lock() == store) return store_reference_time_;
    try {
      store_reference_time_ = store->usage_window_reference(if_unset);
      reference_store_ = store;
      return store_reference_time_;
    } catch (const std::exception& e) {
      logger().error(std::string("Error reading the usage window's reference from DB: ") +
                     e.what());
    }
  }
  return loop_start_time_;
}

std::optional<base::UnixMicros> UsageRules::get_current_window_start(double hours) {
  if (!(hours > 0.0)) return std::nullopt;
  const base::UnixMicros current = now();
  return window_start(window_reference_time().value_or(current), current, hours);
}

double UsageRules::get_usage_in_window(const UsageRule& rule) {
  return get_usage_in_windows(std::vector<UsageRule>{rule}).front();
}

std::vector<double> UsageRules::get_usage_in_windows(const std::vector<UsageRule>& rules) {
  std::vector<double> totals(rules.size(), 0.0);
  // One reading of the clock and of the reference for every rule, so all end at the same now.
  const base::UnixMicros current = now();
  const base::UnixMicros reference = window_reference_time().value_or(current);
  std::vector<std::optional<std::string>> starts(rules.size());
  std::optional<std::string> earliest;
  for (std::size_t k = 0; k < rules.size(); ++k) {
    if (!rules[k].has_window()) continue;
    starts[k] = base::iso_utc(window_start(reference, current, rules[k].window_hours));
    if (!earliest || *starts[k] < *earliest) earliest = starts[k];
  }
  if (!earliest) return totals;

  // In recorded_at order, as the store hands them out.
  std::vector<WindowRow> rows;
  if (auto store = deps_.host.rules_store()) {
    try {
      store->session_end_rows_between(
          *earliest, base::iso_utc(current), [&](const SessionEndRow& row) {
            rows.push_back(WindowRow{.recorded_at = row.recorded_at,
                                     .duration_seconds = row.duration_seconds,
                                     .texts = {.url = base::text::lower(row.url),
                                               .title = base::text::lower(row.window_title),
                                               .bundle_id = base::text::lower(row.bundle_id),
                                               .app_name = base::text::lower(row.app_name)}});
          });
    } catch (const std::exception& e) {
      logger().error(std::string("Error reading usage from DB: ") + e.what());
    }
  }
  std::optional<MatchTexts> session_texts;
  double session_seconds = 0.0;
  if (const UsageSession* session = deps_.host.open_session()) {
    session_texts = MatchTexts{.url = base::text::lower(session->url),
                               .title = base::text::lower(session->title),
                               .bundle_id = base::text::lower(session->bundle_id),
                               .app_name = {}};
    // Measured on the boot clock: a wall clock set back must not cancel the use so far.
    session_seconds = std::max(0.0, deps_.clock.boot_seconds() - session->start_boot_seconds);
  }

  for (std::size_t k = 0; k < rules.size(); ++k) {
    if (!starts[k]) continue;
    const auto patterns = lowered(rules[k].patterns);
    const auto first = std::lower_bound(
        rows.begin(), rows.end(), *starts[k],
        [](const WindowRow& row, const std::string& start) { return row.recorded_at < start; });
    double total = 0.0;
    for (auto it = first; it != rows.end(); ++it) {
      if (it->texts.matches(patterns)) total += it->duration_seconds;
    }
    if (session_texts && session_texts->matches(patterns)) total += session_seconds;
    totals[k] = total;
  }
  return totals;
}

bool UsageRules::is_limit_exceeded(const UsageRule& rule) {
  return get_usage_in_window(rule) >= rule.limit_seconds();
}

bool UsageRules::check_limit_warning(const UsageRule& rule, double usage_seconds) {
  const double limit = rule.limit_seconds();
  const double warning_point = limit * constants::LIMIT_WARNING_THRESHOLD;
  if (usage_seconds < warning_point || usage_seconds >= limit) return false;
  {
    const std::lock_guard lock(mu_);
    if (warned_rules_.contains(rule.name)) return false;
    warned_rules_[rule.name] = usage_seconds;
  }
  const double used_minutes = usage_seconds / 60.0;
  const double remaining_minutes = (limit - usage_seconds) / 60.0;
  logger().info("Limit warning: " + rule.name + " at " + one_decimal_text(used_minutes) + "/" +
                base::json::write(rule.time_limit_minutes, base::json::Layout::kCompact) + "min (" +
                one_decimal_text(remaining_minutes) + "min remaining)");

  const UsageSession* session = deps_.host.open_session();
  Value metadata = Value::object();
  metadata["rule_name"] = rule.name;
  metadata["usage_seconds"] = rounded_seconds(usage_seconds);
  metadata["limit_seconds"] = rule.limit_seconds_value();
  metadata["remaining_seconds"] = rounded_seconds(limit - usage_seconds);
  if (auto store = deps_.host.rules_store()) {
    store->append_event(NewEvent{.event_type = "limit_warning",
                                 .app_name = session != nullptr ? session->app_name : "system",
                                 .metadata = std::move(metadata)});
  }
  if (deps_.channel != nullptr) {
    deps_.channel->send_limit_warning(rule.name, used_minutes, rule.time_limit_minutes,
                                      remaining_minutes);
  }
  return true;
}

void UsageRules::update_rule_timer(const UsageRule* rule, double usage_seconds) {
  if (deps_.channel == nullptr) return;
  const auto clear = [&] {
    if (active_rule_name_.empty()) return;
    deps_.channel->send_rule_timer("", 0, 0, false);
    active_rule_name_.clear();
  };
  if (rule == nullptr) {
    clear();
    return;
  }
  const double limit = rule->limit_seconds();
  const double remaining = std::max(0.0, limit - usage_seconds);
  const double used_share = limit == 0.0 ? 0.0 : usage_seconds / limit;
  if (used_share < 0.5) {
    clear();
    return;
  }
  const base::UnixMicros t = now();
  if (rule->name != active_rule_name_ ||
      static_cast<double>(t - last_rule_timer_update_) / 1e6 >= RULE_TIMER_RESEND_SECONDS) {
    deps_.channel->send_rule_timer(short_rule_name(rule->name),
                                   base::text::round_one_decimal(remaining / 60.0),
                                   rule->time_limit_minutes, true);
    active_rule_name_ = rule->name;
    last_rule_timer_update_ = t;
  }
}

RuleStatus UsageRules::rule_status(const UsageRule& rule) {
  return status_from_usage(rule, get_usage_in_window(rule));
}

RuleStatus UsageRules::status_from_usage(const UsageRule& rule, double usage) {
  const double used_minutes = usage / 60.0;
  return RuleStatus{
      .name = rule.name,
      .limit_minutes = rule.time_limit_minutes,
      .used_minutes = base::text::round_one_decimal(used_minutes),
      .remaining_minutes =
          base::text::round_one_decimal(std::max(0.0, rule.limit_minutes() - used_minutes)),
      .exceeded = usage >= rule.limit_seconds(),
  };
}

void UsageRules::broadcast_rules_status() {
  if (deps_.channel == nullptr) return;
  const auto snapshot = rules();
  Value statuses = Value::array();
  // Disabled rules are listed too: the menu shows every rule with its use.
  const std::vector<double> usage = get_usage_in_windows(*snapshot);
  for (std::size_t k = 0; k < snapshot->size(); ++k) {
    statuses.push_back(status_from_usage((*snapshot)[k], usage[k]).to_json());
  }
  deps_.channel->send_rules_status(statuses);
}

void UsageRules::write_limit_exceeded_row(const std::string& app_name, Value metadata) {
  if (auto store = deps_.host.rules_store()) {
    store->append_event(NewEvent{
        .event_type = "limit_exceeded", .app_name = app_name, .metadata = std::move(metadata)});
  }
}

void UsageRules::check_rule_at_session_start(const UsageSession& session) {
  const std::optional<UsageRule> rule =
      get_matching_rule(session.bundle_id, session.url, session.title);
  if (!rule) {
    clear_rule_timer();
    return;
  }
  // One reading of the usage serves the test and the row.
  const double usage = get_usage_in_window(*rule);
  if (usage < rule->limit_seconds()) return;
  logger().warning(rule->name + " limit exceeded!");
  Value metadata = Value::object();
  metadata["rule_name"] = rule->name;
  metadata["usage_seconds"] = finite_or_null(usage);
  metadata["limit_seconds"] = rule->limit_seconds_value();
  write_limit_exceeded_row(session.app_name, std::move(metadata));
  if (deps_.channel != nullptr) {
    deps_.channel->send_limit_exceeded(rule->name, usage / 60.0, rule->time_limit_minutes);
  }
  redirect_browser(rule->redirect_url);
}

void UsageRules::check_current_session_limits(UsageSession* session) {
  if (session == nullptr) {
    clear_rule_timer();
    return;
  }
  const FrontmostApp app = deps_.host.frontmost_app();
  if (!app.bundle_id || *app.bundle_id != session->bundle_id) {
    clear_rule_timer();
    return;
  }
  const std::string& bundle_id = *app.bundle_id;
  const std::string app_name = app.name.value_or(session->app_name);
  if (ALL_BROWSERS.contains(bundle_id)) {
    auto [url, title] = deps_.host.app_context(bundle_id, app_name, session->url, session->title);
    session->url = std::move(url);
    session->title = std::move(title);
  }
  const std::optional<UsageRule> rule = get_matching_rule(bundle_id, session->url, session->title);
  if (!rule) {
    clear_rule_timer();
    return;
  }
  const double usage = get_usage_in_window(*rule);
  if (usage >= rule->limit_seconds()) {
    Value metadata = Value::object();
    metadata["rule_name"] = rule->name;
    metadata["usage_seconds"] = finite_or_null(usage);
    write_limit_exceeded_row(app_name, std::move(metadata));
    if (deps_.channel != nullptr) {
      deps_.channel->send_limit_exceeded(rule->name, usage / 60.0, rule->time_limit_minutes);
    }
    clear_rule_timer();
    redirect_browser(rule->redirect_url);
    return;
  }
  update_rule_timer(&*rule, usage);
  check_limit_warning(*rule, usage);
}

void UsageRules::check_page_change(const UsageSession& session, const std::string& url,
                                   const std::string& title) {
  const std::optional<UsageRule> rule = get_matching_rule(session.bundle_id, url, title);
  if (!rule) return;
  const double usage = get_usage_in_window(*rule);
  if (usage < rule->limit_seconds()) return;
  if (deps_.channel != nullptr) {
    deps_.channel->send_limit_exceeded(rule->name, usage / 60.0, rule->time_limit_minutes);
  }
  redirect_browser(rule->redirect_url);
}

base::RunResult UsageRules::run_tool(std::vector<std::string> argv, double timeout_seconds) {
  base::RunOptions options;
  options.argv = std::move(argv);
  options.timeout_seconds = timeout_seconds;
  options.new_session = true;
  options.stop = deps_.stop;
  return deps_.processes.run(options);
}

void UsageRules::redirect_browser(const std::string& requested_url) {
  // Rules are checked at load; this keeps any other caller from handing `open` an option, a
  // file or an application.
  const bool acceptable = is_http_url(requested_url);
  const std::string url = acceptable ? requested_url : std::string(constants::DEFAULT_REDIRECT_URL);
  if (!acceptable) {
    // The page itself is not logged: it may hold anything, a line break among it.
    logger().warning(
        "Redirect page refused (not an http(s) URL, or it holds a control character); using " +
        url);
  }
  logger().info("LIMIT EXCEEDED! Redirecting to: " + url);

  const FrontmostApp app = deps_.host.frontmost_app();
  bool redirected = false;
  if (app.bundle_id && ALL_BROWSERS.contains(*app.bundle_id)) {
    redirected = redirect_current_tab(*app.bundle_id, url);
  }
  if (!redirected) {
    std::string failure;
    try {
      const base::RunResult result = run_tool({"open", url}, OPEN_TIMEOUT_SECONDS);
      switch (result.outcome) {
        case base::RunResult::Outcome::kExited:
          if (result.exit_code != 0) {
            failure = "open exited with status " + std::to_string(result.exit_code);
          }
          break;
        case base::RunResult::Outcome::kSignaled:
          failure = "open ended by signal " + std::to_string(result.term_signal);
          break;
        case base::RunResult::Outcome::kTimedOut:
          failure = "open timed out";
          break;
        case base::RunResult::Outcome::kSpawnFailed:
          failure = std::string("open could not be started: ") + std::strerror(result.spawn_errno);
          break;
        case base::RunResult::Outcome::kLost:
          failure =
              std::string("open's end could not be learned: ") + std::strerror(result.reap_errno);
          break;
      }
    } catch (const std::exception& e) {
      failure = std::string("open could not be run: ") + e.what();
    }
    // Logged, not raised: the check is done either way, and raising would make every pass of
    // the loop record and report the same limit again while the tool keeps failing.
    if (!failure.empty()) logger().error("Failed to open " + url + ": " + failure);
  }
  send_limit_notification();
}

bool UsageRules::redirect_current_tab(const std::string& bundle_id, const std::string& url) {
  const auto it = std::find_if(TAB_SCRIPTS.begin(), TAB_SCRIPTS.end(),
                               [&](const TabScript& s) { return s.bundle_id == bundle_id; });
  if (it == TAB_SCRIPTS.end()) return false;
  const std::string script =
      std::string(REDIRECT_TAB_SCRIPT_MARKER) + "\n" + "tell application " +
      base::text::applescript_string_literal(it->application) + "\n" +
      "  if (count of windows) > 0 then\n" + "    set URL of " + std::string(it->tab) + " to " +
      base::text::applescript_string_literal(url) + "\n" + "  end if\n" + "end tell";
  try {
    return run_tool({"osascript", "-e", script}, REDIRECT_TAB_TIMEOUT_SECONDS).ok();
  } catch (const std::exception&) {
    return false;
  }
}

void UsageRules::send_limit_notification() {
  const std::size_t count = LIMIT_NOTIFICATION_MESSAGES.size();
  std::size_t pick = deps_.choose
                         ? deps_.choose(count)
                         : std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
  if (pick >= count) pick = 0;
  const std::string script =
      std::string(LIMIT_NOTIFICATION_SCRIPT_MARKER) + "\n" + "display notification " +
      base::text::applescript_string_literal(LIMIT_NOTIFICATION_MESSAGES[pick]) +
      " with title \"Corvane\" sound name \"Basso\"";
  try {
    run_tool({"osascript", "-e", script}, LIMIT_NOTIFICATION_TIMEOUT_SECONDS);
  } catch (const std::exception&) {
    // A notification that cannot be shown changes nothing else.
  }
}

}  // namespace corvane
