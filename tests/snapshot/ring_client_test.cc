// The snapshot process's side of the ring against an in-process ring: which block it takes,
// from our component's tagged blocks or a writer's that does not tag, where the read offset
// goes, and that no header value makes it read outside the slots.
#include "process/ring_client.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "ipc/block_tag.h"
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
  // After a failed Open both calls must still return an answer, with no ring behind them to read
  // or write.
  EXPECT_EQ(client.Take(block.get()), TakeResult::kNoRing);
  EXPECT_FALSE(client.ReportDuration(5));
}

// Blocks of a writer that does not tag, as the fixed layout has them.
TEST(RingClientTest, TakesUntaggedBlocksInTheOrderTheyWereWritten) {
  struct Case {
    const char* name;
    std::int32_t read, write;
    TakeResult result;
    // Byte offsets from the start of the ring. takenAt is not looked at when the ring is empty.
    std::int32_t takenAt, readAfter;
  };
  // A block is 17292 bytes and the slots start at 12, so the second is at 17304, the thirtieth at
  // 501480 and the end at 518772. A read offset from 12 to 501480 is used as it stands; one
  // outside that range starts again at 12. Equal offsets mean empty, and that is decided before
  // any wrap: 518772 with 518772 takes nothing.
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
    // The pattern repeats every 251 bytes, which does not divide the block size, so neighbouring
    // slots differ and a copy from the wrong one shows. The header's 12 bytes are left out.
    for (std::size_t i = 12; i < env.ring.size(); ++i)
      env.ring[i] = static_cast<std::uint8_t>(i * 7 % 251);
    env.SetHeader(kOffsetReadOffset, c.read);
    env.SetHeader(kOffsetWriteOffset, c.write);
    // Take empties the slot it reads, so the copied block can only be compared with the ring as it
    // was before.
    const std::vector<std::uint8_t> before = env.ring;
    snapshot::RingClient client(&env);
    ASSERT_TRUE(client.Open());
    auto block = std::make_unique<ipc::SnapShotParam>();
    EXPECT_EQ(client.Take(block.get()), c.result);
    if (c.result == TakeResult::kTaken) {
      EXPECT_EQ(std::memcmp(block.get(), before.data() + c.takenAt, kBlockSize), 0);
      EXPECT_EQ(env.BlockAt(c.takenAt).url[0], 0) << "emptied, for a reader of the fixed layout";
    }
    EXPECT_EQ(env.Header(kOffsetReadOffset), c.readAfter);
    EXPECT_EQ(env.Header(kOffsetWriteOffset), c.write) << "the write offset is the writer's";
    // One wait and one set for an empty ring as for a taken block: the lock is given back on both
    // paths. The counts include Open, which therefore must not take it.
    EXPECT_EQ(env.waits, 1);
    EXPECT_EQ(env.sets, 1);
  }
}

TEST(RingClientTest, NeverReadsOutsideTheSlotsWhateverTheHeaderSays) {
  // The neighbours of each edge: the header's end at 12, the last start that fits at 501480, the
  // end of the slots at 518772. A block at 506996 would end at 524288, past the slots.
  std::vector<std::int32_t> values = {INT_MIN, -1,     0,      1,      11,     12,
                                      13,      501479, 501480, 501481, 506995, 506996,
                                      518771,  518772, 524287, 524288, INT_MAX};
  // The fixed seed gives the same 200 extra values in each run, so a failure can be repeated. The
  // cast makes about half of them negative.
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) values.push_back(static_cast<std::int32_t>(rng()));
  FakeRingEnv env;
  std::vector<std::uint8_t> pattern(env.ring.size());
  for (std::size_t i = 12; i < pattern.size(); ++i)
    pattern[i] = static_cast<std::uint8_t>(i * 7 % 251);
  snapshot::RingClient client(&env);
  ASSERT_TRUE(client.Open());
  auto block = std::make_unique<ipc::SnapShotParam>();
  for (std::int32_t read : values) {
    SCOPED_TRACE(read);
    // Puts back the url that the last round emptied, and wipes the header before the offsets are
    // set.
    env.ring = pattern;
    env.SetHeader(kOffsetReadOffset, read);
    // None of the listed values equals this offset; an equal one would mean an empty ring, not a
    // block to take.
    env.SetHeader(kOffsetWriteOffset, 17304);
    ASSERT_EQ(client.Take(block.get()), TakeResult::kTaken);
    // The new read offset stands just after the block taken, so one block back is where it was
    // read. For a read offset of -1 it becomes 17304, which gives 12.
    const std::int32_t at = env.Header(kOffsetReadOffset) - kBlockSize;
    // These two must stop the test: with a start outside the slots, the lengths of the comparisons
    // below could go below zero and wrap to huge ones.
    ASSERT_GE(at, 12);
    ASSERT_LE(at + kBlockSize, 518772);
    ASSERT_EQ(std::memcmp(block.get(), pattern.data() + at, kBlockSize), 0);
    // Only that block and the read offset changed.
    ASSERT_EQ(std::memcmp(env.ring.data() + 8, pattern.data() + 8, at - 8), 0);
    ASSERT_EQ(std::memcmp(env.ring.data() + at + kBlockSize, pattern.data() + at + kBlockSize,
                          pattern.size() - at - kBlockSize),
              0);
  }
}

