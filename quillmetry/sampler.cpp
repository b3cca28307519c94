#include "quillmetry/sampler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>

#include "base/text.h"

namespace quillmetry {
namespace {

using Json = base::json::Value;

// Rates are kept as whole parts of this denominator, so the rate rule counts in integers and a
// decimal rate such as 0.1 takes exactly every 10th event.
constexpr std::uint64_t kRateDenominator = 1'000'000'000;

// The constructor walks this list to give every environment its default rate before the
// configuration is applied.
constexpr std::array<EnvironmentType, 4> kEnvironments = {
    EnvironmentType::DEVELOPMENT, EnvironmentType::STAGING, EnvironmentType::PRODUCTION,
    EnvironmentType::HIGH_SCALE};

constexpr std::array<EventPriority, 3> kPriorities = {EventPriority::ALWAYS, EventPriority::SAMPLE,
                                                      EventPriority::NEVER};

// The enumerator's underlying value is the array index: four rates and rate_parts per environment,
// and three capture-rule lists per priority.
std::size_t index_of(EnvironmentType type) { return static_cast<std::size_t>(type); }
std::size_t index_of(EventPriority priority) { return static_cast<std::size_t>(priority); }

// Example: 0.1 gives 100,000,000 parts. A positive rate too small to round to one part, such as
// 1e-12, is clamped up to 1, so it never turns into never-sample. Zero, negative rates and NaN
// give 0.
std::uint64_t rate_parts(double rate) {
  if (!(rate > 0.0)) return 0;  // also NaN
  if (rate >= 1.0) return kRateDenominator;
  const auto parts = static_cast<std::uint64_t>(std::llround(rate * kRateDenominator));
  return std::clamp<std::uint64_t>(parts, 1, kRateDenominator);
}

// Allocated once and never freed, so the reference stays valid even during static destruction; the
// three lists follow kPriorities: always, sample, never.
const std::array<std::vector<std::string>, 3>& default_capture_rules() {
  static const auto* rules = new std::array<std::vector<std::string>, 3>{{
      {"exceptions", "slow_functions", "custom_events", "errors", "security_events",
       "business_critical"},
      {"normal_function_calls", "api_calls", "database_queries", "user_interactions"},
      {"framework_internals", "library_calls", "system_calls", "logging_calls", "test_framework"},
  }};
  return *rules;
}

void add_unique(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

// Lower-cases configured patterns the way the context text is lower-cased, so a configured
// "Payment" still matches; empty patterns are refused (they would match every event).
void add_patterns(std::vector<std::string>& list, const Json& configured) {
  // Non-array values and non-string items are skipped without error. Patterns are only ever added
  // to the existing list, so neither the configuration nor an update can remove a default pattern.
  if (!configured.is_array()) return;
  for (const auto& item : configured) {
    if (!item.is_string()) continue;
    std::string pattern = base::text::lower(item.get<std::string>());
    if (!pattern.empty()) add_unique(list, std::move(pattern));
  }
}

unsigned char ascii_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// A multi-pattern substring matcher (an Aho-Corasick automaton with its full transition table)
// over ASCII-lower-cased bytes: one table step per byte of the text, however many patterns.
class PatternMatcher final {
 public:
  // Both bits live in the low two bits of every transition entry, and one state can carry both.
  static constexpr std::uint8_t kNever = 1;
  static constexpr std::uint8_t kAlways = 2;

  // Classes must be known before any trie row is made, because each row is class_count_ wide.
  // Uppercase letters then take their lowercase letter's class, so scanned text needs no lowering.
  // Row 0 is the root.
  PatternMatcher(const std::vector<std::string>& never, const std::vector<std::string>& always) {
    for (const auto& p : never) assign_classes(p);
    for (const auto& p : always) assign_classes(p);
    for (int c = 'A'; c <= 'Z'; ++c)
      classes_[c] = classes_[ascii_lower(static_cast<unsigned char>(c))];
    goto_.emplace_back(class_count_, -1);
    out_.push_back(0);
    for (const auto& p : never) insert(p, kNever);
    for (const auto& p : always) insert(p, kAlways);
    build_transitions();
  }

  // Runs the text through the automaton from `state` (a row offset; 0 at the start), adding the
  // flags of every pattern that ends in it; stops early once a never-pattern was seen. Each
  // table entry holds the next row's offset shifted left by two and that state's flags.
  std::uint8_t scan(std::uint32_t& state, std::string_view text, std::uint8_t flags) const {
    const std::uint32_t* delta = delta_.data();
    std::uint32_t s = state;
    for (const char ch : text) {
      // Bytes that occur in no pattern, such as the space between file and function, use column 0.
      // Adding the class to the row offset picks the entry directly.
      const std::uint32_t entry = delta[s + classes_[static_cast<unsigned char>(ch)]];
      s = entry >> 2;
      flags |= static_cast<std::uint8_t>(entry & 3u);
      // Once a never-pattern has matched the verdict cannot change, so the rest of the text is
      // skipped.
      if (flags & kNever) break;
    }
    state = s;
    return flags;
  }

 private:
  // Only bytes that occur in some pattern get a class. For the patterns "auth" and "abort" alone,
  // a, u, t, h, b, o, r get classes 1 to 7 and class_count_ ends at 8.
  void assign_classes(const std::string& pattern) {
    for (const char ch : pattern) {
      const auto c = ascii_lower(static_cast<unsigned char>(ch));
      if (classes_[c] == 0) classes_[c] = static_cast<std::uint16_t>(class_count_++);
    }
  }

  // Patterns with a shared prefix share states; a pattern listed as both never and always gets
  // both flags on its end state.
  void insert(const std::string& pattern, std::uint8_t flag) {
    std::size_t state = 0;
    for (const char ch : pattern) {
      const auto cls = classes_[ascii_lower(static_cast<unsigned char>(ch))];
      if (goto_[state][cls] < 0) {
        goto_[state][cls] = static_cast<std::int32_t>(goto_.size());
        goto_.emplace_back(class_count_, -1);
        out_.push_back(0);
      }
      state = static_cast<std::size_t>(goto_[state][cls]);
    }
    out_[state] |= flag;
  }

  // States are visited breadth first, so a state's failure target, which is always shallower,
  // already has its complete row when it is read.
  void build_transitions() {
    const std::size_t states = goto_.size();
    delta_.assign(states * class_count_, 0);
    std::vector<std::uint32_t> fail(states, 0);
    std::deque<std::uint32_t> pending;
    for (std::size_t cls = 0; cls < class_count_; ++cls) {
      const std::int32_t next = goto_[0][cls];
      // Root edges that lead nowhere stay 0, so an unknown character sends the automaton back to
      // the root.
      if (next > 0) {
        delta_[cls] = static_cast<std::uint32_t>(next);
        pending.push_back(static_cast<std::uint32_t>(next));
      }
    }
    while (!pending.empty()) {
      const std::uint32_t s = pending.front();
      pending.pop_front();
      // A state also reports every pattern that is a suffix of its path. Reading "unauth" from
      // "unauthorized" fails over to the end of "auth", so kAlways is already set there.
      out_[s] |= out_[fail[s]];
      for (std::size_t cls = 0; cls < class_count_; ++cls) {
        const std::int32_t next = goto_[s][cls];
        if (next > 0) {
          fail[static_cast<std::size_t>(next)] = delta_[fail[s] * class_count_ + cls];
          delta_[s * class_count_ + cls] = static_cast<std::uint32_t>(next);
          pending.push_back(static_cast<std::uint32_t>(next));
        } else {
          // A missing edge copies the failure state's entry, so scanning never follows failure
          // links at run time.
          delta_[s * class_count_ + cls] = delta_[fail[s] * class_count_ + cls];
        }
      }
    }
    goto_.clear();
    // Rows become offsets with the target's flags in the two low bits.
    for (auto& entry : delta_) {
      // Example with class_count_ 8: a target state 5 whose flag is kAlways becomes (40 << 2) | 2
      // = 162, and scan recovers offset 40 and flag 2. The root's out_ is 0, so returning to it
      // adds no flags.
      entry = (entry * static_cast<std::uint32_t>(class_count_)) << 2 | out_[entry];
    }
  }

  std::array<std::uint16_t, 256> classes_{};  // 0: a byte no pattern contains
  std::size_t class_count_ = 1;
  std::vector<std::vector<std::int32_t>> goto_;  // the trie, only while building
  std::vector<std::uint32_t> delta_;
  std::vector<std::uint8_t> out_;  // per state, only while building
};

// The pattern verdict of a (file, function) pair is cached per settings snapshot in a small
// direct-mapped table of 64-bit slots: the pair's hash with its two low bits replaced by the
// verdict (1 none, 2 never, 3 always; 0 an empty slot). Traced programs report the same
// functions over and over, and a hash costs far less than a scan of the whole text.
constexpr std::size_t kVerdictSlots = 1024;

std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
  h ^= word;
  h *= 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

std::uint64_t hash_text(std::uint64_t h, std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  h = mix(h, n);
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    h = mix(h, word);
  }
  if (n > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    h = mix(h, word ^ (0xffull << 56));
  }
  return h;
}

std::uint64_t context_hash(std::string_view file, std::string_view func) {
  std::uint64_t h = hash_text(hash_text(0x2545F4914F6CDD1Dull, file), func);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

}  // namespace

std::string_view priority_value(EventPriority priority) {
  switch (priority) {
    case EventPriority::ALWAYS:
      return "always";
    case EventPriority::SAMPLE:
      return "sample";
    case EventPriority::NEVER:
      return "never";
  }
  return "sample";
}

std::string_view priority_name(EventPriority priority) {
  switch (priority) {
    case EventPriority::ALWAYS:
      return "ALWAYS";
    case EventPriority::SAMPLE:
      return "SAMPLE";
    case EventPriority::NEVER:
      return "NEVER";
  }
  return "SAMPLE";
}

std::string_view environment_value(EnvironmentType type) {
  switch (type) {
    case EnvironmentType::DEVELOPMENT:
      return "development";
    case EnvironmentType::STAGING:
      return "staging";
    case EnvironmentType::PRODUCTION:
      return "production";
    case EnvironmentType::HIGH_SCALE:
      return "high_scale";
  }
  return "development";
}

std::optional<EnvironmentType> lookup_environment(std::string_view name) {
  const std::string key = base::text::lower(name);
  if (key == "dev" || key == "development" || key == "local") return EnvironmentType::DEVELOPMENT;
  if (key == "stage" || key == "staging" || key == "test") return EnvironmentType::STAGING;
  if (key == "prod" || key == "production" || key == "live") return EnvironmentType::PRODUCTION;
  if (key == "scale" || key == "high_scale" || key == "enterprise")
    return EnvironmentType::HIGH_SCALE;
  return std::nullopt;
}

EnvironmentType parse_environment(std::string_view name) {
  return lookup_environment(name).value_or(EnvironmentType::DEVELOPMENT);
}

double default_sampling_rate(EnvironmentType type) {
  switch (type) {
    case EnvironmentType::DEVELOPMENT:
      return 1.0;
    case EnvironmentType::STAGING:
      return 0.5;
    case EnvironmentType::PRODUCTION:
      return 0.1;
    case EnvironmentType::HIGH_SCALE:
      return 0.01;
  }
  return 1.0;
}

const std::vector<std::string>& default_always_patterns() {
  static const auto* patterns = new std::vector<std::string>{
      "auth",      "slow",      "abort",      "error",        "order",       "failed",
      "payment",   "timeout",   "checkout",   "critical",     "security",    "cpu_spike",
      "exception", "forbidden", "bottleneck", "memory_spike", "unauthorized"};
  return *patterns;
}

const std::vector<std::string>& default_never_patterns() {
  // Fragments of the context text ("<file path> <function>", lower-cased) that mark code which
  // is not the application's: the generic ones, the system's header and library folders and
  // CMake's build trees, and the libraries a C++ host commonly links (web frameworks and the
  // async toolkits under them, a Redis client, a task scheduler, test frameworks, HTTP clients,
  // database access). Namespaces are written with "::" so that ordinary words do not match.
  static const auto* patterns = new std::vector<std::string>{
      "json",       "_test",     "test_",   "logging",  "threading", "/usr/include/", "/usr/lib/",
      "cmakefiles", "httplib::", "crow::",  "drogon::", "asio::",    "beast::",       "hiredis",
      "taskflow",   "testing::", "catch::", "curl_",    "cpr::",     "sqlite3",       "soci::"};
  return *patterns;
}

// One immutable set of sampling rules plus its own verdict cache; a new snapshot starts with an
// empty cache, so verdicts from older patterns are never reused.
struct StrategicSampler::Rules {
  EnvironmentType environment = EnvironmentType::DEVELOPMENT;
  std::array<double, 4> rates{};
  std::array<std::uint64_t, 4> rate_parts{};
  double slow_function_threshold_ms = 100.0;
  std::vector<std::string> always_patterns;
  std::vector<std::string> never_patterns;
  std::array<std::vector<std::string>, 3> capture_rules;
  std::optional<PatternMatcher> matcher;
  std::unique_ptr<std::atomic<std::uint64_t>[]> verdicts {
    new std::atomic<std::uint64_t>[ kVerdictSlots ]()
  };

