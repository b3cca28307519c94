// breadcrumbs.h
//
// BreadcrumbTracker: a ring of the most recent breadcrumbs (short notes of what happened before
// a failure), which travel only inside exception reports. A breadcrumb is
// {timestamp, message, category, level[, data]}, `data` only when it is not empty; at capacity the
// oldest gives way.
// Thread safety: every member is safe from any thread (one mutex; reads copy under it).
// Breadcrumbs are recorded also where capture is suppressed. Failure: never throws beyond
// std::bad_alloc.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "quillmetry/value.h"

namespace quillmetry {

inline constexpr std::size_t DEFAULT_MAX_BREADCRUMBS = 100;
inline constexpr long long EVENT_BREADCRUMBS = 20;

// Null, an empty text, list, set or map: what the client leaves out instead of sending empty.
bool is_empty_value(const Value& value);

class BreadcrumbTracker final {
 public:
  explicit BreadcrumbTracker(std::size_t max_breadcrumbs = DEFAULT_MAX_BREADCRUMBS,
                             const base::Clock* clock = nullptr);

  void add_breadcrumb(std::string_view message, std::string_view category = "default",
                      std::string_view level = "info", const Value& data = Value());
  // All (nullopt) or the newest `count`, oldest first; a count of 0 or less gives none.
  std::vector<Value> get_breadcrumbs(std::optional<long long> count = std::nullopt) const;
  void clear();
  // Sets the event's `breadcrumbs` to the newest `count` when there are any.
  void attach_to_event(Value& event, long long count = EVENT_BREADCRUMBS) const;

 private:
  const std::size_t max_;
  const base::Clock* const clock_;
  mutable std::mutex mu_;
  std::deque<Value> ring_;  // guarded by mu_
};

}  // namespace quillmetry
