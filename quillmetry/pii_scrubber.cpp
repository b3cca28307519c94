#include "quillmetry/pii_scrubber.h"

#include <arpa/inet.h>

#include <optional>
#include <stdexcept>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "quillmetry/config.h"

namespace quillmetry {
namespace {

using Json = base::json::Value;

constexpr const char* kSensitiveFragments[] = {
    "password",    "passwd",     "pwd",          "secret",          "token",
    "api_key",     "apikey",     "auth",         "authorization",   "credential",
    "private_key", "privatekey", "access_token", "refresh_token",   "bearer",
    "session",     "cookie",     "ssn",          "social_security", "tax_id",
    "license",     "passport",   "credit_card",  "card_number",     "cvv",
    "cvc",         "pin",        "bank_account", "routing_number",  "iban",
    "swift"};

struct BuiltIn {
  const char* name;
  const char* pattern;
  const char* switch_key;  // nullptr: always active
  bool switch_default;
};

// In order. "-" at the end of a class and "|" inside one are plain characters.
constexpr BuiltIn kBuiltIns[] = {
    {"ssn", R"(\b\d{3}-?\d{2}-?\d{4}\b)", nullptr, true},
    {"credit_card", R"(\b(?:\d{4}[-\s]?){3}\d{4}\b)", nullptr, true},
    {"email", R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Z|a-z]{2,}\b)", "scrub_emails", true},
    {"phone_us", R"(\b(?:\+1[-.\s]?)?\(?\d{3}\)?[-.\s]?\d{3}[-.\s]?\d{4}\b)", nullptr, true},
    // Kept as configured: "\b" before "+" needs a word character in front of the sign.
    {"phone_intl", R"(\b\+[1-9]\d{1,14}\b)", nullptr, true},
    {"ipv4", R"(\b(?:[0-9]{1,3}\.){3}[0-9]{1,3}\b)", "scrub_ips", false},
    {"ipv6", R"((?:[0-9a-fA-F]{1,4}:){7}[0-9a-fA-F]{1,4})", "scrub_ips", false},
    {"jwt", R"(eyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)", nullptr, true},
    {"aws_key", R"(AKIA[0-9A-Z]{16})", nullptr, true},
    {"aws_secret", R"([A-Za-z0-9/+=]{40})", nullptr, true},
    {"github_token", R"(ghp_[A-Za-z0-9]{36})", nullptr, true},
    {"stripe_key", R"((?:sk|pk)_(?:test|live)_[A-Za-z0-9]{24,})", nullptr, true},
    {"uuid", R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)",
     "scrub_uuids", false},
};

bool flag(const Json& section, const char* key, bool fallback) {
  if (!section.is_object()) return fallback;
  const auto it = section.find(key);
  if (it == section.end() || it->is_null()) return fallback;
  return truthy(*it);
}

std::vector<std::string> texts_of(const Json& section, const char* key, bool lower) {
  std::vector<std::string> out;
  if (!section.is_object()) return out;
  const auto it = section.find(key);
  if (it == section.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (!item.is_string()) continue;
    out.push_back(lower ? base::text::lower(item.get<std::string>()) : item.get<std::string>());
  }
  return out;
}

std::string masked_email(std::string_view address) {
  const auto at = address.find('@');
  if (at == std::string_view::npos) return std::string(address);
  const std::string_view local = address.substr(0, at);
  const std::size_t chars = base::utf8::length(local);
  std::string out;
  if (chars <= 2) {
    out.assign(chars, '*');
  } else {
    out = base::utf8::cut(local, 2);
    out.append(chars - 2, '*');
  }
  out.append(address.substr(at));
  return out;
}

std::string masked_card(std::string_view number) {
  static const base::Regex digit(R"(\d)");
  std::vector<std::string_view> digits;
  for (const auto& m : digit.findall(number).matches) digits.push_back(m.text());
  std::string out = "****-****-****-";
  const std::size_t from = digits.size() > 4 ? digits.size() - 4 : 0;
  for (std::size_t i = from; i < digits.size(); ++i) out.append(digits[i]);
  return out;
}

