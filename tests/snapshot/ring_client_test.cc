// The snapshot process's side of the ring against an in-process ring: which block it takes,
// where the read offset goes, and that no header value makes it read outside the slots.
#include "ring_client.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "ipc/ring.h"
#include "support/fake_ring_env.h"

namespace {

using ipc::kBlockSize;
using ipc::kOffsetDuration;
using ipc::kOffsetReadOffset;
using ipc::kOffsetWriteOffset;
using snapshot::TakeResult;
using testing_support::FakeRingEnv;

TEST(RingClientTest, OpensOnlyWhatExists) {
  FakeRingEnv env;
  env.failOpen = true;
  snapshot::RingClient client(&env);
  EXPECT_FALSE(client.Open());
  EXPECT_EQ(env.mappingCreates, 0) << "never creates the ring";
  auto block = std::make_unique<ipc::SnapShotParam>();
  EXPECT_EQ(client.TakeOldest(block.get()), TakeResult::kNoRing);
  EXPECT_FALSE(client.ReportDuration(5));
}

TEST(RingClientTest, TakesBlocksInTheOrderTheyWereWritten) {
  struct Case {
    const char* name;
    std::int32_t read, write;
    TakeResult result;
    std::int32_t takenAt, readAfter;
  };
  const Case cases[] = {
      {"fresh ring", 0, 0, TakeResult::kEmpty, 0, 0},
      {"caught up", 34596, 34596, TakeResult::kEmpty, 0, 34596},
      {"caught up after thirty", 518772, 518772, TakeResult::kEmpty, 0, 518772},
      {"one unread", 12, 17304, TakeResult::kTaken, 12, 17304},
      {"thirty unread: a full ring is not an empty one", 12, 518772, TakeResult::kTaken, 12, 17304},
      {"the thirtieth slot", 501480, 12, TakeResult::kTaken, 501480, 518772},
      {"past the last slot wraps to 12", 518772, 17304, TakeResult::kTaken, 12, 17304},
      {"off-slot position is kept", 13, 17305, TakeResult::kTaken, 13, 17305},
      {"inside the header", 5, 17304, TakeResult::kTaken, 12, 17304},
      {"negative", -1, 17304, TakeResult::kTaken, 12, 17304},
      {"would pass the last slot", 501481, 17304, TakeResult::kTaken, 12, 17304},
      {"largest", INT_MAX, 17304, TakeResult::kTaken, 12, 17304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRingEnv env;
    for (std::size_t i = 12; i < env.ring.size(); ++i)
      env.ring[i] = static_cast<std::uint8_t>(i * 7 % 251);
    env.SetHeader(kOffsetReadOffset, c.read);
    env.SetHeader(kOffsetWriteOffset, c.write);
    snapshot::RingClient client(&env);
    ASSERT_TRUE(client.Open());
    auto block = std::make_unique<ipc::SnapShotParam>();
    EXPECT_EQ(client.TakeOldest(block.get()), c.result);
    if (c.result == TakeResult::kTaken) {
      EXPECT_EQ(std::memcmp(block.get(), env.ring.data() + c.takenAt, kBlockSize), 0);
    }
    EXPECT_EQ(env.Header(kOffsetReadOffset), c.readAfter);
    EXPECT_EQ(env.Header(kOffsetWriteOffset), c.write) << "the write offset is the writer's";
    EXPECT_EQ(env.waits, 1);
    EXPECT_EQ(env.sets, 1);
  }
}

TEST(RingClientTest, NeverReadsOutsideTheSlotsWhateverTheHeaderSays) {
  std::vector<std::int32_t> values = {INT_MIN, -1,     0,      1,      11,     12,
                                      13,      501479, 501480, 501481, 506995, 506996,
                                      518771,  518772, 524287, 524288, INT_MAX};
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) values.push_back(static_cast<std::int32_t>(rng()));
  FakeRingEnv env;
  for (std::size_t i = 12; i < env.ring.size(); ++i)
    env.ring[i] = static_cast<std::uint8_t>(i * 7 % 251);
  snapshot::RingClient client(&env);
  ASSERT_TRUE(client.Open());
  auto block = std::make_unique<ipc::SnapShotParam>();
  for (std::int32_t read : values) {
    env.SetHeader(kOffsetReadOffset, read);
    env.SetHeader(kOffsetWriteOffset, 17304);
    if (client.TakeOldest(block.get()) != TakeResult::kTaken) continue;
    const std::int32_t at = env.Header(kOffsetReadOffset) - kBlockSize;
    ASSERT_GE(at, 12) << read;
    ASSERT_LE(at + kBlockSize, 518772) << read;
    ASSERT_EQ(std::memcmp(block.get(), env.ring.data() + at, kBlockSize), 0) << read;
  }
}

TEST(RingClientTest, ReportsTheDurationUnderTheLock) {
  FakeRingEnv env;
  snapshot::RingClient client(&env);
  ASSERT_TRUE(client.Open());
  EXPECT_TRUE(client.ReportDuration(90000));
  EXPECT_EQ(env.Header(kOffsetDuration), 90000);
  EXPECT_EQ(env.waits, 1);
  EXPECT_EQ(env.sets, 1);
  // A lock it cannot have: nothing written, and the event is not set under its holder.
  env.waitResult = 258;
  EXPECT_FALSE(client.ReportDuration(5));
  auto block = std::make_unique<ipc::SnapShotParam>();
  EXPECT_EQ(client.TakeOldest(block.get()), TakeResult::kBusy);
  EXPECT_EQ(env.Header(kOffsetDuration), 90000);
  EXPECT_EQ(env.sets, 1);
}

}  // namespace
