// Spreading groups over decoders: every group once, never more threads than cores, more memory
// than allowed or more CPU for threads than the allowance, and the wall time of the best plan.
#include "plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace snapshot {
namespace {

constexpr std::int64_t kMiB = 1 << 20;

// The 1080p benchmark sample: 12 GOPs to decode 94 %, 81 % or 69 % of.
const std::vector<std::int64_t> kSample = {9375, 9375, 9375, 9375, 8125, 8125,
                                           8125, 8125, 6875, 6875, 6875, 6875};

PlanLimits Limits(int cores, std::int64_t memoryMiB, double cpuShare = 0.1,
                  std::int64_t cpuFloor = 0) {
  PlanLimits l;
  l.cores = cores;
  l.memory = memoryMiB * kMiB;
  l.decoderBytes = 23 * kMiB;
  l.threadBytes = 9 * kMiB;
  l.threadCpuShare = cpuShare;
  l.threadCpuFloor = cpuFloor;
  return l;
}

PlanLimits Starting(PlanLimits l, std::int64_t threadStart) {
  l.threadStart = threadStart;
  return l;
}

TEST(PlanTest, SpreadsEveryGroupWithinCoresMemoryAndCpu) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> costs;
    PlanLimits limits;
    std::size_t decoders;
    int threads;      // frame threads of all decoders together
    double makespan;  // expected wall time in cost units
  };
  const Case cases[] = {
      // Spare cores, but a thread for only three of the four longest: none helps.
      {"memory for all", kSample, Limits(15, 400), 12, 12, 9375},
      {"memory for ten and two threads", kSample, Limits(15, 254), 10, 12, 9375},
      {"memory for eight", kSample, Limits(15, 190), 8, 8, 15000},
      {"two cores", kSample, Limits(2, 400), 2, 2, 48750},
      {"one core", kSample, Limits(1, 400), 1, 1, 97500},
      {"no memory at all: one decoder still", kSample, Limits(15, 0), 1, 1, 97500},
      {"unknown length counts as the longest", {INT64_MAX, 100, 40}, Limits(2, 400), 2, 2, 140},
      // A second thread costs 16 % more CPU: more than a tenth of the work.
      {"one group, CPU for no thread", {5000}, Limits(15, 400), 1, 1, 5000},
      // 800 for the second thread, 25 for each one after it.
      {"one group, CPU for nine threads",
       {5000},
       Limits(15, 400, 0.1, 980),
       1,
       9,
       5000 * (kSerialShare + (1 - kSerialShare) / 9)},
      {"one group, threads up to the cores",
       {5000},
       Limits(15, 400, 1),
       1,
       15,
       5000 * (kSerialShare + (1 - kSerialShare) / 15)},
      {"one group, threads up to memory",
       {5000},
       Limits(15, 23 + 3 * 9, 1),
       1,
       4,
       5000 * (kSerialShare + (1 - kSerialShare) / 4)},
      // Each thread's start delays the decoder by 40: from the tenth on, no gain.
      {"one group, threads that take time to start",
       {5000},
       Starting(Limits(15, 400, 1), 100),
       1,
       9,
       5000 * (kSerialShare + (1 - kSerialShare) / 9) + 8 * 40},
      // The long group takes every spare core; one decoder for both would take 3778.
      {"a long and a short group",
       {8000, 2000},
       Limits(15, 400, 1),
       2,
       15,
       8000 * (kSerialShare + (1 - kSerialShare) / 14)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<DecoderPlan> plan = PlanDecoders(c.costs, c.limits);
    EXPECT_EQ(plan.size(), c.decoders);
    std::vector<int> seen(c.costs.size(), 0);
    int threads = 0;
    std::int64_t memory = 0;
    double work = 0;
    for (const DecoderPlan& d : plan) {
      EXPECT_FALSE(d.groups.empty());
      threads += d.threads;
      work += d.load;
      memory += c.limits.decoderBytes + (d.threads - 1) * c.limits.threadBytes;
      for (std::size_t i = 0; i < d.groups.size(); ++i) {
        ++seen.at(d.groups[i]);
        if (i > 0) {
          EXPECT_GE(c.costs[d.groups[i - 1]], c.costs[d.groups[i]]) << "longest first";
        }
      }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(seen.size()));
    EXPECT_LE(threads, std::max(c.limits.cores, 1));
    if (plan.size() > 1 || threads > 1) {
      EXPECT_LE(memory, c.limits.memory);
    }
    EXPECT_LE(CpuTime(plan, c.limits) - work,
              std::max(c.limits.threadCpuShare * work, double(c.limits.threadCpuFloor)) + 1e-6);
    EXPECT_EQ(threads, c.threads);
    EXPECT_NEAR(Makespan(plan, c.limits), c.makespan, 1e-6 * c.makespan);
  }
}

TEST(PlanTest, ThreadsGoWhereTheyShortenTheWallTime) {
  // Eight decoders, four of them with two groups (15000), and cores and memory for four more
  // threads: exactly those four get one, where the CPU allows all four.
  const std::vector<DecoderPlan> plan = PlanDecoders(kSample, Limits(12, 8 * 23 + 4 * 9, 0.5));
  ASSERT_EQ(plan.size(), 8u);
  for (const DecoderPlan& d : plan) EXPECT_EQ(d.threads, d.groups.size() > 1 ? 2 : 1);
  EXPECT_NEAR(Makespan(plan, PlanLimits()), 15000 / Speedup(2), 1e-6);
  // A twentieth of the work pays for two of them: not enough to shorten anything, so none.
  for (const DecoderPlan& d : PlanDecoders(kSample, Limits(12, 8 * 23 + 4 * 9, 0.05)))
    EXPECT_EQ(d.threads, 1);
}

TEST(PlanTest, ThreadModelAndGroupCosts) {
  EXPECT_DOUBLE_EQ(Speedup(1), 1);
  EXPECT_NEAR(Speedup(2), 1.5, 1e-9);
  EXPECT_DOUBLE_EQ(CpuFactor(1), 1);
  EXPECT_GT(CpuFactor(2), 1.15);
  // 4 s of 1080p at 25 fps and two stills: 100 frames at 4.6 ms, stills at 10 ms.
  EXPECT_NEAR(GroupCost(4, 25, 1920 * 1080, 2), 100 * 4562 + 2 * 9953, 2000);
  EXPECT_EQ(GroupCost(-1, 25, 1920 * 1080, 0), 0);
}

}  // namespace
}  // namespace snapshot