bool valid_ip(std::string_view text) {
  const std::string s(text);
  unsigned char buffer[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, s.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, s.c_str(), buffer) == 1;
}

}  // namespace

PIIScrubber::PIIScrubber(const Json& privacy) {
  enabled_ = flag(privacy, "enabled", true);
  if (privacy.is_object()) {
    const auto it = privacy.find("replacement");
    if (it != privacy.end() && it->is_string()) replacement_ = it->get<std::string>();
  }
  for (const char* fragment : kSensitiveFragments) sensitive_fragments_.emplace_back(fragment);
  // Keys are compared lower-cased, so the configured fragments are too: "API_Secret" as a
  // custom key must still match.
  for (auto& fragment : texts_of(privacy, "custom_keys", true)) {
    if (!fragment.empty()) sensitive_fragments_.push_back(std::move(fragment));
  }
  excluded_keys_ = texts_of(privacy, "excluded_keys", false);

  for (const BuiltIn& b : kBuiltIns) {
    if (b.switch_key != nullptr && !flag(privacy, b.switch_key, b.switch_default)) continue;
    Mask mask = Mask::replace;
    const std::string name = b.name;
    if (name == "email") mask = Mask::email;
    if (name == "credit_card") mask = Mask::credit_card;
    if (name == "ipv4" || name == "ipv6") mask = Mask::ip;
    patterns_.push_back(Pattern{name, base::Regex(b.pattern), mask});
  }
  if (privacy.is_object()) {
    const auto custom = privacy.find("custom_patterns");
    if (custom != privacy.end() && custom->is_object()) {
      for (const auto& [name, pattern] : custom->items()) {
        if (!pattern.is_string()) {
          throw std::invalid_argument("Invalid custom pattern '" + name + "': not a text");
        }
        std::optional<base::Regex> regex;
        try {
          regex.emplace(pattern.get<std::string>());
        } catch (const base::RegexError& e) {
          throw std::invalid_argument("Invalid custom pattern '" + name + "': " + e.what());
        }
        Mask mask = Mask::replace;
        if (name == "email") mask = Mask::email;
        if (name == "credit_card") mask = Mask::credit_card;
        if (name == "ipv4" || name == "ipv6") mask = Mask::ip;
        bool replaced = false;
        for (auto& p : patterns_) {
          if (p.name == name) {
            p.regex = *regex;
            replaced = true;
          }
        }
        if (!replaced) patterns_.push_back(Pattern{name, *regex, mask});
      }
    }
  }
}

std::vector<std::pair<std::string, std::string>> PIIScrubber::builtin_patterns() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const BuiltIn& b : kBuiltIns) out.emplace_back(b.name, b.pattern);
  return out;
}

std::vector<std::string> PIIScrubber::pattern_names() const {
  std::vector<std::string> out;
  for (const auto& p : patterns_) out.push_back(p.name);
  return out;
}

void PIIScrubber::scrub_event(Value& event) {
  if (!enabled_) return;
  scrub(event);
}

bool PIIScrubber::is_sensitive(const std::string& key) const {
  const std::string lowered = base::text::lower(key);
  for (const auto& fragment : sensitive_fragments_) {
    if (lowered.find(fragment) != std::string::npos) return true;
  }
  return false;
}

bool PIIScrubber::is_excluded(const std::string& key) const {
  for (const auto& excluded : excluded_keys_) {
    if (key == excluded) return true;
  }
  return false;
}

