// The groups of a plan handed out to its decoders as they go: each decoder takes its own in the
// plan's order, then helps the one with the most planned work left, from the end of its list.
// The plan's costs are estimates, and one core may run slower than the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "plan.h"

namespace snapshot {

class GroupQueue {
 public:
  // costs: as given to PlanDecoders.
  GroupQueue(const std::vector<DecoderPlan>& plan, const std::vector<std::int64_t>& costs);

  // The next group decoder (an index into the plan) is to decode; none when all are taken.
  std::optional<std::size_t> Next(std::size_t decoder);

 private:
  std::mutex mutex_;
  std::vector<std::deque<std::size_t>> pending_;
  std::vector<double> left_;  // planned cost of each decoder's groups not yet taken
  std::vector<double> costs_;
};

}  // namespace snapshot
