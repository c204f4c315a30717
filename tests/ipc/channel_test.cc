// The channel against an in-process ring: open, the offset rules of a send, the duration
// read, CalcSnapTime and close. (The tags: tag_test.cc.)
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "ipc/IPCParamWrite.h"
#include "ipc/claims.h"
#include "ipc/ring.h"
#include "support/channel_lines.h"
#include "support/fake_ring_env.h"

namespace {

using ipc::kBlockSize;
using ipc::kOffsetDuration;
using ipc::kOffsetReadOffset;
using ipc::kOffsetWriteOffset;
using ipc::kRingSize;
using testing_support::FakeRingEnv;
using testing_support::LogLine;

const std::u16string kLine70 = testing_support::SendNotReadyLine();
const std::u16string kLine76 = testing_support::SendTimedOutLine();
const std::u16string kLine67 = testing_support::ReopenedLine();

std::u16string RefusedLine(const std::u16string& name) {
  const std::u16string text = u"[Quorvane] 共享内存或事件 " + name +
                              u" 已存在但属于其他用户或不安全(类型、权限或大小不符), 已拒绝使用";
  return LogLine(u".\\IPCParamWrite", u"IPCParamWrite::Open", 41, text.c_str());
}

// A block whose every byte depends on seed, so a copy can be told from its neighbours.
std::unique_ptr<ipc::SnapShotParam> MakeBlock(unsigned seed) {
  auto block = std::make_unique<ipc::SnapShotParam>();
  auto* bytes = reinterpret_cast<std::uint8_t*>(block.get());
  std::mt19937 rng(seed);
  for (int i = 0; i < kBlockSize; ++i) bytes[i] = static_cast<std::uint8_t>(rng() | 1);
  return block;
}

// Sends and gives where the block went.
bool SendAt(ipc::IPCParamWrite& channel, const ipc::SnapShotParam& block, std::int32_t* at) {
  ipc::BlockRef sent;
  const bool ok = channel.SendParam(block, &sent);
  *at = sent.position;
  return ok;
}

bool BlockAt(const FakeRingEnv& env, std::int32_t at, const ipc::SnapShotParam& block) {
  return std::memcmp(env.ring.data() + at, &block, kBlockSize) == 0;
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::EnableLogger(&logger_);
    ASSERT_TRUE(channel_.Open());
    env_.waits = env_.sets = 0;  // the open's look at the ring
  }

  FakeRingEnv env_;
  trace::EtwLogger logger_{&env_};
  ipc::IPCParamWrite channel_{&env_, &logger_};
};

// A ring another process holds is left as it is found, since its blocks may be waiting there.
TEST(ChannelOpenTest, UsesTheNamesAndKeepsTheRingItFinds) {
  FakeRingEnv env;
  env.mappingShared = true;
  trace::EtwLogger logger(&env);
  ipc::IPCParamWrite channel(&env, &logger);
  std::memset(env.ring.data(), 0x77, env.ring.size());
  EXPECT_TRUE(channel.Open());
  EXPECT_EQ(env.mappingName, u"SnapShotShareMemC9DD152E37AA4CE3A43113093051C028");
  EXPECT_EQ(env.eventName, u"SnapShotEvent6B2D6221B3DE423E9526AB09632E95B2}");
  EXPECT_EQ(env.mappingSize, 524288u);
  for (std::uint8_t b : env.ring) ASSERT_EQ(b, 0x77);
  // A second open while the view is held changes nothing.
  env.ring[100] = 1;
  EXPECT_TRUE(channel.Open());
  EXPECT_EQ(env.mappingCreates, 1);
  EXPECT_EQ(env.ring[100], 1);
  EXPECT_EQ(env.waits + env.sets, 0);
}

