/*
 * Collapses repeated reports into one aggregate per window. process_event lets custom events and
 * oversized reports through unchanged. Other events are encoded (within sample_limit_), decoded
 * back and hashed. The first occurrence is kept as an encoded sample in the oldest-first list
 * patterns_, with index_ mapping hash to list position, and is returned for queueing. A repeat
 * only raises the count, until the window since the first occurrence has passed and flush turns
 * the pattern into a deduplicated_pattern aggregate. flush_ready drains patterns by age and
 * flush_all drains all of them; one recursive mutex guards all pattern state and counters.
 */
#include "quillmetry/deduplicator.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "quillmetry/config.h"
#include "quillmetry/encoding.h"

namespace quillmetry {
namespace {

using Json = base::json::Value;

// Only the first 32 frames enter the signature, so stacks that differ only deeper share a pattern.
constexpr std::size_t kSignatureFrames = 32;

// A missing section, a missing key and a null value all keep the fallback.
long long setting(const Json& section, const char* key, long long fallback) {
  if (!section.is_object()) return fallback;
  const auto it = section.find(key);
  if (it == section.end() || it->is_null()) return fallback;
  // A value that is not a usable whole number counts as not positive.
  return config_integer(*it).value_or(0);
}

// A missing key or a non-map gives a null Value, so absent signature fields still take their place
// in the list.
Value member(const Value& map, std::string_view key) {
  const Value* v = map.is<Map>() ? map.find(key) : nullptr;
  return v != nullptr ? *v : Value();
}

// Unlike member, this tells a key present with a null value apart from a missing key.
bool has_key(const Value& map, std::string_view key) {
  if (!map.is<Map>()) return false;
  for (const auto& [k, v] : map.as<Map>().entries) {
    if (k.is<std::string>() && k.as<std::string>() == key) return true;
  }
  return false;
}

// file_path is preferred; file is used only when file_path is missing or null.
Value file_of(const Value& event) {
  Value path = member(event, "file_path");
  return path.is_null() ? member(event, "file") : path;
}

// Two hex digits per digest byte, high nibble first: byte 0xa3 gives "a3". A 32-byte SHA-256
// digest gives 64 characters.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

DeduplicationSettings DeduplicationSettings::from_config(const Json& section) {
  DeduplicationSettings s;
  s.window_size_ms = setting(section, "window_size_ms", s.window_size_ms);
  s.flush_interval_ms = setting(section, "flush_interval_ms", s.flush_interval_ms);
  s.max_patterns = setting(section, "max_patterns", s.max_patterns);
  s.max_bytes = setting(section, "max_bytes", s.max_bytes);
  s.max_sample_bytes = setting(section, "max_sample_bytes", s.max_sample_bytes);
  return s;
}

std::string pattern_hash(const Value& event) {
  const Value exception = member(event, "exception");
  // If a structured_traceback key is present, it is used even when it is not a list; it then
  // contributes no frames and call_stack is not consulted.
  const Value frames_source = has_key(exception, "structured_traceback")
                                  ? member(exception, "structured_traceback")
                                  : member(event, "call_stack");
  List frames;
  if (frames_source.is<List>()) {
    const auto& items = frames_source.as<List>().items;
    // Items that are not maps are skipped but still count toward the 32 positions.
    for (std::size_t i = 0; i < items.size() && i < kSignatureFrames; ++i) {
      if (!items[i].is<Map>()) continue;
      frames.items.push_back(Value::list(
          {member(items[i], "file"), member(items[i], "func"), member(items[i], "line")}));
    }
  }
  const Value signature =
      Value::list({member(event, "event"), member(event, "func"), file_of(event),
                   member(event, "line"), member(exception, "type"), Value(std::move(frames))});
  // The signature is encoded with no size limit, and the first 32 hex digits (128 bits) are kept.
  return sha256_hex(encode_event(signature, std::numeric_limits<std::size_t>::max())).substr(0, 32);
}

// The smaller limit wins: window_size_ms 900000 with flush_interval_ms 60000 gives a 60-second
// window.
EventDeduplicator::EventDeduplicator(DeduplicationSettings settings, const base::Clock* clock)
    : settings_(settings),
      window_seconds_(
          static_cast<double>(std::min(settings.window_size_ms, settings.flush_interval_ms)) /
          1000.0),
      sample_limit_(
          static_cast<std::size_t>(std::min(settings.max_sample_bytes, settings.max_bytes))),
      clock_(clock != nullptr ? clock : &base::system_clock()) {
  // All five limits must be positive. The derived members are computed before this check, but the
  // object is never used when it throws.
  if (settings.window_size_ms <= 0 || settings.flush_interval_ms <= 0 ||
      settings.max_patterns <= 0 || settings.max_bytes <= 0 || settings.max_sample_bytes <= 0) {
    throw std::invalid_argument("Deduplication limits must be positive");
  }
}

double EventDeduplicator::now() const { return base::to_seconds(clock_->now_utc()); }

std::optional<Value> EventDeduplicator::process_event(Value event) {
  const Value kind = member(event, "event");
  // Custom events leave untouched and are not counted in events_processed.
  if (kind.is<std::string>() && kind.as<std::string>() == "custom") return event;
  std::string encoded;
  try {
    // Encoding, decoding and hashing all happen before the lock is taken, which keeps the critical
    // section short.
    encoded = encode_event(event, sample_limit_);
  } catch (const OversizedEvent&) {
    return event;  // too big to keep a sample of: every occurrence is sent
  }
  // The hash and the returned first occurrence come from the decoded copy, the same form that is
  // stored as the sample.
  Value decoded = decode_event(encoded);
  const std::string hash = pattern_hash(decoded);
  const double t = now();

  std::lock_guard<std::recursive_mutex> lock(mu_);
  ++events_processed_;
  const auto known = index_.find(hash);
  if (known != index_.end()) {
    Pattern& p = *known->second;
    ++p.count;
    p.last = t;
    ++events_deduplicated_;
    bytes_saved_ += encoded.size();
    // The repeat that arrives after the window triggers the flush and is counted in the aggregate,
    // not queued itself.
    if (t - p.first >= window_seconds_) return flush(known->second, t);
    return std::nullopt;
  }
  // The oldest patterns are evicted until there is room for one more pattern and the new sample
  // fits within max_bytes; an evicted pattern's repeat count is lost.
  while (!patterns_.empty() &&
         (patterns_.size() >= static_cast<std::size_t>(settings_.max_patterns) ||
          queued_bytes_ + encoded.size() > static_cast<std::size_t>(settings_.max_bytes))) {
    queued_bytes_ -= patterns_.front().sample.size();
    index_.erase(patterns_.front().hash);
    patterns_.pop_front();
    ++dropped_patterns_;
  }
  queued_bytes_ += encoded.size();
  // count starts at 0 because the first occurrence is not a repeat; first and last both start at
  // t.
  patterns_.push_back(Pattern{hash, std::move(encoded), 0, t, t});
  // std::list iterators stay valid when other elements are added or erased, so the index_ entries
  // remain usable.
  index_[hash] = std::prev(patterns_.end());
  ++patterns_created_;
  return decoded;
}

std::optional<Value> EventDeduplicator::flush(Patterns::iterator it, double t) {
  // The pattern is moved out before erasing so its hash and sample survive. A pattern with no
  // repeats vanishes silently, since its only occurrence was already queued.
  Pattern p = std::move(*it);
  index_.erase(p.hash);
  patterns_.erase(it);
  queued_bytes_ -= p.sample.size();
  if (p.count == 0) return std::nullopt;

  Value sample = decode_event(p.sample);
  Value call_stack = member(sample, "call_stack");
  // When the sample has no call stack, the aggregate gets a one-frame stack built from the
  // sample's func, file and line.
  if (!call_stack.is<List>() || call_stack.as<List>().items.empty()) {
    call_stack = Value::list({Value::object({{"func", member(sample, "func")},
                                             {"file", file_of(sample)},
                                             {"line", member(sample, "line")}})});
  }
  Value data{Map{}};
  data.set("pattern_hash", p.hash);
  data.set("call_stack", std::move(call_stack));
  // frequency counts repeats only: three occurrences give 2.
  data.set("frequency", static_cast<long long>(p.count));
  data.set("sample", std::move(sample));
  data.set("time_range", Value::object({{"first", p.first}, {"last", p.last}}));
  Value aggregate{Map{}};
  aggregate.set("type", "deduplicated_pattern");
  aggregate.set("ts", t);
  aggregate.set("data", std::move(data));
  return aggregate;
}

std::vector<Value> EventDeduplicator::flush_ready(std::size_t max_items) {
  std::vector<Value> out;
  const double t = now();
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // next is saved first because flush erases it. Patterns flushed without repeats are removed but
  // do not count toward max_items.
  for (auto it = patterns_.begin(); it != patterns_.end() && out.size() < max_items;) {
    auto next = std::next(it);
    if (t - it->first >= window_seconds_) {
      if (auto aggregate = flush(it, t)) out.push_back(std::move(*aggregate));
    }
    it = next;
  }
  return out;
}

std::vector<Value> EventDeduplicator::flush_all() {
  std::vector<Value> out;
  const double t = now();
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Every pattern is removed, whatever its age.
  while (!patterns_.empty()) {
    if (auto aggregate = flush(patterns_.begin(), t)) out.push_back(std::move(*aggregate));
  }
  return out;
}

Json EventDeduplicator::get_stats() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Dividing by max(1, processed) avoids dividing by zero: the ratio is 0 before any events, and 3
  // of 10 deduplicated gives 0.3.
  return Json{
      {"events_processed", events_processed_},
      {"events_deduplicated", events_deduplicated_},
      {"patterns_created", patterns_created_},
      {"bytes_saved", bytes_saved_},
      {"dropped_patterns", dropped_patterns_},
      {"active_patterns", patterns_.size()},
      {"queued_bytes", queued_bytes_},
      {"max_bytes", settings_.max_bytes},
      {"dedup_ratio", static_cast<double>(events_deduplicated_) /
                          static_cast<double>(std::max<std::uint64_t>(1, events_processed_))}};
}

}  // namespace quillmetry
