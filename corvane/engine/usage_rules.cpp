#include "corvane/engine/usage_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "corvane/engine/pattern_set.h"
#include "corvane/probes/url_watcher.h"
#include "corvane/store/local_db.h"

namespace corvane {
namespace {

using base::json::Value;

const base::log::Logger& usage_rules_logger() {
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
        usage_rules_logger().warning("Rule " + quoted_name(rule.name) +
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
        usage_rules_logger().warning("Rule " + quoted_name(rule.name) +
                                     ": redirect_url holds a control character; using " +
                                     std::string(constants::DEFAULT_REDIRECT_URL));
      }
    } else if (it->is_string() && is_http_url(it->get_ref<const std::string&>())) {
      rule.redirect_url = it->get<std::string>();
    } else if (given && warn) {
      // The page itself is not logged: it came from outside and may be anything.
      usage_rules_logger().warning("Rule " + quoted_name(rule.name) +
                                   ": redirect_url is not an http(s) URL; using " +
                                   std::string(constants::DEFAULT_REDIRECT_URL));
    }
  }
  if (auto it = element.find("is_enabled"); it != element.end())
    rule.is_enabled = base::json::is_truthy(*it);
  if (!rule.has_window() && warn) {
    usage_rules_logger().warning("Rule " + quoted_name(rule.name) +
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

// The rules' lower-cased patterns in one automaton: owner k is rule k of the list.
std::shared_ptr<const PatternSet> pattern_set_of(const std::vector<UsageRule>& rules) {
  std::vector<std::vector<std::string>> patterns;
  patterns.reserve(rules.size());
  for (const UsageRule& rule : rules) patterns.push_back(lowered(rule.patterns));
  return std::make_shared<const PatternSet>(patterns);
}

// The texts of the sessions being counted, each distinct one once, with the rules it matches:
// a text is lower-cased and matched once however many rows and pages hold it.
class TextTable {
 public:
  explicit TextTable(const PatternSet& patterns) : patterns_(patterns) {
    ids_.emplace(std::string(), 0);
    begin_.assign(2, 0);  // text 0, the empty one, matches nothing
  }
  std::uint32_t id(const std::string& text) {
    auto [it, added] = ids_.try_emplace(text, static_cast<std::uint32_t>(begin_.size() - 1));
    if (added) {
      patterns_.owners_in(base::text::lower(text), owners_);
      begin_.push_back(static_cast<std::uint32_t>(owners_.size()));
    }
    return it->second;
  }
  // The rules (their places in the list) whose patterns occur in text `id`, ascending.
  std::span<const std::uint32_t> rules_of(std::uint32_t id) const {
    return {owners_.data() + begin_[id], owners_.data() + begin_[id + 1]};
  }

 private:
  const PatternSet& patterns_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<std::uint32_t> begin_;  // text k's rules: owners_[begin_[k] .. begin_[k + 1])
  std::vector<std::uint32_t> owners_;
};

// One page of a session: when it came to the front (wall clock) and its time in front.
struct CountedPage {
  std::uint32_t url = 0;
  std::uint32_t title = 0;
  base::UnixMicros begin = 0;
  double seconds = 0.0;
};

// A focus session as the rules count it, from its start on the wall clock. A bundle-id
// pattern, or the application name matched as a title, counts the whole session; a url or
// title pattern counts the time of its pages. Either counts only what lies inside the rule's
// window.
struct CountedSession {
  base::UnixMicros begin = 0;
  double seconds = 0.0;
  std::uint32_t bundle_id = 0;
  std::uint32_t app_name = 0;
  std::size_t first_page = 0;
  std::size_t page_count = 0;
};

// Splits `total` seconds over pages whose times in front are `spans`, in order, none beyond
// what is left; the last page takes the rest: a session's own length (on the boot clock, less
// idle and sleep) is what counts, and the time it lost was at its end.
std::vector<double> share_out(const std::vector<double>& spans, double total) {
  std::vector<double> shares(spans.size() + 1, 0.0);
  double left = std::max(0.0, total);
  for (std::size_t k = 0; k < spans.size(); ++k) {
    const double take = std::clamp(spans[k], 0.0, left);
    shares[k] = take;
    left -= take;
  }
  shares[spans.size()] = left;
  return shares;
}

// The pages of a recorded session: each from its offset after the start (on the session's own
// time line), for its share of the session's length.
void add_recorded_pages(const RecordedSession& session, TextTable& texts,
                        std::vector<CountedPage>& pages) {
  if (session.pages.empty()) {
    pages.push_back({0, 0, session.started_at, session.duration_seconds});
    return;
  }
  std::vector<double> spans;
  for (std::size_t k = 0; k + 1 < session.pages.size(); ++k) {
    spans.push_back(session.pages[k].seconds.value_or(0.0));
  }
  const std::vector<double> shares = share_out(spans, session.duration_seconds);
  for (std::size_t k = 0; k < session.pages.size(); ++k) {
    const RecordedPage& page = session.pages[k];
    pages.push_back({texts.id(page.url), texts.id(page.title),
                     session.started_at + base::from_seconds(std::max(0.0, page.offset_seconds)),
                     shares[k]});
  }
}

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
    usage_rules_logger().error("Cached rules are not a list; no rules loaded");
    return rules;
  }
  for (const auto& element : rules_json) {
    if (!element.is_object()) {
      if (warn) usage_rules_logger().warning("Skipping a cached rule that is not an object");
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
    : deps_(std::move(deps)),
      rules_(std::make_shared<const std::vector<UsageRule>>()),
      patterns_(std::make_shared<const PatternSet>()) {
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

UsageRules::RuleSnapshot UsageRules::snapshot() const {
  const std::lock_guard lock(mu_);
  return RuleSnapshot{rules_, patterns_};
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
  // The same list as the one in force (every minute's reload, mostly) keeps it and its
  // automaton: the window's kept sums are keyed on the automaton, and a build of thousands of
  // patterns is not for the loop's thread every minute. The field warnings, too, come once per
  // distinct list.
  std::optional<std::size_t> kept;
  {
    const std::lock_guard lock(mu_);
    if (last_rules_json_ && rules_json == *last_rules_json_) kept = rules_->size();
  }
  if (kept) {
    usage_rules_logger().info("Loaded " + std::to_string(*kept) + " rules");
    return;
  }
  auto fresh = std::make_shared<const std::vector<UsageRule>>(rules_from_json(rules_json, true));
  const std::size_t count = fresh->size();
  // Built here, not at each check: the list changes only with a reload.
  std::shared_ptr<const PatternSet> patterns = pattern_set_of(*fresh);
  {
    const std::lock_guard lock(mu_);
    rules_ = std::move(fresh);
    patterns_ = std::move(patterns);
    last_rules_json_ = std::move(rules_json);
    std::erase_if(warned_rules_, [&](const auto& entry) {
      return std::none_of(rules_->begin(), rules_->end(),
                          [&](const UsageRule& r) { return r.name == entry.first; });
    });
  }
  usage_rules_logger().info("Loaded " + std::to_string(count) + " rules");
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
  const RuleSnapshot snap = snapshot();
  const auto k = matching_rule_index(snap, bundle_id, url, title);
  if (!k) return std::nullopt;
  return (*snap.rules)[*k];
}

std::optional<std::size_t> UsageRules::matching_rule_index(const RuleSnapshot& snap,
                                                           const std::string& bundle_id,
                                                           const std::string& url,
                                                           const std::string& title) {
  std::vector<std::uint32_t> matched;
  for (const std::string* text : {&url, &title, &bundle_id}) {
    snap.patterns->owners_in(base::text::lower(*text), matched);
  }
  std::sort(matched.begin(), matched.end());
  for (const std::uint32_t k : matched) {
    const UsageRule& rule = (*snap.rules)[k];
    if (rule.is_enabled && rule.has_window()) return k;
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
      usage_rules_logger().error(
          std::string("Error reading the usage window's reference from DB: ") + e.what());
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
  const RuleSnapshot current = snapshot();
  if (&rules == current.rules.get()) return usage_in_windows(current);
  // Rules from elsewhere get an automaton of their own.
  return usage_in_windows(
      RuleSnapshot{std::shared_ptr<const std::vector<UsageRule>>(std::shared_ptr<void>(), &rules),
                   pattern_set_of(rules)});
}

std::vector<double> UsageRules::usage_in_windows(const RuleSnapshot& snap) {
  const std::vector<UsageRule>& rules = *snap.rules;
  std::vector<double> totals(rules.size(), 0.0);
  // One reading of the clock and of the reference for every rule, so all end at the same now.
  const base::UnixMicros current = now();
  const base::UnixMicros reference = window_reference_time().value_or(current);
  std::vector<std::optional<base::UnixMicros>> starts(rules.size());
  std::optional<base::UnixMicros> earliest;
  for (std::size_t k = 0; k < rules.size(); ++k) {
    if (!rules[k].has_window()) continue;
    starts[k] = window_start(reference, current, rules[k].window_hours);
    if (!earliest || *starts[k] < *earliest) earliest = starts[k];
  }
  if (!earliest) return totals;

  TextTable texts(*snap.patterns);
  std::vector<CountedSession> sessions;
  std::vector<CountedPage> pages;
  // Whether a counted span reached past now: then the sums depend on the present and are not
  // kept.
  bool reaches_past_now = false;
  // The seconds of [begin, begin + seconds] inside rule k's window, [its start, now].
  const auto inside = [&](std::size_t k, base::UnixMicros begin, double seconds) {
    const base::UnixMicros end = begin + base::from_seconds(std::max(0.0, seconds));
    if (end > current) reaches_past_now = true;
    const base::UnixMicros from = std::max(begin, *starts[k]);
    const base::UnixMicros to = std::min(end, current);
    return to > from ? base::to_seconds(to - from) : 0.0;
  };
  // Each rule counts a session once as a whole, or each page of it once.
  std::vector<std::size_t> whole_in(rules.size(), SIZE_MAX);
  std::vector<std::size_t> page_in(rules.size(), SIZE_MAX);
  const auto count_sessions = [&](std::size_t from) {
    for (std::size_t n = from; n < sessions.size(); ++n) {
      const CountedSession& s = sessions[n];
      for (const std::uint32_t text : {s.bundle_id, s.app_name}) {
        for (const std::uint32_t k : texts.rules_of(text)) {
          if (whole_in[k] == n || !starts[k]) continue;
          whole_in[k] = n;
          totals[k] += inside(k, s.begin, s.seconds);
        }
      }
      for (std::size_t p = s.first_page; p < s.first_page + s.page_count; ++p) {
        const CountedPage& page = pages[p];
        for (const std::uint32_t text : {page.url, page.title}) {
          for (const std::uint32_t k : texts.rules_of(text)) {
            if (whole_in[k] == n || page_in[k] == p || !starts[k]) continue;
            page_in[k] = p;
            totals[k] += inside(k, page.begin, page.seconds);
          }
        }
      }
    }
  };

  if (auto store = deps_.host.rules_store()) {
    try {
      // The window's sessions change with a session ended or deleted, or with one dated ahead
      // that the present reaches: until then the last read's sums stand, and a check every 30
      // seconds costs a count over the index instead of a read of the sessions.
      const UsageRowsMark mark = store->usage_rows_mark(*earliest, current);
      if (stored_use_ && stored_use_->store.lock() == store &&
          stored_use_->patterns == snap.patterns && stored_use_->starts == starts &&
          stored_use_->mark == mark) {
        totals = stored_use_->totals;
      } else {
        stored_use_.reset();
        try {
          store->ended_sessions_between(*earliest, current, [&](const RecordedSession& session) {
            const std::size_t first = pages.size();
            add_recorded_pages(session, texts, pages);
            sessions.push_back(CountedSession{.begin = session.started_at,
                                              .seconds = session.duration_seconds,
                                              .bundle_id = texts.id(session.bundle_id),
                                              .app_name = texts.id(session.app_name),
                                              .first_page = first,
                                              .page_count = pages.size() - first});
          });
        } catch (const std::exception&) {
          count_sessions(0);  // the sessions read before the failure still count
          throw;
        }
        count_sessions(0);
        // A session ended between the mark and the read makes the next check read again.
        if (!reaches_past_now) stored_use_ = StoredUse{store, snap.patterns, starts, mark, totals};
      }
    } catch (const std::exception& e) {
      usage_rules_logger().error(std::string("Error reading usage from DB: ") + e.what());
    }
  }

  if (const UsageSession* session = deps_.host.open_session()) {
    // Measured on the boot clock: a wall clock set back must not cancel the use so far. Its
    // pages lie one after the other from its start.
    const double seconds = std::max(0.0, deps_.clock.boot_seconds() - session->start_boot_seconds);
    std::vector<double> spans;
    for (const UsageSession::Page& page : session->earlier_pages) spans.push_back(page.seconds);
    const std::vector<double> shares = share_out(spans, seconds);
    const std::size_t first = pages.size();
    double offset = 0.0;
    for (std::size_t k = 0; k < session->earlier_pages.size(); ++k) {
      const UsageSession::Page& page = session->earlier_pages[k];
      pages.push_back({texts.id(page.url), texts.id(page.title),
                       session->start_time + base::from_seconds(offset), shares[k]});
      offset += shares[k];
    }
    pages.push_back({texts.id(session->url), texts.id(session->title),
                     session->start_time + base::from_seconds(offset), shares.back()});
    // The open session matches by its bundle id, not by its application's name.
    sessions.push_back(CountedSession{.begin = session->start_time,
                                      .seconds = seconds,
                                      .bundle_id = texts.id(session->bundle_id),
                                      .app_name = 0,
                                      .first_page = first,
                                      .page_count = pages.size() - first});
    count_sessions(sessions.size() - 1);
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
  usage_rules_logger().info(
      "Limit warning: " + rule.name + " at " + one_decimal_text(used_minutes) + "/" +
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
  next_check_due_.reset();
  const RuleSnapshot snap = snapshot();
  const auto index = matching_rule_index(snap, session.bundle_id, session.url, session.title);
  if (!index) {
    clear_rule_timer();
    return;
  }
  const UsageRule* rule = &(*snap.rules)[*index];
  // One reading of the usage serves the test and the row.
  const double usage = usage_in_windows(snap)[*index];
  if (usage < rule->limit_seconds()) {
    plan_next_check(rule, usage);
    return;
  }
  usage_rules_logger().warning(rule->name + " limit exceeded!");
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

void UsageRules::clear_rule_timer() {
  next_check_due_.reset();
  update_rule_timer(nullptr);
}

void UsageRules::plan_next_check(const UsageRule* rule, double usage_seconds) {
  next_check_due_.reset();
  if (rule == nullptr) return;
  const double limit = rule->limit_seconds();
  if (!std::isfinite(limit) || !(usage_seconds < limit)) return;
  const double warning_point = limit * constants::LIMIT_WARNING_THRESHOLD;
  bool warned = false;
  {
    const std::lock_guard lock(mu_);
    warned = warned_rules_.contains(rule->name);
  }
  // A warning not given yet comes first, at the next pass when the use is past its point
  // already (a session that starts, or a page that opens, there).
  const double point = warned ? limit : warning_point;
  next_check_due_ = deps_.clock.boot_seconds() + std::max(0.0, point - usage_seconds);
}

void UsageRules::check_current_session_limits(UsageSession* session) {
  next_check_due_.reset();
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
  const RuleSnapshot snap = snapshot();
  const auto index = matching_rule_index(snap, bundle_id, session->url, session->title);
  if (!index) {
    clear_rule_timer();
    return;
  }
  const UsageRule* rule = &(*snap.rules)[*index];
  const double usage = usage_in_windows(snap)[*index];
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
  update_rule_timer(rule, usage);
  check_limit_warning(*rule, usage);
  plan_next_check(rule, usage);
}

void UsageRules::check_page_change(const UsageSession& session, const std::string& url,
                                   const std::string& title) {
  next_check_due_.reset();
  const RuleSnapshot snap = snapshot();
  const auto index = matching_rule_index(snap, session.bundle_id, url, title);
  if (!index) return;
  const UsageRule* rule = &(*snap.rules)[*index];
  const double usage = usage_in_windows(snap)[*index];
  if (usage < rule->limit_seconds()) {
    plan_next_check(rule, usage);
    return;
  }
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
    usage_rules_logger().warning(
        "Redirect page refused (not an http(s) URL, or it holds a control character); using " +
        url);
  }
  usage_rules_logger().info("LIMIT EXCEEDED! Redirecting to: " + url);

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
    if (!failure.empty()) usage_rules_logger().error("Failed to open " + url + ": " + failure);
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