constexpr std::uint32_t kHost = 700;   // the reader's parent
constexpr std::uint32_t kSelf = 701;   // the reader
constexpr std::uint32_t kOther = 900;  // another host, or another process of ours

// One block in the ring as the test lays it out: untagged (host 0), or tagged with its
// host, the process it names and its state.
struct Slot {
  std::uint32_t host;
  // 0 while the host has not yet named a process for the block.
  std::uint32_t process;
  // Ignored for an untagged block, which has no place for a state.
  ipc::BlockState state;
};
constexpr ipc::BlockState kUnread = ipc::BlockState::kUnread;
// The state of a block in the ring, not TakeResult::kTaken, which is the answer of a call.
constexpr ipc::BlockState kTaken = ipc::BlockState::kTaken;
constexpr ipc::BlockState kWithdrawn = ipc::BlockState::kWithdrawn;

// Blocks from slot 0 on, each with the gcid "g<i>", read offset at slot 0, write offset after
// the last.
void Lay(FakeRingEnv* env, const std::vector<Slot>& slots) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    std::uint8_t* at = env->ring.data() + 12 + i * kBlockSize;
    ipc::SnapShotParam block{};
    std::memcpy(block.url, u"file.mp4", sizeof u"file.mp4");
    block.gcid[0] = u'g';
    block.gcid[1] = static_cast<char16_t>(u'0' + i);
    block.count = 1;
    std::memcpy(at, &block, kBlockSize);
    if (slots[i].host == 0) continue;
    const ipc::BlockTag tag{ipc::kTagMagic,
                            slots[i].host,
                            static_cast<std::uint32_t>(i + 1),
                            slots[i].process,
                            kUnread,
                            FakeRingEnv::kStartOf,
                            slots[i].process ? FakeRingEnv::kStartOf : 0};
    if (slots[i].state == kUnread) {
      ipc::WriteTag(at, tag);
    } else {
      ipc::MarkDone(at, tag, slots[i].state, {slots[i].process, FakeRingEnv::kStartOf});
    }
  }
  env->SetHeader(kOffsetReadOffset, 12);
  env->SetHeader(kOffsetWriteOffset, static_cast<std::int32_t>(12 + slots.size() * kBlockSize));
}

