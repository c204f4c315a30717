// The tags the channel writes into its blocks: where they go, that a reader of the fixed
// layout never sees them, the naming of a block's process and the withdrawal of a block.
#include "ipc/block_tag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipc/IPCParamWrite.h"
#include "ipc/ring.h"
#include "support/block_view.h"
#include "support/fake_ring_env.h"

namespace {

using ipc::BlockRef;
using ipc::BlockState;
using ipc::BlockTag;
using ipc::kBlockSize;
using ipc::kOffsetReadOffset;
using ipc::kOffsetWriteOffset;
using testing_support::FakeRingEnv;

std::unique_ptr<ipc::SnapShotParam> Block(std::size_t urlUnits, std::size_t pathUnits,
                                          std::size_t gcidUnits, int count = 2) {
  auto b = std::make_unique<ipc::SnapShotParam>();
  std::memset(b.get(), 0, sizeof *b);
  for (std::size_t i = 0; i < urlUnits; ++i) b->url[i] = u'u';
  for (std::size_t i = 0; i < pathUnits; ++i) b->path[i] = u'p';
  for (std::size_t i = 0; i < gcidUnits; ++i) b->gcid[i] = u'g';
  for (int i = 0; i < count; ++i) b->timePoints[i] = 1.5 + i;
  b->count = count;
  return b;
}

// A reader of the fixed layout: takes the block at the read offset and moves it on.
bool FixedLayoutTake(FakeRingEnv* env, ipc::SnapShotParam* out) {
  const std::int32_t read = env->Header(kOffsetReadOffset);
  const std::int32_t write = env->Header(kOffsetWriteOffset);
  if (ipc::RingEmpty(read, write)) return false;
  const std::int32_t at = ipc::BlockPosition(read);
  std::memcpy(out, env->ring.data() + at, kBlockSize);
  env->SetHeader(kOffsetReadOffset, ipc::NextPosition(at));
  return true;
}

class BlockTagTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(channel_.Open()); }

  BlockTag TagAt(std::int32_t at) {
    BlockTag tag{};
    EXPECT_TRUE(ipc::ReadTag(env_.ring.data() + at, &tag)) << at;
    return tag;
  }

  FakeRingEnv env_;
  trace::EtwLogger logger_{&env_};
  ipc::IPCParamWrite channel_{&env_, &logger_};
};

TEST_F(BlockTagTest, ATagGoesPastTheNulOfTheFirstFieldWithRoom) {
  struct Case {
    const char* name;
    std::size_t url, path, gcid;
    std::int32_t place;  // -1: untagged
  };
  const std::int32_t urlEnd = 16384 - 36, pathEnd = 16904 - 36, gcidEnd = 17032 - 36;
  const Case cases[] = {
      {"short strings: the URL's field", 8, 4, 3, urlEnd},
      {"empty URL", 0, 0, 0, urlEnd},
      {"the longest URL that leaves room", 8173, 4, 3, urlEnd},
      {"a URL one unit longer: the path's field", 8174, 4, 3, pathEnd},
      {"the longest URL and path: the gcid's", 8191, 259, 45, gcidEnd},
      {"every field too full: untagged", 8191, 242, 46, -1},
  };
  std::uint32_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto block = Block(c.url, c.path, c.gcid);
    EXPECT_EQ(ipc::HasTagRoom(c.url, c.path, c.gcid), c.place >= 0);
    BlockRef sent;
    ASSERT_TRUE(channel_.SendParam(*block, &sent));
    const std::uint8_t* at = env_.ring.data() + sent.position;
    EXPECT_EQ(ipc::TagPlace(at), c.place);
    // A reader of the fixed layout sees every byte as sent.
    EXPECT_TRUE(testing_support::SameFixedLayout(at, *block));
    if (c.place < 0) {
      EXPECT_EQ(sent.seq, 0u);
      EXPECT_EQ(std::memcmp(at, block.get(), kBlockSize), 0);
      continue;
    }
    EXPECT_EQ(sent.seq, ++seq) << "numbered from 1";
    const BlockTag tag = TagAt(sent.position);
    EXPECT_EQ(tag.host, env_.processId);
    EXPECT_EQ(tag.seq, sent.seq);
    EXPECT_EQ(tag.process, 0u);
    EXPECT_EQ(tag.state, BlockState::kUnread);
  }
}

