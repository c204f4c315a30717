#include "plan/groups.h"

#include <algorithm>
#include <cmath>

#include "plan/plan.h"

namespace snapshot {
namespace {

// Past the end last, else by time; the request's order among equals.
std::vector<Target> InTimeOrder(std::vector<Target> targets) {
  std::stable_sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) {
    if (a.last != b.last) return b.last;
    return a.ts < b.ts;
  });
  return targets;
}

}  // namespace

std::vector<Target> TargetsOf(const Request& request, const Timeline& timeline) {
  std::vector<Target> targets;
  for (std::size_t i = 0; i < request.timePoints.size(); ++i) {
    double seconds = request.timePoints[i];
    if (!std::isfinite(seconds)) continue;  // no moment: no still
    if (seconds < 0) seconds = 0;
    const bool huge = seconds > 1e9;
    const std::int64_t us = huge ? 0 : std::llround(seconds * 1e6);
    // Rounded up: a T between two ticks goes to the later one (where the time base is the frame
    // rate, rounding to the nearest tick would give the frame before T half the time).
    const std::int64_t ts =
        timeline.startTs + av_rescale_q_rnd(us, AV_TIME_BASE_Q, timeline.timeBase, AV_ROUND_UP);
    const bool last = huge || ts > timeline.endTs;
    targets.push_back(Target{i, last ? INT64_MAX : ts, last});
  }
  return targets;
}

bool OneMoment(const std::vector<Target>& targets, const Timeline& timeline) {
  if (targets.empty()) return true;
  const std::int64_t second = av_rescale_q(AV_TIME_BASE, AV_TIME_BASE_Q, timeline.timeBase);
  std::int64_t first = INT64_MAX, last = INT64_MIN;
  for (const Target& t : targets) {
    const std::int64_t ts = t.last ? timeline.endTs : t.ts;
    first = std::min(first, ts);
    last = std::max(last, ts);
  }
  return last != INT64_MAX && last - first <= second;
}

std::vector<Group> GroupsOf(const std::vector<Target>& targets, const KeyframeIndex& index,
                            const Timeline& timeline, ReadMode mode, const StreamCost& cost) {
  const std::vector<Target> order = InTimeOrder(targets);
  if (order.empty()) return {};
  if (mode == ReadMode::kOnce || index.keyframes.empty()) {
    Group all;
    all.targets = order;
    all.keepLast = true;
    all.costUs = INT64_MAX;
    return {all};
  }
  const Keyframe* lastKey = &index.keyframes.back();
  std::vector<Group> groups;
  const Keyframe* groupKey = nullptr;
  for (const Target& t : order) {
    const Keyframe* key = t.last ? lastKey : KeyframeBefore(index, t.ts);
    const bool same =
        !groups.empty() && groupKey == key && groups.back().targets.back().last == t.last;
    if (!same) {
      groups.emplace_back();
      groups.back().hasKey = key != nullptr;
      if (key) groups.back().key = *key;
      groupKey = key;
    }
    groups.back().targets.push_back(t);
  }
  for (Group& g : groups) {
    const Target& final = g.targets.back();
    g.keepLast = final.last || !g.hasKey || g.key.ts >= lastKey->ts;
    g.seconds = g.hasKey && !final.last
                    ? static_cast<double>(std::max<std::int64_t>(final.ts - g.key.ts, 0)) *
                          av_q2d(timeline.timeBase)
                    : -1;
    g.costUs = g.seconds < 0 ? INT64_MAX
                             : GroupCost(g.seconds, cost.fps, cost.pixels,
                                         static_cast<int>(g.targets.size()));
  }
  // Longest first, so the long GOPs do not end up last on a busy decoder.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.costUs > b.costUs; });
  return groups;
}

}  // namespace snapshot