Value PIIScrubber::redacted(const Value& value) const {
  const auto& s = value.storage();
  if (value.is_null() || std::holds_alternative<bool>(s)) return value;
  if (const auto* text = std::get_if<std::string>(&s)) {
    if (text->empty()) return value;
    return Value("[REDACTED_len=" + std::to_string(base::utf8::length(*text)) + "]");
  }
  if (std::holds_alternative<std::int64_t>(s) || std::holds_alternative<BigInt>(s)) {
    return Value("[REDACTED_INT]");
  }
  if (std::holds_alternative<double>(s)) return Value("[REDACTED_FLOAT]");
  if (std::holds_alternative<List>(s) || std::holds_alternative<Set>(s)) {
    return Value("[REDACTED_LIST]");
  }
  if (std::holds_alternative<Map>(s)) return Value("[REDACTED_DICT]");
  return Value(replacement_);
}

void PIIScrubber::scrub(Value& value) {
  auto& s = value.storage();
  if (auto* map = std::get_if<Map>(&s)) {
    for (auto& [key, item] : map->entries) {
      const auto* name = std::get_if<std::string>(&key.storage());
      if (name != nullptr && is_excluded(*name)) continue;
      if (name != nullptr && is_sensitive(*name)) {
        item = redacted(item);
        keys_scrubbed_.fetch_add(1);
        continue;
      }
      scrub(item);
    }
    return;
  }
  if (auto* list = std::get_if<List>(&s)) {
    for (auto& item : list->items) scrub(item);
    return;
  }
  if (auto* set = std::get_if<Set>(&s)) {
    for (auto& item : set->items) scrub(item);
    return;
  }
  if (auto* text = std::get_if<std::string>(&s)) scrub_text(*text);
}

void PIIScrubber::scrub_text(std::string& text) {
  // Bounded copies hold well-formed UTF-8; anything else is repaired so it can be searched.
  std::string current = base::utf8::is_valid(text) ? text : base::utf8::repair(text);
  bool changed = current != text;
  for (const Pattern& p : patterns_) {
    base::RegexMatches found = p.regex.findall(current);
    if (found.status == base::RegexStatus::no_match) continue;
    if (found.status != base::RegexStatus::matched) {
      // Too costly to search (or not searchable at all): none of it leaves.
      current = replacement_;
      changed = true;
      break;
    }
    count_matches(p.name, found.matches.size());
    std::string out;
    std::size_t copied = 0;
    for (const auto& m : found.matches) {
      const base::RegexSpan span = m.span();
      out.append(current, copied, span.begin - copied);
      switch (p.mask) {
        case Mask::email:
          out += masked_email(m.text());
          break;
        case Mask::credit_card:
          out += masked_card(m.text());
          break;
        case Mask::ip:
          out += valid_ip(m.text()) ? replacement_ : std::string(m.text());
          break;
        case Mask::replace:
          out += replacement_;
          break;
      }
      copied = span.end;
    }
    out.append(current, copied, std::string::npos);
    if (out != current) {
      current = std::move(out);
      changed = true;
    }
  }
  if (changed && current != text) {
    values_scrubbed_.fetch_add(1);
    text = std::move(current);
  }
}

void PIIScrubber::count_matches(const std::string& name, std::size_t n) {
  std::lock_guard<std::mutex> lock(stats_mu_);
  for (auto& [k, count] : patterns_matched_) {
    if (k == name) {
      count += n;
      return;
    }
  }
  patterns_matched_.emplace_back(name, n);
}

Json PIIScrubber::get_stats() const {
  Json matched = Json::object();
  {
    std::lock_guard<std::mutex> lock(stats_mu_);
    for (const auto& [name, count] : patterns_matched_) matched[name] = count;
  }
  return Json{{"values_scrubbed", values_scrubbed_.load()},
              {"keys_scrubbed", keys_scrubbed_.load()},
              {"patterns_matched", std::move(matched)}};
}

void PIIScrubber::reset_stats() {
  values_scrubbed_.store(0);
  keys_scrubbed_.store(0);
  std::lock_guard<std::mutex> lock(stats_mu_);
  patterns_matched_.clear();
}

}  // namespace quillmetry