  // PatternMatcher flags of "<file> <func>": at most one of kNever and kAlways.
  std::uint8_t pattern_flags(std::string_view file, std::string_view func) const {
    // Verdicts are stored as flags + 1 (1 none, 2 never, 3 always). An empty slot has zero low
    // bits and so never counts as a hit.
    const std::uint64_t hash = context_hash(file, func);
    std::uint64_t tag = hash & ~std::uint64_t{3};
    if (tag == 0) tag = 4;
    // Two pairs that land in one slot overwrite each other and are simply scanned again. Relaxed
    // order is enough because each slot is a single 64-bit word, so a reader sees a whole old or a
    // whole new entry.
    std::atomic<std::uint64_t>& slot = verdicts[hash % kVerdictSlots];
    const std::uint64_t cached = slot.load(std::memory_order_relaxed);
    if ((cached & ~std::uint64_t{3}) == tag && (cached & 3) != 0) {
      return static_cast<std::uint8_t>((cached & 3) - 1);
    }
    std::uint32_t state = 0;
    std::uint8_t flags = matcher->scan(state, file, 0);
    if (!(flags & PatternMatcher::kNever)) flags = matcher->scan(state, " ", flags);
    if (!(flags & PatternMatcher::kNever)) flags = matcher->scan(state, func, flags);
    // A never-match beats an always-match: "payment_test.cpp" contains both "payment" and "_test"
    // and is classed NEVER.
    if (flags & PatternMatcher::kNever) flags = PatternMatcher::kNever;
    slot.store(tag | (flags + 1u), std::memory_order_relaxed);
    return flags;
  }