TEST(RingClientTest, TakesItsOwnBlock) {
  struct Case {
    const char* name;
    std::vector<Slot> slots;
    int taken;      // the slot taken, -1 for none
    // This can lie before the slot taken: the offset passes only leading blocks that are no longer
    // wanted, so an unread block at the head holds it back for the process that block is meant
    // for.
    int readAfter;  // the slot the read offset stands at afterwards
  };
  // The order of choice: a block naming this process, whoever its host; then the oldest unnamed
  // one of its own host; an untagged one only where no tagged block is still unread. In the case
  // with four slots, 0 is taken, 1 and 2 are passed as taken and withdrawn, and the offset stops
  // at 3, still unread.
  const Case cases[] = {
      {"the block named for it, past older ones of its host",
       {{kHost, kOther, kUnread}, {kHost, kSelf, kUnread}},
       1,
       0},
      {"else its host's oldest not yet named",
       {{kHost, kOther, kUnread}, {kHost, 0, kUnread}, {kHost, 0, kUnread}},
       1,
       0},
      {"its named block before an unnamed one",
       {{kHost, 0, kUnread}, {kHost, kSelf, kUnread}},
       1,
       0},
      {"another host's blocks", {{kOther, 0, kUnread}, {kOther, kOther, kUnread}}, -1, 0},
      {"named for it by a host that is no longer its parent (it was adopted)",
       {{kOther, 0, kUnread}, {kOther, kSelf, kUnread}},
       1,
       0},
      {"untagged blocks alone: the oldest", {{0, 0, kUnread}, {0, 0, kUnread}}, 0, 1},
      {"untagged beside another host's unread block",
       {{0, 0, kUnread}, {kOther, 0, kUnread}},
       -1,
       0},
      {"untagged beside blocks no longer wanted", {{kOther, 0, kTaken}, {0, 0, kUnread}}, 1, 2},
      {"withdrawn blocks are skipped", {{kHost, kSelf, kWithdrawn}, {kHost, 0, kUnread}}, 1, 2},
      {"taken blocks are skipped", {{kHost, 0, kTaken}, {kHost, 0, kUnread}}, 1, 2},
      {"the head taken: the read offset passes every leading block no longer wanted",
       {{kHost, kSelf, kUnread}, {kHost, 9, kTaken}, {kOther, 0, kWithdrawn}, {kHost, 0, kUnread}},
       0,
       3},
      {"all passed: the read offset meets the write offset",
       {{kHost, 0, kUnread}, {kOther, 3, kTaken}},
       0,
       2},
      {"nothing unread", {}, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRingEnv env;
    env.parentProcessId = kHost;
    env.processId = kSelf;
    Lay(&env, c.slots);
    const std::vector<std::uint8_t> before = env.ring;
    snapshot::RingClient client(&env);
    ASSERT_TRUE(client.Open());
    ipc::SnapShotParam block{};
    ASSERT_EQ(client.Take(&block), c.taken < 0 ? TakeResult::kEmpty : TakeResult::kTaken);
    EXPECT_EQ(env.Header(kOffsetReadOffset), 12 + c.readAfter * kBlockSize);
    if (c.taken < 0) {
      // The header is compared too, so a process that finds nothing for itself leaves the read
      // offset where it was.
      EXPECT_TRUE(env.ring == before) << "nothing changed";
      continue;
    }
    // The digit that Lay put in the gcid is the slot's index, so it shows which block was copied.
    EXPECT_EQ(block.gcid[1], u'0' + c.taken);
    // Marked taken by this process, emptied for a reader of the fixed layout; nothing else
    // but the read offset changed.
    const std::int32_t at = 12 + c.taken * kBlockSize;
    ipc::BlockTag tag;
    // This must hold for a block that came untagged as well: taking it leaves a tag with this
    // process and the taken state.
    ASSERT_TRUE(ipc::ReadTag(env.ring.data() + at, &tag));
    EXPECT_EQ(tag.state, kTaken);
    EXPECT_EQ(tag.process, kSelf);
    EXPECT_EQ(env.BlockAt(at).url[0], 0);
    // Starts at 4 to leave out the read offset, which may have moved; the rest of the header must
    // be as it was.
    EXPECT_EQ(std::memcmp(env.ring.data() + 4, before.data() + 4, at - 4), 0);
    EXPECT_EQ(std::memcmp(env.ring.data() + at + kBlockSize, before.data() + at + kBlockSize,
                          before.size() - at - kBlockSize),
              0);
    // A second call may find another block or none. Either is fine, as long as the same block does
    // not come back.
    if (client.Take(&block) == TakeResult::kTaken) {
      EXPECT_NE(block.gcid[1], u'0' + c.taken) << "taken once";
    }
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
  // A lock it cannot have for a whole wait: its holder ended holding it (no live holder keeps it
  // past 30 ms), so the event is set once and waited on again; still nothing written.
  env.waitResult = 258;
  env.waits = env.sets = 0;
  EXPECT_FALSE(client.ReportDuration(5));
  EXPECT_EQ(env.waits, 2);
  EXPECT_EQ(env.sets, 1);
  auto block = std::make_unique<ipc::SnapShotParam>();
  EXPECT_EQ(client.Take(block.get()), TakeResult::kBusy);
  EXPECT_EQ(env.Header(kOffsetDuration), 90000);
  EXPECT_EQ(env.sets, 2);
}

}  // namespace
