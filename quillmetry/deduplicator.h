// deduplicator.h
//
// EventDeduplicator: the de-duplication stage of the enhanced queue. A report's pattern is the
// SHA-256 of its signature (event kind, function, file, line, exception type and the first 32
// frames); the first occurrence of a pattern is queued as it is, repeats within the window are
// only counted, and once the window has passed since the first occurrence the repeats leave as
// one `deduplicated_pattern` aggregate (with a repeat that arrives late, or from flush_ready when
// the sender finds the queue empty). Custom events and reports whose encoding exceeds the sample
// limit are never de-duplicated. Memory is bounded by max_patterns and max_bytes of stored
// samples: the oldest pattern gives way (its repeats are lost, counted in dropped_patterns).
//
// Thread safety: every member is safe from any thread (one re-entrant lock). Failure:
// construction throws std::invalid_argument ("Deduplication limits must be positive");
// process_event never throws beyond std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "quillmetry/enhanced_queue.h"
#include "quillmetry/value.h"

namespace quillmetry {

struct DeduplicationSettings {
  long long window_size_ms = 900000;
  long long flush_interval_ms = 900000;
  long long max_patterns = 1000;
  long long max_bytes = 2097152;
  long long max_sample_bytes = 65536;

  // From the `deduplication` section; absent or non-numeric keys keep their defaults.
  static DeduplicationSettings from_config(const base::json::Value& section);
};

// The first 32 lower-case hexadecimal digits of the SHA-256 of the event's signature.
std::string pattern_hash(const Value& event);

class EventDeduplicator final : public DeduplicationStage {
 public:
  explicit EventDeduplicator(DeduplicationSettings settings = {},
                             const base::Clock* clock = nullptr);

  std::optional<Value> process_event(Value event) override;
  std::vector<Value> flush_ready(std::size_t max_items) override;
  std::vector<Value> flush_ready() { return flush_ready(std::numeric_limits<std::size_t>::max()); }
  std::vector<Value> flush_all();
  // events_processed, events_deduplicated, patterns_created, bytes_saved, dropped_patterns,
  // active_patterns, queued_bytes, max_bytes, dedup_ratio.
  base::json::Value get_stats() const override;

 private:
  struct Pattern {
    std::string hash;
    std::string sample;  // the encoded first occurrence
    std::uint64_t count = 0;
    double first = 0;
    double last = 0;
  };
  using Patterns = std::list<Pattern>;

  double now() const;
  // Removes the pattern; its aggregate when it has repeats. Call with mu_ held.
  std::optional<Value> flush(Patterns::iterator it, double now);

  const DeduplicationSettings settings_;
  const double window_seconds_;
  const std::size_t sample_limit_;
  const base::Clock* const clock_;

  mutable std::recursive_mutex mu_;
  Patterns patterns_;                                          // guarded by mu_, oldest first
  std::unordered_map<std::string, Patterns::iterator> index_;  // guarded by mu_
  std::size_t queued_bytes_ = 0;                               // guarded by mu_
  std::uint64_t events_processed_ = 0;                         // guarded by mu_
  std::uint64_t events_deduplicated_ = 0;                      // guarded by mu_
  std::uint64_t patterns_created_ = 0;                         // guarded by mu_
  std::uint64_t bytes_saved_ = 0;                              // guarded by mu_
  std::uint64_t dropped_patterns_ = 0;                         // guarded by mu_
};

}  // namespace quillmetry
