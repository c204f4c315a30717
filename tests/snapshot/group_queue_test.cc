// Handing out a plan's groups: each decoder its own in order, then the busiest one's from the
// end; every group exactly once, also when decoders ask at the same time.
#include "group_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace snapshot {
namespace {

std::vector<std::size_t> Drain(GroupQueue* queue, std::size_t decoder) {
  std::vector<std::size_t> taken;
  while (const std::optional<std::size_t> g = queue->Next(decoder)) taken.push_back(*g);
  return taken;
}

TEST(GroupQueueTest, OwnGroupsFirstThenTheBusiestOnesFromTheEnd) {
  const std::vector<std::int64_t> costs = {10, 5, 5, 4, 3, INT64_MAX};
  const std::vector<DecoderPlan> plan = {{1, {5, 0, 1, 2}, 0}, {1, {3, 4}, 0}, {1, {}, 0}};
  GroupQueue queue(plan, costs);
  EXPECT_EQ(queue.Next(0), 5u);  // unknown: as long as the longest known
  EXPECT_EQ(queue.Next(1), 3u);
  EXPECT_EQ(queue.Next(1), 4u);
  // Decoder 0 has 20 left, decoder 1 nothing: its shortest group goes.
  EXPECT_EQ(queue.Next(1), 2u);
  EXPECT_EQ(queue.Next(2), 1u);
  EXPECT_EQ(Drain(&queue, 0), (std::vector<std::size_t>{0}));
  EXPECT_EQ(queue.Next(1), std::nullopt);
}

TEST(GroupQueueTest, ADecoderThatNeverAsksLeavesItsGroupsToTheOthers) {
  const std::vector<std::int64_t> costs = {4, 3, 2, 1};
  GroupQueue queue({{1, {0, 1}, 0}, {1, {2, 3}, 0}}, costs);
  EXPECT_EQ(Drain(&queue, 1), (std::vector<std::size_t>{2, 3, 1, 0}));
}

TEST(GroupQueueTest, EveryGroupOnceUnderContention) {
  constexpr std::size_t kGroups = 2000, kDecoders = 8;
  std::vector<std::int64_t> costs;
  std::vector<DecoderPlan> plan(kDecoders);
  for (std::size_t g = 0; g < kGroups; ++g) {
    costs.push_back(static_cast<std::int64_t>(g % 17 + 1));
    plan[g % 3].groups.push_back(g);  // the plan leaves most decoders idle
  }
  GroupQueue queue(plan, costs);
  std::vector<std::atomic<int>> seen(kGroups);
  std::vector<std::thread> threads;
  for (std::size_t d = 0; d < kDecoders; ++d)
    threads.emplace_back([&, d] {
      for (std::size_t g : Drain(&queue, d)) ++seen[g];
    });
  for (std::thread& t : threads) t.join();
  for (std::size_t g = 0; g < kGroups; ++g) EXPECT_EQ(seen[g].load(), 1) << g;
}

}  // namespace
}  // namespace snapshot