TEST(ChannelOpenTest, AnyMissingPieceLeavesItNotReady) {
  struct Case {
    const char* name;
    bool failMapping, failView, failEvent;
  };
  const Case cases[] = {
      {"mapping", true, false, false},
      {"view", false, true, false},
      {"event", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRingEnv env;
    env.failMapping = c.failMapping;
    env.failView = c.failView;
    env.failEvent = c.failEvent;
    trace::EtwLogger logger(&env);
    testing_support::EnableLogger(&logger);
    ipc::IPCParamWrite channel(&env, &logger);
    EXPECT_FALSE(channel.Open());
    EXPECT_FALSE(channel.ready());
    // The event is made even when the mapping failed.
    EXPECT_EQ(env.eventName, u"SnapShotEvent6B2D6221B3DE423E9526AB09632E95B2}");
    auto block = MakeBlock(1);
    EXPECT_FALSE(channel.SendParam(*block));
    EXPECT_EQ(channel.ReadDuration(), 0);
    EXPECT_EQ(channel.CalcSnapTime(0.5), 0);
    EXPECT_EQ(env.waits + env.sets, 0) << "the event is not touched";
    EXPECT_EQ(env.lines(), std::vector<std::u16string>{kLine70});
  }
}

TEST(ChannelOpenTest, ARefusedObjectIsLoggedOnce) {
  struct Case {
    const char* name;
    std::uint32_t mappingError;  // 0: the mapping is had
    std::uint32_t eventError;
    std::vector<std::u16string> lines;
  };
  const std::u16string mapping = u"SnapShotShareMemC9DD152E37AA4CE3A43113093051C028";
  const std::u16string event = u"SnapShotEvent6B2D6221B3DE423E9526AB09632E95B2}";
  const Case cases[] = {
      {"ring refused", os::kErrorAccessDenied, 0, {RefusedLine(mapping), kLine70}},
      {"event refused", 0, os::kErrorAccessDenied, {RefusedLine(event), kLine70}},
      {"both refused",
       os::kErrorAccessDenied,
       os::kErrorAccessDenied,
       {RefusedLine(mapping), kLine70}},
      {"ring failed otherwise", os::kErrorFileNotFound, 0, {kLine70}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRingEnv env;
    env.failMapping = c.mappingError != 0;
    env.mappingError = c.mappingError;
    env.failEvent = c.eventError != 0;
    env.eventError = c.eventError;
    trace::EtwLogger logger(&env);
    testing_support::EnableLogger(&logger);
    ipc::IPCParamWrite channel(&env, &logger);
    EXPECT_FALSE(channel.Open());
    EXPECT_FALSE(channel.SendParam(*MakeBlock(1)));
    EXPECT_EQ(env.lines(), c.lines);
  }
}

// Header before the sends, how many sends, and where the last block went with the header after.
// A send that overwrites the block at the read offset, or would leave the write offset where
// the read offset stands, moves the read offset past them: the ring never looks empty while
// blocks remain unread (here the zero blocks of a fresh ring count as unread). A read offset
// that does not lead to the write offset is set to the block sent.
struct SendCase {
  const char* name;
  std::int32_t readBefore;
  std::int32_t writeBefore;
  int sends;
  std::int32_t lastAt;
  std::int32_t readAfter;
  std::int32_t writeAfter;
};

std::vector<SendCase> SendCases() {
  std::vector<SendCase> cases = {
      {"first send", 0, 0, 1, 12, 12, 17304},
      {"thirtieth send", 0, 0, 30, 501480, 12, 518772},
      {"thirty-first send wraps", 0, 0, 31, 12, 34596, 17304},
      {"block would end at the region's end", 12, 506996, 1, 12, 12, 17304},
      {"off-slot position is kept", 12, 13, 1, 13, 13, 17305},
      {"negative write offset", 12, -5, 1, 12, 12, 17304},
      {"largest write offset", 12, INT_MAX, 1, 12, 12, 17304},
      {"read offset 0", 0, 17304, 1, 17304, 12, 34596},
      {"read offset -1", -1, 17304, 1, 17304, 12, 34596},
      {"read offset 34,596 runs one block ahead", 34596, 0, 31, 12, 34596, 17304},
      // Past the thirtieth slot, even where the whole block would still fit in the region.
      {"block would pass the last slot", 12, 501481, 1, 12, 12, 17304},
      {"block would end one byte short of the end", 12, 506995, 1, 12, 12, 17304},
      {"write offset just past the last slot", 12, 518772, 1, 12, 34596, 17304},
  };
  for (std::int32_t w = 1; w <= 11; ++w)
    cases.push_back({"write offset inside the header", 12, w, 1, 12, 12, 17304});
  return cases;
}

TEST_F(ChannelTest, SendPlacesBlocksByTheOffsetRules) {
  for (const SendCase& c : SendCases()) {
    SCOPED_TRACE(std::string(c.name) + ", write offset " + std::to_string(c.writeBefore));
    std::memset(env_.ring.data(), 0, kRingSize);
    env_.SetHeader(kOffsetReadOffset, c.readBefore);
    env_.SetHeader(kOffsetWriteOffset, c.writeBefore);
    std::unique_ptr<ipc::SnapShotParam> block;
    std::int32_t at = -1;
    for (int i = 0; i < c.sends; ++i) {
      block = MakeBlock(static_cast<unsigned>(i));
      ASSERT_TRUE(SendAt(channel_, *block, &at));
    }
    EXPECT_EQ(at, c.lastAt);
    EXPECT_TRUE(BlockAt(env_, c.lastAt, *block));
    EXPECT_EQ(env_.Header(kOffsetReadOffset), c.readAfter);
    EXPECT_EQ(env_.Header(kOffsetWriteOffset), c.writeAfter);
    EXPECT_EQ(env_.Header(kOffsetDuration), 0);
  }
  EXPECT_EQ(env_.lastWaitMs, 200u);
  EXPECT_EQ(env_.waits, env_.sets) << "every wait is paired with a set";
  EXPECT_TRUE(env_.lines().empty());
}

TEST_F(ChannelTest, ThirtyOneSendsFillEverySlotThenOverwriteTheFirst) {
  std::vector<std::int32_t> places;
  for (int i = 0; i < 31; ++i) {
    std::int32_t at = -1;
    ASSERT_TRUE(SendAt(channel_, *MakeBlock(static_cast<unsigned>(i)), &at));
    places.push_back(at);
  }
  for (int k = 0; k < 30; ++k) EXPECT_EQ(places[k], 12 + k * kBlockSize);
  EXPECT_EQ(places[30], 12);
  EXPECT_TRUE(BlockAt(env_, 12, *MakeBlock(30)));
  EXPECT_TRUE(BlockAt(env_, 17304, *MakeBlock(1)));
}

// Header values around every edge, plus a seeded sample of the rest: the only bytes a send
// changes are one whole block inside 12..518,771 and the two offsets.
TEST_F(ChannelTest, SendNeverWritesOutsideTheSlotsWhateverTheHeaderSays) {
  std::vector<std::int32_t> values = {
      INT_MIN,     INT_MIN + 1, -kBlockSize,          -1,
      INT_MAX - 1, INT_MAX,     INT_MAX - kBlockSize, INT_MAX - kBlockSize + 1};
  for (std::int32_t v = 0; v <= 13; ++v) values.push_back(v);
  for (std::int32_t k = 0; k <= 30; ++k)
    for (std::int32_t d = -2; d <= 2; ++d) values.push_back(12 + k * kBlockSize + d);
  for (std::int32_t base : {506996, 518772, 524288, 524288 - kBlockSize / 2})
    for (std::int32_t d = -3; d <= 3; ++d) values.push_back(base + d);
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) values.push_back(static_cast<std::int32_t>(rng()));
  for (int i = 0; i < 300; ++i) values.push_back(static_cast<std::int32_t>(rng() % 600000));

  const auto block = MakeBlock(99);
  std::vector<std::uint8_t> before(kRingSize, 0xA5);
  const std::int32_t reads[] = {INT_MIN, -1, 0, 5, 12, 34596, 518772, INT_MAX};
  int checked = 0;
  for (std::int32_t write : values) {
    const std::int32_t read = reads[checked++ % (sizeof reads / sizeof reads[0])];
    std::memcpy(env_.ring.data(), before.data(), kRingSize);
    env_.SetHeader(kOffsetReadOffset, read);
    env_.SetHeader(kOffsetWriteOffset, write);
    std::int32_t at = -1;
    ASSERT_TRUE(SendAt(channel_, *block, &at));
    SCOPED_TRACE("write offset " + std::to_string(write));
    ASSERT_GE(at, 12);
    ASSERT_LE(at + kBlockSize - 1, 518771);
    if (write >= 12 && write <= 501480) {
      EXPECT_EQ(at, write);
    }
    ASSERT_TRUE(BlockAt(env_, at, *block));
    ASSERT_EQ(std::memcmp(env_.ring.data() + 12, before.data() + 12, at - 12), 0);
    ASSERT_EQ(std::memcmp(env_.ring.data() + at + kBlockSize, before.data() + at + kBlockSize,
                          kRingSize - at - kBlockSize),
              0);
    EXPECT_EQ(env_.Header(kOffsetWriteOffset), at + kBlockSize);
    // Whatever the read offset was, the block just sent is the newest unread one.
    std::int32_t unread[ipc::kSlotCount];
    const int n = ipc::UnreadPositions(env_.Header(kOffsetReadOffset),
                                       env_.Header(kOffsetWriteOffset), unread);
    ASSERT_GT(n, 0);
    EXPECT_EQ(unread[n - 1], at);
    if (read > 0 && ipc::Reaches(read, write > 0 ? write : 12) &&
        !ipc::Overlaps(ipc::BlockPosition(read), at) && read != at + kBlockSize)
      EXPECT_EQ(env_.Header(kOffsetReadOffset), read) << "a read offset not in the way stays";
    ASSERT_EQ(env_.Header(kOffsetDuration), static_cast<std::int32_t>(0xA5A5A5A5u));
  }
}

TEST_F(ChannelTest, FailedWaitLogsLine76SetsTheEventAndLeavesTheRing) {
  for (std::uint32_t answer : {258u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(answer);
    env_.ClearLines();
    env_.waits = env_.sets = 0;
    env_.waitResult = answer;
    env_.SetHeader(kOffsetWriteOffset, 34596);
    const std::vector<std::uint8_t> before = env_.ring;
    EXPECT_FALSE(channel_.SendParam(*MakeBlock(3)));
    EXPECT_EQ(env_.lastWaitMs, 200u);
    EXPECT_EQ(env_.waits, 1);
    EXPECT_EQ(env_.sets, 1);
    EXPECT_TRUE(env_.ring == before);
    EXPECT_EQ(env_.lines(), std::vector<std::u16string>{kLine76});
  }
}

TEST_F(ChannelTest, ClosedChannelFailsAtOnceWithoutTheEvent) {
  channel_.Close();
  EXPECT_EQ(env_.order, "unmap mapping event ");
  EXPECT_FALSE(channel_.ready());
  EXPECT_FALSE(channel_.SendParam(*MakeBlock(4)));
  EXPECT_FALSE(channel_.SendParam(*MakeBlock(5)));
  EXPECT_EQ(channel_.ReadDuration(), 0);
  EXPECT_EQ(channel_.CalcSnapTime(0.5), 0);
  const ipc::BlockRef sent{12, 1};
  EXPECT_EQ(channel_.WithdrawParams(&sent, 1), 0);
  channel_.AssignParam(sent, 4001);
  EXPECT_EQ(env_.waits + env_.sets, 0);
  EXPECT_EQ(env_.lines(), (std::vector<std::u16string>{kLine70, kLine70}));
  channel_.Close();  // closing again releases nothing twice
  EXPECT_EQ(env_.order, "unmap mapping event ");
}

// Names that no longer lead to the objects held: the next send opens them again, says so once
// and places its block; a closed channel is never reopened.
TEST_F(ChannelTest, ASendOpensRemovedObjectsAgainFirst) {
  ASSERT_TRUE(channel_.SendParam(*MakeBlock(1)));
  EXPECT_EQ(env_.mappingCreates, 1);
  env_.namesCurrent = false;
  env_.ring.assign(kRingSize, 0);  // the new ring
  auto block = MakeBlock(2);
  std::int32_t at = -1;
  ASSERT_TRUE(SendAt(channel_, *block, &at));
  EXPECT_EQ(env_.order, "unmap mapping event ");
  EXPECT_EQ(env_.mappingCreates, 2);
  EXPECT_EQ(at, 12);
  EXPECT_TRUE(BlockAt(env_, 12, *block));
  EXPECT_EQ(env_.lines(), std::vector<std::u16string>{kLine67});
  env_.namesCurrent = true;
  env_.ClearLines();
  ASSERT_TRUE(channel_.SendParam(*block));
  EXPECT_TRUE(env_.lines().empty());

  // The objects cannot be had again: the send fails as on a channel that is not ready.
  env_.namesCurrent = false;
  env_.failMapping = true;
  EXPECT_FALSE(channel_.SendParam(*block));
  EXPECT_FALSE(channel_.SendParam(*block));
  EXPECT_EQ(env_.lines(), (std::vector<std::u16string>{kLine67, kLine70, kLine70}));
  EXPECT_EQ(env_.mappingCreates, 3);

  channel_.Close();
  const int checks = env_.nameChecks;
  EXPECT_FALSE(channel_.SendParam(*block));
  EXPECT_EQ(env_.nameChecks, checks) << "a closed channel stays closed";
  EXPECT_EQ(env_.mappingCreates, 3);
}

TEST_F(ChannelTest, DurationReadTakesTheLockForAtMost30Ms) {
  env_.SetHeader(kOffsetDuration, 90000);
  EXPECT_EQ(channel_.ReadDuration(), 90000);
  EXPECT_EQ(env_.lastWaitMs, 30u);
  EXPECT_EQ(env_.sets, 1);
  for (std::uint32_t answer : {258u, 0xFFFFFFFFu}) {
    env_.waitResult = answer;
    env_.sets = 0;
    EXPECT_EQ(channel_.ReadDuration(), 0);
    EXPECT_EQ(env_.sets, 1) << "set even after a failed wait";
  }
  EXPECT_TRUE(env_.lines().empty());
}

TEST_F(ChannelTest, CalcSnapTimeScalesTheReportedDuration) {
  struct Case {
    std::int32_t duration;
    double ratio;
    std::int32_t ms;
    bool readsDuration;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {90000, 0.0, 0, false},
      {90000, 1.0, 0, false},
      {90000, -0.5, 0, false},
      {90000, 1.5, 0, false},
      {90000, nan, 0, false},
      {90000, -nan, 0, false},
      {90000, 0.5, 45000, true},
      {1, 0.999, 0, true},
      {-1000, 0.25, -250, true},
      {0, 0.5, 0, true},
      {INT_MAX, 0.999999, 2147481499, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.duration) + " x " + std::to_string(c.ratio));
    env_.SetHeader(kOffsetDuration, c.duration);
    env_.waits = 0;
    EXPECT_EQ(channel_.CalcSnapTime(c.ratio), c.ms);
    EXPECT_EQ(env_.waits, c.readsDuration ? 1 : 0);
  }
}

}  // namespace

