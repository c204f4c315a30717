/*
 * Estimates how long groups of decoding work take, then chooses how many decoders to run, which
 * groups each gets and on how many frame threads. PlanDecoders turns the costs into loads, sorts
 * their indices by falling load and has Spread build a candidate plan for each decoder count.
 * Spread hands out groups before threads, because the thread choice needs the final loads.
 * Makespan and CpuTime score each candidate through Wall and Cpu.
 */
#include "plan.h"

#include <algorithm>
#include <numeric>

namespace snapshot {
namespace {

constexpr double kThreadingCpu = 0.15;   // CPU frame threading adds to a decoder's work
constexpr double kPerThreadCpu = 0.005;  // and for each of its threads
constexpr double kDecodeNsPerPixel = 2.2;
constexpr double kStillNsPerPixel = 4.8;
constexpr double kThreadStartNsPerPixel = 6.75;

// The gain from threads shrinks while their start cost grows evenly, so this has a minimum: with
// load 30000 and threadStart 14000, one thread takes 30000, two 25600 and three about 27867.
double Wall(const DecoderPlan& d, int threads, const PlanLimits& limits) {
  return d.load / Speedup(threads) +
         (threads - 1) * kThreadStartWallShare * static_cast<double>(limits.threadStart);
}

double Cpu(const DecoderPlan& d, int threads, const PlanLimits& limits) {
  return d.load * CpuFactor(threads) + (threads - 1) * static_cast<double>(limits.threadStart);
}

std::vector<DecoderPlan> Spread(const std::vector<double>& costs,
                                const std::vector<std::size_t>& order, std::size_t decoders,
                                const PlanLimits& limits) {
  std::vector<DecoderPlan> plan(decoders);
  double work = 0;
  for (std::size_t g : order) {
    // Ties go to the first decoder. Loads 5, 4, 3, 3 on two decoders become 5+3 and 4+3.
    DecoderPlan& least = *std::min_element(
        plan.begin(), plan.end(),
        [](const DecoderPlan& a, const DecoderPlan& b) { return a.load < b.load; });
    least.groups.push_back(g);
    least.load += costs[g];
    work += costs[g];
  }
  // Spare cores go one by one to the decoder that would finish last: only it sets the wall
  // time. Where that one cannot have another, nothing else shortens the plan.
  std::int64_t cores = limits.cores - static_cast<std::int64_t>(decoders);
  // Negative when even one decoder exceeds the limit, since PlanDecoders still tries one; the loop
  // then adds no threads.
  std::int64_t memory = limits.memory - static_cast<std::int64_t>(decoders) * limits.decoderBytes;
  double cpu = std::max(limits.threadCpuShare * work, static_cast<double>(limits.threadCpuFloor));
  while (cores > 0 && memory >= limits.threadBytes) {
    DecoderPlan& last = *std::max_element(
        plan.begin(), plan.end(), [&](const DecoderPlan& a, const DecoderPlan& b) {
          return Wall(a, a.threads, limits) < Wall(b, b.threads, limits);
        });
    const int t = last.threads;
    const double more = Cpu(last, t + 1, limits) - Cpu(last, t, limits);
    if (t >= kMostThreads || more > cpu || Wall(last, t + 1, limits) >= Wall(last, t, limits))
      break;
    ++last.threads;
    --cores;
    memory -= limits.threadBytes;
    cpu -= more;
  }
  // Threads that do not bring a decoder under the wall time only cost CPU.
  const double span = Makespan(plan, limits);
  // With two equal loads and one spare core, the first decoder may get the thread while the second
  // still sets the span, so the thread is taken back here.
  for (DecoderPlan& d : plan)
    while (d.threads > 1 && Wall(d, d.threads - 1, limits) <= span) --d.threads;
  return plan;
}

}  // namespace

double Speedup(int threads) { return 1 / (kSerialShare + (1 - kSerialShare) / threads); }

// The second thread is the dear one: the factor jumps from 1 to 1.16, then rises by 0.005 a
// thread.
double CpuFactor(int threads) {
  return threads > 1 ? 1 + kThreadingCpu + kPerThreadCpu * threads : 1;
}

// A negative duration counts as zero, leaving just the stills to pay for.
std::int64_t GroupCost(double streamSeconds, double fps, std::int64_t pixels, int stills) {
  const double ns =
      (std::max(streamSeconds, 0.0) * fps * kDecodeNsPerPixel + stills * kStillNsPerPixel) *
      static_cast<double>(pixels);
  return static_cast<std::int64_t>(ns / 1000);
}

std::int64_t ThreadStartCost(std::int64_t pixels) {
  return static_cast<std::int64_t>(kThreadStartNsPerPixel * static_cast<double>(pixels) / 1000);
}

double Makespan(const std::vector<DecoderPlan>& plan, const PlanLimits& limits) {
  double longest = 0;
  for (const DecoderPlan& d : plan) longest = std::max(longest, Wall(d, d.threads, limits));
  return longest;
}

double CpuTime(const std::vector<DecoderPlan>& plan, const PlanLimits& limits) {
  double cpu = 0;
  for (const DecoderPlan& d : plan) cpu += Cpu(d, d.threads, limits);
  return cpu;
}

std::vector<DecoderPlan> PlanDecoders(const std::vector<std::int64_t>& costs,
                                      const PlanLimits& limits) {
  std::int64_t longestKnown = 0;
  for (std::int64_t c : costs)
    if (c != INT64_MAX) longestKnown = std::max(longestKnown, c);
  std::vector<double> load;
  // Taken literally, INT64_MAX would swamp the sums in Spread. Costs 900, unknown, 300 become 900,
  // 900, 300; if none is known, each counts as 1.
  for (std::int64_t c : costs)
    load.push_back(
        static_cast<double>(c == INT64_MAX ? std::max<std::int64_t>(longestKnown, 1) : c));
  std::vector<std::size_t> order(costs.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return load[a] > load[b]; });

  const std::int64_t byMemory = limits.decoderBytes > 0 ? limits.memory / limits.decoderBytes : 1;
  // The outer max keeps one decoder even where memory or cores allow none, so a plan always comes
  // back.
  const std::size_t most = static_cast<std::size_t>(
      std::max<std::int64_t>(1, std::min({static_cast<std::int64_t>(costs.size()),
                                          static_cast<std::int64_t>(limits.cores), byMemory})));
  std::vector<DecoderPlan> best;
  double bestSpan = 0, bestCpu = 0;
  for (std::size_t decoders = 1; decoders <= most; ++decoders) {
    std::vector<DecoderPlan> plan = Spread(load, order, decoders, limits);
    const double span = Makespan(plan, limits), cpu = CpuTime(plan, limits);
    // Wall times within 1 % count as equal: the estimate is not finer than that.
    const bool shorter = span < bestSpan * 0.99;
    const bool asShort = span <= bestSpan * 1.01;
    // Against a best span of 1000, 985 wins whatever its CPU time, but 1005 needs over 0.1 % less
    // CPU. Counts are tried upwards, so a full tie keeps fewer decoders.
    if (best.empty() || shorter || (asShort && cpu < bestCpu * 0.999)) {
      best = std::move(plan);
      bestSpan = span;
      bestCpu = cpu;
    }
  }
  return best;
}

}  // namespace snapshot
