#include "group_queue.h"

#include <algorithm>

namespace snapshot {

GroupQueue::GroupQueue(const std::vector<DecoderPlan>& plan, const std::vector<std::int64_t>& costs)
    : pending_(plan.size()), left_(plan.size(), 0), costs_(KnownCosts(costs)) {
  for (std::size_t d = 0; d < plan.size(); ++d) {
    for (std::size_t g : plan[d].groups) {
      pending_[d].push_back(g);
      left_[d] += costs_[g];
    }
  }
}

std::optional<std::size_t> GroupQueue::Next(std::size_t decoder) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (decoder < pending_.size() && !pending_[decoder].empty()) {
    const std::size_t g = pending_[decoder].front();
    pending_[decoder].pop_front();
    left_[decoder] -= costs_[g];
    return g;
  }
  std::optional<std::size_t> from;
  for (std::size_t d = 0; d < pending_.size(); ++d)
    if (!pending_[d].empty() && (!from || left_[d] > left_[*from])) from = d;
  if (!from) return std::nullopt;
  const std::size_t g = pending_[*from].back();
  pending_[*from].pop_back();
  left_[*from] -= costs_[g];
  return g;
}

}  // namespace snapshot
