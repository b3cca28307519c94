/*
 * Records breadcrumbs as small maps in a bounded ring and hands out copies of the newest ones.
 * add_breadcrumb builds the map before taking the mutex, stamping it with the injected clock or
 * the system clock, then trims and appends under the lock. get_breadcrumbs copies a tail of the
 * ring under the same mutex, and attach_to_event puts that copy into an event.
 */
#include "quillmetry/breadcrumbs.h"

#include <string>

namespace quillmetry {

bool is_empty_value(const Value& value) {
  const auto& s = value.storage();
  if (value.is_null()) return true;
  if (const auto* text = std::get_if<std::string>(&s)) return text->empty();
  if (const auto* list = std::get_if<List>(&s)) return list->items.empty();
  if (const auto* set = std::get_if<Set>(&s)) return set->items.empty();
  if (const auto* map = std::get_if<Map>(&s)) return map->entries.empty();
  return false;
}

BreadcrumbTracker::BreadcrumbTracker(std::size_t max_breadcrumbs, const base::Clock* clock)
    : max_(max_breadcrumbs), clock_(clock != nullptr ? clock : &base::system_clock()) {}

void BreadcrumbTracker::add_breadcrumb(std::string_view message, std::string_view category,
                                       std::string_view level, const Value& data) {
  Value crumb{Map{}};
  crumb.set("timestamp", base::to_seconds(clock_->now_utc()));
  crumb.set("message", std::string(message));
  crumb.set("category", std::string(category));
  crumb.set("level", std::string(level));
  if (!is_empty_value(data)) crumb.set("data", data);
  std::lock_guard<std::mutex> lock(mu_);
  // A capacity of 0 keeps nothing: the crumb is built and then discarded.
  if (max_ == 0) return;
  while (ring_.size() >= max_) ring_.pop_front();
  ring_.push_back(std::move(crumb));
}

std::vector<Value> BreadcrumbTracker::get_breadcrumbs(std::optional<long long> count) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t keep = ring_.size();
  // With 5 crumbs held, a count of 3 gives the newest 3, a count of 10 gives all 5, and a count of
  // 0 or -1 gives none.
  if (count) keep = *count <= 0 ? 0 : std::min<std::size_t>(keep, static_cast<std::size_t>(*count));
  return std::vector<Value>(ring_.end() - static_cast<std::ptrdiff_t>(keep), ring_.end());
}

void BreadcrumbTracker::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  ring_.clear();
}

void BreadcrumbTracker::attach_to_event(Value& event, long long count) const {
  std::vector<Value> crumbs = get_breadcrumbs(count);
  if (!crumbs.empty()) event.set("breadcrumbs", Value(List{std::move(crumbs)}));
}

}  // namespace quillmetry
