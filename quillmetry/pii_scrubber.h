// pii_scrubber.h
//
// PIIScrubber: the scrubbing stage of the enhanced queue. It walks an event (already the bounded
// copy) in place: the value of a key that names a secret ("password", "token", ... and the
// configured custom_keys, as fragments of the lower-cased key) is redacted by kind; every other
// text passes the active patterns in order (social security and card numbers, e-mail addresses,
// phone numbers, optional IP addresses, tokens and keys of well-known services, optional UUIDs,
// then the configured custom_patterns), each on what the previous one left. Keys are never
// changed; excluded_keys are not visited.
//
// Masks: an e-mail address keeps the first two characters of its local part and the domain
// ("jo******@example.com"); a card number keeps its last four digits ("****-****-****-1234"); an
// IP address is replaced only when it is a valid one; every other match becomes the replacement
// text. Each pattern rewrites its match spans in one pass, so one masked address never changes
// the text of the next. A text on which a pattern hits the engine's backtracking limit becomes the
// replacement text whole: a text that cannot be searched is not sent.
//
// Thread safety: scrub_event works on the caller's event; the statistics are atomics and a
// mutex-guarded map, so several threads may scrub at once. Failure: construction throws
// std::invalid_argument naming a custom pattern that does not compile; scrub_event never throws
// (beyond std::bad_alloc).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/regex.h"
#include "quillmetry/enhanced_queue.h"
#include "quillmetry/value.h"

namespace quillmetry {

inline constexpr const char* DEFAULT_REPLACEMENT = "[REDACTED]";

class PIIScrubber final : public ScrubbingStage {
 public:
  // From the merged `privacy` section; keys it does not know are ignored.
  explicit PIIScrubber(const base::json::Value& privacy = base::json::Value::object());

  void scrub_event(Value& event) override;
  // values_scrubbed, keys_scrubbed, patterns_matched (pattern name -> matches).
  base::json::Value get_stats() const override;
  void reset_stats();

  // The names of the active patterns, in the order they apply.
  std::vector<std::string> pattern_names() const;
  // Every built-in pattern as (name, regular expression), in order (for benchmarks).
  static std::vector<std::pair<std::string, std::string>> builtin_patterns();

 private:
  enum class Mask { replace, email, credit_card, ip };
  struct Pattern {
    std::string name;
    base::Regex regex;
    Mask mask;
  };

  void scrub(Value& value);
  void scrub_text(std::string& text);
  bool is_sensitive(const std::string& key) const;
  bool is_excluded(const std::string& key) const;
  Value redacted(const Value& value) const;
  void count_matches(const std::string& name, std::size_t n);

  bool enabled_ = true;
  std::string replacement_ = DEFAULT_REPLACEMENT;
  std::vector<std::string> sensitive_fragments_;
  std::vector<std::string> excluded_keys_;
  std::vector<Pattern> patterns_;

  std::atomic<std::uint64_t> values_scrubbed_{0};
  std::atomic<std::uint64_t> keys_scrubbed_{0};
  mutable std::mutex stats_mu_;
  std::vector<std::pair<std::string, std::uint64_t>> patterns_matched_;  // guarded by stats_mu_
};

}  // namespace quillmetry