TEST_F(BlockTagTest, AssignNamesTheProcessOfAnUnreadBlockOnly) {
  BlockRef first, second;
  ASSERT_TRUE(channel_.SendParam(*Block(5, 1, 1), &first));
  ASSERT_TRUE(channel_.SendParam(*Block(6, 1, 1), &second));
  channel_.AssignParam(first, 4001);
  EXPECT_EQ(TagAt(first.position).process, 4001u);
  EXPECT_EQ(TagAt(second.position).process, 0u);
  channel_.AssignParam(first, 4002);
  EXPECT_EQ(TagAt(first.position).process, 4001u) << "named once";
  // Another sequence number at the place (the slot written over since): left alone.
  channel_.AssignParam(BlockRef{second.position, second.seq + 30}, 4003);
  EXPECT_EQ(TagAt(second.position).process, 0u);
  EXPECT_EQ(env_.waits, env_.sets);
}

TEST_F(BlockTagTest, WithdrawMarksOurUnreadBlocksAndPassesThemAtTheHead) {
  struct Case {
    const char* name;
    std::vector<int> withdraw;   // indexes of the five blocks sent
    std::vector<int> taken;      // taken by a reader before, out of order
    std::vector<int> withdrawn;  // what the withdrawal marks
    int readAfter;               // the block the read offset stands at
  };
  const Case cases[] = {
      {"the head", {0}, {}, {0}, 1},
      {"the head and what follows it", {0, 1}, {}, {0, 1}, 2},
      {"behind an unread head: the read offset stays", {2}, {}, {2}, 0},
      {"the head, with taken blocks after it", {0}, {1, 2}, {0}, 3},
      {"every block", {0, 1, 2, 3, 4}, {}, {0, 1, 2, 3, 4}, 5},
      {"a taken block is not withdrawn", {1}, {1}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(env_.ring.data(), 0, env_.ring.size());
    std::vector<BlockRef> sent(5);
    for (auto& s : sent) ASSERT_TRUE(channel_.SendParam(*Block(7, 2, 2), &s));
    for (int i : c.taken) {
      BlockTag tag = TagAt(sent[i].position);
      ipc::MarkDone(env_.ring.data() + sent[i].position, tag, BlockState::kTaken, {77, 1});
    }
    std::vector<BlockRef> refs;
    for (int i : c.withdraw) refs.push_back(sent[i]);
    EXPECT_EQ(channel_.WithdrawParams(refs.data(), static_cast<int>(refs.size())),
              static_cast<int>(c.withdrawn.size()));
    for (int i : c.withdrawn) {
      const BlockTag tag = TagAt(sent[i].position);
      EXPECT_EQ(tag.state, BlockState::kWithdrawn) << i;
      EXPECT_EQ(tag.seq, sent[i].seq);
      EXPECT_EQ(env_.BlockAt(sent[i].position).url[0], 0) << "emptied";
    }
    EXPECT_EQ(env_.Header(kOffsetReadOffset), 12 + c.readAfter * kBlockSize);
    EXPECT_EQ(env_.Header(kOffsetWriteOffset), 12 + 5 * kBlockSize);
  }
  EXPECT_EQ(env_.waits, env_.sets);
}

TEST_F(BlockTagTest, WithdrawTouchesNothingButOurOwnBlocks) {
  BlockRef ours;
  ASSERT_TRUE(channel_.SendParam(*Block(3, 1, 1), &ours));
  // Another host's block in the next slot, and an untagged one after it.
  BlockRef theirs;
  env_.processId = 5000;
  ipc::IPCParamWrite other(&env_, &logger_);
  ASSERT_TRUE(other.Open());
  ASSERT_TRUE(other.SendParam(*Block(3, 1, 1), &theirs));
  BlockRef untagged;
  ASSERT_TRUE(channel_.SendParam(*Block(8191, 259, 63), &untagged));
  const std::vector<std::uint8_t> before = env_.ring;
  const BlockRef refs[] = {
      theirs,                                 // another host's, at its own place
      BlockRef{theirs.position, ours.seq},    // our number at another host's block
      BlockRef{untagged.position, ours.seq},  // an untagged block
      BlockRef{ours.position + 1, ours.seq},  // not a slot's position
      BlockRef{-kBlockSize, ours.seq},        // outside the slots
      BlockRef{518772, ours.seq},             // past the last slot
      BlockRef{ours.position, ours.seq + 1},  // the wrong number
      BlockRef{ours.position, 0},             // sent untagged
  };
  EXPECT_EQ(channel_.WithdrawParams(refs, 8), 0);
  EXPECT_TRUE(env_.ring == before);
  other.Close();
}

TEST_F(BlockTagTest, WithdrawSetsAnEventLeftTakenAndTriesOnce) {
  BlockRef sent;
  ASSERT_TRUE(channel_.SendParam(*Block(3, 1, 1), &sent));
  env_.waits = env_.sets = 0;
  env_.waitResult = 258;
  EXPECT_EQ(channel_.WithdrawParams(&sent, 1), 0);
  EXPECT_EQ(env_.waits, 2);
  EXPECT_EQ(env_.sets, 2);
  EXPECT_EQ(TagAt(sent.position).state, BlockState::kUnread);
  env_.waitResult = 0;
  EXPECT_EQ(channel_.WithdrawParams(&sent, 1), 1);
}

// A reader that knows nothing of tags, beside our channel: it gets every block still wanted,
// in order and as sent, and never one withdrawn at the head.
TEST_F(BlockTagTest, AReaderOfTheFixedLayoutGetsTheBlocksStillWanted) {
  std::vector<std::unique_ptr<ipc::SnapShotParam>> blocks;
  std::vector<BlockRef> sent(4);
  for (int i = 0; i < 4; ++i) {
    blocks.push_back(Block(10 + i, 3, 2 + i, 1 + i));
    ASSERT_TRUE(channel_.SendParam(*blocks.back(), &sent[i]));
  }
  ASSERT_EQ(channel_.WithdrawParams(&sent[0], 1), 1);
  ipc::SnapShotParam got;
  ASSERT_TRUE(FixedLayoutTake(&env_, &got));
  EXPECT_TRUE(
      testing_support::SameFixedLayout(reinterpret_cast<const std::uint8_t*>(&got), *blocks[1]));
  EXPECT_EQ(std::u16string(got.url), std::u16string(blocks[1]->url));
  EXPECT_EQ(std::u16string(got.gcid), std::u16string(blocks[1]->gcid));
  EXPECT_EQ(got.count, 2);
  EXPECT_EQ(got.timePoints[1], 2.5);
  EXPECT_EQ(got.timePoints[2], 0.0) << "the unused points stay zero";
  // A block withdrawn behind one still unread reaches it empty: nothing to carry out.
  ASSERT_EQ(channel_.WithdrawParams(&sent[3], 1), 1);
  ASSERT_TRUE(FixedLayoutTake(&env_, &got));
  EXPECT_EQ(std::u16string(got.gcid), std::u16string(blocks[2]->gcid));
  ASSERT_TRUE(FixedLayoutTake(&env_, &got));
  EXPECT_EQ(got.url[0], 0);
  EXPECT_EQ(got.gcid[0], 0);
  EXPECT_FALSE(FixedLayoutTake(&env_, &got));
}

}  // namespace