// The event of a process killed while it held it: the monitor thread's withdrawal waits on it
// (here until the test lets it go), and meanwhile the script thread's send and duration read
// each wait on the event alone, never on the withdrawal, so their own waits (200 ms, 30 ms)
// bound them.
class StuckEventEnv : public FakeRingEnv {
 public:
  std::uint32_t WaitEvent(os::Handle, std::uint32_t ms) override {
    std::unique_lock<std::mutex> hold(mutex_);
    if (std::this_thread::get_id() != script_) {
      stuck_ = true;
      changed_.notify_all();
      changed_.wait(hold, [this] { return released_; });
      return 258;
    }
    scriptWaits_.push_back(ms);
    return os::kWaitObject0;
  }
  void SetEvent(os::Handle) override {}
  void AwaitStuck() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return stuck_; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::uint32_t> ScriptWaits() {
    std::lock_guard<std::mutex> hold(mutex_);
    return scriptWaits_;
  }

 private:
  const std::thread::id script_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stuck_ = false;
  bool released_ = false;
  std::vector<std::uint32_t> scriptWaits_;
};

TEST(ChannelWaitsTest, SendAndDurationReadNeverWaitForAWithdrawal) {
  StuckEventEnv env;
  env.mappingShared = true;  // no look at the ring at the open
  trace::EtwLogger logger(&env);
  ipc::IPCParamWrite channel(&env, &logger);
  ASSERT_TRUE(channel.Open());
  ipc::BlockRef sent;
  ASSERT_TRUE(channel.SendParam(*MakeBlock(1), &sent));
  std::thread monitor([&] { channel.WithdrawParams(&sent, 1); });
  env.AwaitStuck();
  // Were either to wait for the withdrawal, it would never return: the test would hang here.
  EXPECT_TRUE(channel.SendParam(*MakeBlock(2)));
  EXPECT_EQ(channel.CalcSnapTime(0.5), 0);
  env.Release();
  monitor.join();
  EXPECT_EQ(env.ScriptWaits(), (std::vector<std::uint32_t>{200, 200, 30}));
  channel.Close();
}
