// The channel under its real names against a second, real process that holds the lock.
// Run alone: it uses the session's ring (ctest RESOURCE_LOCK "ring").
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/IPCParamWrite.h"
#include "support/block_view.h"
#include "support/channel_lines.h"
#include "support/log_capture.h"
#include "support/test_process.h"
#include "support/text.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/named_object_file.h"
#endif

namespace {

using testing_support::Utf16;
#if !defined(_WIN32)
using testing_support::NamedObjectFile;
#endif

using testing_support::LogLine;

const std::u16string kLine70 = testing_support::SendNotReadyLine();
const std::u16string kLine76 = testing_support::SendTimedOutLine();
const std::u16string kLine67 = testing_support::ReopenedLine();

std::string ReadyName() {
  return "QuorvaneTestReady-" + std::to_string(testing_support::ProcessId());
}

// Child: takes the ring's event, tells the parent through the ready event, keeps the lock for
// holdMs and gives it back. Exit codes: 0 done, 2 no event, 3 lock not had, 4 no ready event.
int HoldLockChild(int holdMs, const std::string& readyName) {
  os::Env* env = os::Env::Default();
  os::Handle lock = env->OpenNamedEvent(ipc::kEventName);
  if (!lock) return 2;
  if (env->WaitEvent(lock, 5000) != os::kWaitObject0) return 3;
  os::Handle ready = env->OpenNamedEvent(Utf16(readyName).c_str());
  if (!ready) return 4;
  env->SetEvent(ready);
  env->SleepMs(static_cast<std::uint32_t>(holdMs));
  env->SetEvent(lock);
  env->CloseEvent(ready);
  env->CloseEvent(lock);
  return 0;
}

class RealRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::EnableLogger(&logger_);
    ASSERT_TRUE(channel_.Open());
    // Our own view of the ring and handle of the lock, as a snapshot process has them.
    mapping_ = env_.OpenSharedMemory(ipc::kSharedMemoryName, ipc::kRingSize);
    ASSERT_NE(mapping_, nullptr);
    ring_ = static_cast<std::uint8_t*>(env_.MapView(mapping_, ipc::kRingSize));
    ASSERT_NE(ring_, nullptr);
    lock_ = env_.OpenNamedEvent(ipc::kEventName);
    ASSERT_NE(lock_, nullptr);
    ready_ = env_.CreateNamedEvent(Utf16(ReadyName()).c_str());
    ASSERT_NE(ready_, nullptr);
    env_.WaitEvent(ready_, 0);  // unsignalled until the child says so
  }
  void TearDown() override {
    // The blocks of this very process, alive, would stay for the next test's open.
    if (ring_) std::memset(ring_, 0, ipc::kRingSize);
    if (ring_) env_.UnmapView(ring_, ipc::kRingSize);
    if (mapping_) env_.CloseSharedMemory(mapping_);
    if (lock_) env_.CloseEvent(lock_);
    if (ready_) env_.CloseEvent(ready_);
    channel_.Close();
#if !defined(_WIN32)
    // A named object outlives its handles here.
    unlink(NamedObjectFile(Utf16(ReadyName())).c_str());
#endif
  }

  // Starts a child that holds the lock for holdMs; returns once it holds it.
  void StartHolder(testing_support::TestProcess* child, int holdMs) {
    ASSERT_TRUE(child->Start(testing_support::SelfPath(),
                             {"--child=hold", std::to_string(holdMs), ReadyName()}));
    ASSERT_EQ(env_.WaitEvent(ready_, 10000), os::kWaitObject0) << "the child never took the lock";
  }

  std::int32_t Header(std::size_t offset) {
    std::int32_t v;
    std::memcpy(&v, ring_ + offset, sizeof v);
    return v;
  }

  testing_support::LogCaptureEnv env_{os::Env::Default()};
  trace::EtwLogger logger_{&env_};
  ipc::IPCParamWrite channel_{&env_, &logger_};
  os::Handle mapping_ = nullptr;
  std::uint8_t* ring_ = nullptr;
  os::Handle lock_ = nullptr;
  os::Handle ready_ = nullptr;
};