  // Keeps the reported rate and its integer parts in step.
  void set_rate(EnvironmentType type, double rate) {
    rates[index_of(type)] = rate;
    rate_parts[index_of(type)] = quillmetry::rate_parts(rate);
  }

  // Applies the keys present in `config` (construction and update_config alike).
  void apply(const Json& config, bool with_capture_rules) {
    if (!config.is_object()) return;
    if (auto it = config.find("environment"); it != config.end() && it->is_string()) {
      environment = parse_environment(it->get<std::string>());
    }
    if (auto it = config.find("custom_sampling_rates"); it != config.end() && it->is_object()) {
      for (const auto& [name, rate] : it->items()) {
        const auto type = lookup_environment(name);
        if (type && rate.is_number()) set_rate(*type, rate.get<double>());
      }
    }
    if (auto it = config.find("slow_function_threshold_ms");
        it != config.end() && it->is_number()) {
      slow_function_threshold_ms = it->get<double>();
    }
    if (auto it = config.find("always_patterns"); it != config.end()) {
      add_patterns(always_patterns, *it);
    }
    if (auto it = config.find("never_patterns"); it != config.end()) {
      add_patterns(never_patterns, *it);
    }
    // update_config passes false, so capture rules are fixed at construction.
    if (!with_capture_rules) return;
    if (auto it = config.find("custom_capture_rules"); it != config.end() && it->is_object()) {
      for (const EventPriority priority : kPriorities) {
        auto kinds = it->find(std::string(priority_value(priority)));
        if (kinds == it->end() || !kinds->is_array()) continue;
        for (const auto& kind : *kinds) {
          if (kind.is_string())
            add_unique(capture_rules[index_of(priority)], kind.get<std::string>());
        }
      }
    }
  }

