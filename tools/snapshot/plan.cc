#include "plan.h"

#include <algorithm>
#include <numeric>

namespace snapshot {
namespace {

std::vector<DecoderPlan> Spread(const std::vector<double>& costs,
                                const std::vector<std::size_t>& order, std::size_t decoders,
                                const PlanLimits& limits) {
  std::vector<DecoderPlan> plan(decoders);
  for (std::size_t g : order) {
    DecoderPlan& least = *std::min_element(
        plan.begin(), plan.end(),
        [](const DecoderPlan& a, const DecoderPlan& b) { return a.load < b.load; });
    least.groups.push_back(g);
    least.load += costs[g];
  }
  // Spare cores and memory go to the decoders with more than one group, the busiest first.
  std::int64_t cores = limits.cores - static_cast<std::int64_t>(decoders);
  std::int64_t memory = limits.memory - static_cast<std::int64_t>(decoders) * limits.decoderBytes;
  std::vector<DecoderPlan*> busiest;
  for (DecoderPlan& d : plan) busiest.push_back(&d);
  std::stable_sort(busiest.begin(), busiest.end(),
                   [](const DecoderPlan* a, const DecoderPlan* b) { return a->load > b->load; });
  for (DecoderPlan* d : busiest) {
    if (d->groups.size() < 2 || cores < 1 || memory < limits.threadBytes) break;
    d->threads = 2;
    --cores;
    memory -= limits.threadBytes;
  }
  return plan;
}

double ThreadedLoad(const std::vector<DecoderPlan>& plan) {
  double load = 0;
  for (const DecoderPlan& d : plan) load += d.threads > 1 ? d.load : 0;
  return load;
}

}  // namespace

double Makespan(const std::vector<DecoderPlan>& plan) {
  double longest = 0;
  for (const DecoderPlan& d : plan)
    longest = std::max(longest, d.threads > 1 ? d.load / kTwoThreadSpeedup : d.load);
  return longest;
}

std::vector<DecoderPlan> PlanDecoders(const std::vector<std::int64_t>& costs,
                                      const PlanLimits& limits) {
  std::int64_t longestKnown = 0;
  for (std::int64_t c : costs)
    if (c != INT64_MAX) longestKnown = std::max(longestKnown, c);
  std::vector<double> load;
  for (std::int64_t c : costs)
    load.push_back(
        static_cast<double>(c == INT64_MAX ? std::max<std::int64_t>(longestKnown, 1) : c));
  std::vector<std::size_t> order(costs.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return load[a] > load[b]; });

  const std::int64_t byMemory = limits.decoderBytes > 0 ? limits.memory / limits.decoderBytes : 1;
  const std::size_t most = static_cast<std::size_t>(
      std::max<std::int64_t>(1, std::min({static_cast<std::int64_t>(costs.size()),
                                          static_cast<std::int64_t>(limits.cores), byMemory})));
  std::vector<DecoderPlan> best;
  double bestSpan = 0, bestThreaded = 0;
  for (std::size_t decoders = 1; decoders <= most; ++decoders) {
    std::vector<DecoderPlan> plan = Spread(load, order, decoders, limits);
    const double span = Makespan(plan), threaded = ThreadedLoad(plan);
    // Wall times within 1 % count as equal: the estimate is not finer than that.
    const bool shorter = span < bestSpan * 0.99;
    const bool asShort = span <= bestSpan * 1.01;
    if (best.empty() || shorter || (asShort && threaded < bestThreaded)) {
      best = std::move(plan);
      bestSpan = span;
      bestThreaded = threaded;
    }
  }
  return best;
}

}  // namespace snapshot