TEST_F(RealRingTest, ABlockSentIsSeenByAnotherOpenerOfTheRing) {
  // A snapshot process of an earlier test may still hold the ring, which then is not cleared
  // at open: start from a fresh header.
  ASSERT_EQ(env_.WaitEvent(lock_, 1000), os::kWaitObject0);
  std::memset(ring_, 0, ipc::kHeaderSize);
  env_.SetEvent(lock_);
  auto block = std::make_unique<ipc::SnapShotParam>();
  std::memcpy(block->url, u"file.mp4", sizeof u"file.mp4");
  block->count = 1;
  ipc::BlockRef sent;
  ASSERT_TRUE(channel_.SendParam(*block, &sent));
  EXPECT_EQ(sent.position, 12);
  EXPECT_TRUE(testing_support::SameFixedLayout(ring_ + 12, *block));
  EXPECT_EQ(Header(ipc::kOffsetReadOffset), 12);
  EXPECT_EQ(Header(ipc::kOffsetWriteOffset), 17304);
  EXPECT_EQ(env_.WaitEvent(lock_, 0), os::kWaitObject0) << "the send released the lock";
  env_.SetEvent(lock_);
}

TEST_F(RealRingTest, SendFailsWhileAnotherProcessHoldsTheLock) {
  auto block = std::make_unique<ipc::SnapShotParam>();
  block->count = 3;
  ASSERT_TRUE(channel_.SendParam(*block));
  const std::vector<std::uint8_t> before(ring_, ring_ + ipc::kRingSize);
  env_.ClearLines();

  // Held well past the 200 ms the send waits, so a slow start of the wait cannot let it through.
  testing_support::TestProcess child;
  StartHolder(&child, 400);
  EXPECT_FALSE(channel_.SendParam(*block));
  EXPECT_EQ(env_.lines(), std::vector<std::u16string>{kLine76});
  EXPECT_TRUE(std::memcmp(before.data(), ring_, ipc::kRingSize) == 0) << "the ring changed";
  // The failed send set the event under the holder: it can be taken at once.
  EXPECT_EQ(env_.WaitEvent(lock_, 0), os::kWaitObject0);
  EXPECT_EQ(child.Wait(10000), 0);
  // The holder's own set afterwards leaves one signal for the next send.
  EXPECT_TRUE(channel_.SendParam(*block));
}

// Held well past the 30 ms the read waits, so a slow start of the wait cannot let it through.
TEST_F(RealRingTest, DurationReadGivesZeroWhileAnotherProcessHoldsTheLock) {
  ASSERT_EQ(env_.WaitEvent(lock_, 1000), os::kWaitObject0);
  const std::int32_t duration = 90000;
  std::memcpy(ring_ + ipc::kOffsetDuration, &duration, sizeof duration);
  env_.SetEvent(lock_);
  ASSERT_EQ(channel_.ReadDuration(), 90000);

  testing_support::TestProcess child;
  StartHolder(&child, 100);
  EXPECT_EQ(channel_.ReadDuration(), 0);
  EXPECT_EQ(env_.WaitEvent(lock_, 0), os::kWaitObject0) << "set after the failed wait";
  env_.SetEvent(lock_);
  EXPECT_EQ(child.Wait(10000), 0);
  EXPECT_EQ(channel_.CalcSnapTime(0.5), 45000);
  EXPECT_TRUE(env_.lines().empty());
}

// A second host of the session opens the channel while the first one's blocks wait in the
// ring: they stay, and both channels go on writing into the one ring.
TEST_F(RealRingTest, ASecondOpenKeepsTheBlocksOfTheFirst) {
  auto block = std::make_unique<ipc::SnapShotParam>();
  block->count = 7;
  ASSERT_TRUE(channel_.SendParam(*block));
  testing_support::LogCaptureEnv env(os::Env::Default());
  trace::EtwLogger logger(&env);
  ipc::IPCParamWrite second(&env, &logger);
  ASSERT_TRUE(second.Open());
  EXPECT_TRUE(testing_support::SameFixedLayout(ring_ + 12, *block)) << "the ring was cleared";
  EXPECT_EQ(Header(ipc::kOffsetWriteOffset), 17304);
  ipc::BlockRef sent;
  ASSERT_TRUE(second.SendParam(*block, &sent));
  EXPECT_EQ(sent.position, 17304);
  second.Close();
}

#if !defined(_WIN32)