  // Rebuilt from the merged never and always lists each time a snapshot is made.
  void build_matcher() { matcher.emplace(never_patterns, always_patterns); }
};

// ENV sets the environment first, and a configured "environment" overrides it. With ENV unset or
// unknown the environment is development, whose default rate 1.0 keeps every SAMPLE event. The
// lock is taken because publish appends to snapshots_.
StrategicSampler::StrategicSampler(const Json& config)
    : config_(config.is_object() ? config : Json::object()) {
  auto rules = std::make_unique<Rules>();
  const char* env = std::getenv("ENV");
  rules->environment = parse_environment(env != nullptr ? env : "development");
  for (const EnvironmentType type : kEnvironments)
    rules->set_rate(type, default_sampling_rate(type));
  rules->always_patterns = default_always_patterns();
  rules->never_patterns = default_never_patterns();
  rules->capture_rules = default_capture_rules();
  rules->apply(config_, true);
  rules->build_matcher();
  std::lock_guard<std::mutex> lock(update_mu_);
  publish(std::move(rules));
}

StrategicSampler::~StrategicSampler() = default;

// The release store publishes a fully built Rules. Earlier snapshots stay owned by snapshots_, so
// a reference obtained before an update stays valid.
void StrategicSampler::publish(std::unique_ptr<Rules> next) {
  current_.store(next.get(), std::memory_order_release);
  snapshots_.push_back(std::move(next));
}

// Rules apply in order: exceptions and slow calls always win, then never-patterns, then
// always-patterns, then the event's flags. So a custom event from a function named "json_dump" is
// classed NEVER, while an exception there is ALWAYS.
EventPriority StrategicSampler::classify_event_priority(const SamplingEvent& event) const {
  const Rules& r = rules();
  if (event.event == "exception" || event.has_exception) return EventPriority::ALWAYS;
  // A missing duration counts as 0, and only a time strictly above the threshold counts as slow.
  if (event.execution_time_ms.value_or(0.0) > r.slow_function_threshold_ms) {
    return EventPriority::ALWAYS;
  }
  const std::uint8_t flags = r.pattern_flags(event.file, event.func);
  if (flags & PatternMatcher::kNever) return EventPriority::NEVER;
  if (flags & PatternMatcher::kAlways) return EventPriority::ALWAYS;
  if (event.is_custom_event || event.is_security_event || event.is_business_critical) {
    return EventPriority::ALWAYS;
  }
  return EventPriority::SAMPLE;
}

bool StrategicSampler::should_capture_event(const SamplingEvent& event) {
  switch (classify_event_priority(event)) {
    case EventPriority::NEVER:
      return false;
    case EventPriority::ALWAYS:
      return true;
    case EventPriority::SAMPLE:
      break;
  }
  // Only SAMPLE events at a partial rate advance the shared counter. A full rate or a zero rate is
  // decided without it.
  const std::uint64_t parts = rules().rate_parts[index_of(rules().environment)];
  if (parts >= kRateDenominator) return true;
  if (parts == 0) return false;
  // At rate 0.1 (10^8 parts), n = 10 gives 0 < parts and is kept, while n = 1 to 9 give products
  // of at least parts and are dropped, so every 10th event is kept. At 0.5 every even n is kept.
  const std::uint64_t n = sample_counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  // (n * rate) mod 1 < rate, in whole parts; n is reduced first so the product never overflows.
  return ((n % kRateDenominator) * parts) % kRateDenominator < parts;
}

// sampling_rate is the rate of the current environment only.
Json StrategicSampler::get_sampling_stats() const {
  const Rules& r = rules();
  Json capture_rules = Json::object();
  for (const EventPriority priority : kPriorities) {
    capture_rules[std::string(priority_value(priority))] = r.capture_rules[index_of(priority)];
  }
  Json stats = Json::object();
  stats["environment"] = std::string(environment_value(r.environment));
  stats["sampling_rate"] = r.rates[index_of(r.environment)];
  stats["sample_counter"] = sample_counter_.load(std::memory_order_relaxed);
  stats["slow_function_threshold_ms"] = r.slow_function_threshold_ms;
  stats["capture_rules"] = std::move(capture_rules);
  return stats;
}

// Only scalar settings and pattern lists are copied. The new snapshot gets a fresh matcher and an
// empty verdict cache, and the mutex keeps two concurrent updates from both starting from the same
// snapshot and losing one's changes.
void StrategicSampler::update_config(const Json& config) {
  if (!config.is_object()) return;
  std::lock_guard<std::mutex> lock(update_mu_);
  auto next = std::make_unique<Rules>();
  const Rules& now = rules();
  next->environment = now.environment;
  next->rates = now.rates;
  next->rate_parts = now.rate_parts;
  next->slow_function_threshold_ms = now.slow_function_threshold_ms;
  next->always_patterns = now.always_patterns;
  next->never_patterns = now.never_patterns;
  next->capture_rules = now.capture_rules;
  next->apply(config, false);
  next->build_matcher();
  publish(std::move(next));
}

// A null clock means the system clock.
RemoteConfigManager::RemoteConfigManager(std::shared_ptr<ConfigServiceClient> client,
                                         double poll_interval, const base::Clock* clock)
    : client_(std::move(client)),
      poll_interval_(poll_interval),
      clock_(clock != nullptr ? clock : &base::system_clock()) {}

// A thread that finds another thread polling returns at once instead of blocking. The first call
// always polls. last_poll_ is set before the request, so a failed request also waits a full
// interval before the next try. An answer whose version equals the last one yields nothing.
std::optional<Json> RemoteConfigManager::get_remote_config() {
  if (!client_) return std::nullopt;
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  const double now = clock_->steady_seconds();
  if (last_poll_ && now - *last_poll_ < poll_interval_) return std::nullopt;
  last_poll_ = now;
  try {
    const Json answer = client_->get(CONFIG_PATH);
    if (!answer.is_object() || !answer.contains("config")) return std::nullopt;
    const Json version = answer.value("version", Json(nullptr));
    if (version == last_version_) return std::nullopt;
    last_version_ = version;
    return answer["config"];
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Only a boolean false in enabled turns sampling off, and only a boolean true turns remote polling
// on. Without a sampler every event is captured.
TracingSampling::TracingSampling(const Json& strategic_sampling,
                                 std::shared_ptr<ConfigServiceClient> client,
                                 const base::Clock* clock) {
  const Json settings = strategic_sampling.is_object() ? strategic_sampling : Json::object();
  const Json enabled = settings.value("enabled", Json(true));
  if (enabled.is_boolean() && !enabled.get<bool>()) return;
  sampler_ = std::make_unique<StrategicSampler>(settings);
  const Json remote = settings.value("remote_config_enabled", Json(false));
  if (remote.is_boolean() && remote.get<bool>()) {
    const Json interval = settings.value("remote_config_poll_interval", Json(300));
    poller_ = std::make_unique<RemoteConfigManager>(
        std::move(client), interval.is_number() ? interval.get<double>() : 300.0, clock);
  }
}

// Polls before each decision; the manager limits real requests to one per interval.
bool TracingSampling::should_capture_event(const SamplingEvent& event) {
  if (!sampler_) return true;
  if (poller_) {
    if (const auto config = poller_->get_remote_config()) sampler_->update_config(*config);
  }
  return sampler_->should_capture_event(event);
}

void TracingSampling::update_remote_config(const Json& config) {
  if (sampler_) sampler_->update_config(config);
}

// Classifies a made-up event of kind "exception" for the given function and file; without a
// sampler the answer is "ALWAYS".
std::string_view TracingSampling::priority_name(std::string_view func,
                                                std::string_view file_path) const {
  if (!sampler_) return "ALWAYS";
  SamplingEvent event;
  event.event = "exception";
  event.func = func;
  event.file = file_path;
  return quillmetry::priority_name(sampler_->classify_event_priority(event));
}

// Null when sampling is disabled.
Json TracingSampling::get_stats() const {
  return sampler_ ? sampler_->get_sampling_stats() : Json(nullptr);
}

}  // namespace quillmetry