namespace {

// A send never overwrites nor passes an unread block whose owner lives or cannot be asked
// about: with nobody reading, 30 blocks fit from 12 and the 31st fails with the line 79 message,
// leaving the ring as it was; once the owner is known to have ended, the send goes on.
TEST(FullRingTest, ASendRefusesTheSlotOfARequestStillWanted) {
  struct Case {
    const char* name;
    bool ended;       // the host that sent the blocks has ended
    bool unknowable;  // the system will not say whether it runs
    bool placed;
  };
  const Case cases[] = {{"its host lives", false, false, false},
                        {"its host cannot be asked about", true, true, false},
                        {"its host has ended", true, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRingEnv env;
    trace::EtwLogger logger(&env);
    testing_support::EnableLogger(&logger);
    env.processId = 4100;
    ipc::IPCParamWrite sender(&env, &logger);
    ASSERT_TRUE(sender.Open());
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(sender.SendParam(*Block(4, 1, 1))) << i;
    if (c.ended) env.starts[4100] = 0;
    if (c.unknowable) env.unknowable.insert(4100);
    env.processId = 4200;
    env.mappingShared = true;
    ipc::IPCParamWrite next(&env, &logger);
    ASSERT_TRUE(next.Open());
    env.ClearLines();
    const std::vector<std::uint8_t> before = env.ring;
    BlockRef sent;
    EXPECT_EQ(next.SendParam(*Block(5, 1, 1), &sent), c.placed);
    if (c.placed) {
      EXPECT_EQ(sent.position, 12);
      continue;
    }
    EXPECT_TRUE(env.ring == before) << "nothing changed";
    EXPECT_EQ(env.lines(), std::vector<std::u16string>{testing_support::LogLine(
                               u".\\IPCParamWrite", u"IPCParamWrite::SendParam", 79,
                               u"[Quorvane] 共享内存已满: 下一位置的参数块尚未被其进程读取..."
                               u"操作已返回")});
  }
}

// The first opener of a ring nobody else holds clears it only when no block in it waits for a
// process or host that lives (or cannot be asked about); a killed host's blocks named for its
// live processes stay, and their processes take them.
TEST(ClearingOpenTest, KeepsBlocksOfLiveProcessesAndClearsTheRest) {
  struct Case {
    const char* name;
    bool processEnded, processUnknowable;
    bool kept;
  };
  const Case cases[] = {{"the named process lives", false, false, true},
                        {"the named process cannot be asked about", true, true, true},
                        {"the named process has ended", true, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRingEnv env;
    trace::EtwLogger logger(&env);
    env.processId = 4100;
    ipc::IPCParamWrite killed(&env, &logger);
    ASSERT_TRUE(killed.Open());
    BlockRef sent;
    ASSERT_TRUE(killed.SendParam(*Block(4, 1, 1), &sent));
    killed.AssignParam(sent, 4101);
    env.starts[4100] = 0;  // the host is killed, its process not yet at the ring
    if (c.processEnded) env.starts[4101] = 0;
    if (c.processUnknowable) env.unknowable.insert(4101);
    env.SetHeader(ipc::kOffsetDuration, 1234);
    env.processId = 4200;
    ipc::IPCParamWrite opener(&env, &logger);
    ASSERT_TRUE(opener.Open());
    EXPECT_EQ(env.Header(ipc::kOffsetDuration), c.kept ? 1234 : 0);
    BlockTag tag{};
    EXPECT_EQ(
        ipc::ReadTag(env.ring.data() + sent.position, &tag) && tag.state == BlockState::kUnread,
        c.kept);
    if (!c.kept) {
      EXPECT_TRUE(
          std::all_of(env.ring.begin(), env.ring.end(), [](std::uint8_t b) { return b == 0; }));
      continue;
    }
    ipc::SnapShotParam out;
    EXPECT_TRUE(ipc::TakeOwnBlock(env.ring.data(), {4101, FakeRingEnv::kStartOf}, {1, 1}, &out));
    EXPECT_EQ(out.url[0], u'u');
  }
}

}  // namespace