// The objects removed under a running channel (as a session cleanup does): the next send
// opens them again, says so once, and its block reaches a newly started reader.
TEST_F(RealRingTest, ASendAfterTheRingWasRemovedOpensItAgain) {
  auto block = std::make_unique<ipc::SnapShotParam>();
  block->count = 5;
  ASSERT_TRUE(channel_.SendParam(*block));
  env_.ClearLines();
  for (const char16_t* name : {ipc::kSharedMemoryName, ipc::kEventName})
    ASSERT_EQ(unlink(NamedObjectFile(name).c_str()), 0);
  block->count = 6;
  ASSERT_TRUE(channel_.SendParam(*block));
  ASSERT_TRUE(channel_.SendParam(*block));
  EXPECT_EQ(env_.lines(), std::vector<std::u16string>{kLine67}) << "logged once";
  os::Handle mapping = env_.OpenSharedMemory(ipc::kSharedMemoryName, ipc::kRingSize);
  ASSERT_NE(mapping, nullptr);
  auto* ring = static_cast<std::uint8_t*>(env_.MapView(mapping, ipc::kRingSize));
  ASSERT_NE(ring, nullptr);
  std::int32_t count = 0;
  std::memcpy(&count, ring + 12 + offsetof(ipc::SnapShotParam, count), sizeof count);
  EXPECT_EQ(count, 6) << "the first block after the removal is in the new ring";
  env_.UnmapView(ring, ipc::kRingSize);
  env_.CloseSharedMemory(mapping);
}

// Someone else's object, or no sound object at all, under a real name: the channel stays not
// ready, says once why, and the event is not used. The squatter is removed afterwards so the
// next open makes a proper ring.
TEST(SquattedRingTest, ChannelStaysNotReadyAndSaysWhy) {
  enum class Kind { kFile, kDirectory, kLink };
  struct Case {
    const char* name;
    const char16_t* object;
    Kind kind;
    off_t size;
    mode_t mode;
    bool foreignOwner;
  };
  const Case cases[] = {
      {"ring of the wrong size", ipc::kSharedMemoryName, Kind::kFile, 65536, 0600, false},
      {"ring left at size 0, readable", ipc::kSharedMemoryName, Kind::kFile, 0, 0644, false},
      {"ring is a directory", ipc::kSharedMemoryName, Kind::kDirectory, 0, 0700, false},
      {"ring is a link", ipc::kSharedMemoryName, Kind::kLink, 0, 0600, false},
      {"another user's ring", ipc::kSharedMemoryName, Kind::kFile, 524288, 0600, true},
      {"another user's event", ipc::kEventName, Kind::kFile, 4, 0600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreignOwner && geteuid() != 0) {
      std::printf("skipped \"%s\": needs root to give an object away\n", c.name);
      continue;
    }
    const std::string path = NamedObjectFile(c.object);
    unlink(path.c_str());
    if (c.kind == Kind::kDirectory) {
      ASSERT_EQ(mkdir(path.c_str(), c.mode), 0);
    } else if (c.kind == Kind::kLink) {
      ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
    } else {
      const int fd = testing_support::SquatNamedObject(c.object, c.size, c.mode);
      ASSERT_GE(fd, 0);
      if (c.foreignOwner) {
        ASSERT_EQ(fchown(fd, 65534, 65534), 0);
      }
      close(fd);
    }

    testing_support::LogCaptureEnv env(os::Env::Default());
    trace::EtwLogger logger(&env);
    testing_support::EnableLogger(&logger);
    ipc::IPCParamWrite channel(&env, &logger);
    EXPECT_FALSE(channel.Open());
    auto block = std::make_unique<ipc::SnapShotParam>();
    EXPECT_FALSE(channel.SendParam(*block));
    const std::u16string text = u"[Quorvane] 共享内存或事件 " + std::u16string(c.object) +
                                u" 已存在但属于其他用户或不安全(类型、权限或大小不符), 已拒绝使用";
    const std::u16string refused =
        LogLine(u".\\IPCParamWrite", u"IPCParamWrite::Open", 41, text.c_str());
    EXPECT_EQ(env.lines(), (std::vector<std::u16string>{refused, kLine70}));
    channel.Close();
    if (c.kind == Kind::kDirectory) {
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }
}

#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child=hold") == 0)
    return HoldLockChild(std::atoi(argv[2]), argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
