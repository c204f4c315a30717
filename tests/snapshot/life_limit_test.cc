// The snapshot process's own bound on its life, with the life shortened through
// SNAPSHOT_LIFE_MS: a process that waits too long on its gcid's lock, or that reads from a
// server trickling a byte a second after its host has gone, ends itself, says why in the
// result file and leaves the gcid free for the next request.
#include "process/life_limit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "snapshot/result_fields.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/param_block.h"
#include "support/snapshot_requests.h"
#include "support/test_process.h"
#include "support/test_video.h"

namespace {

using testing_support::Block;
using testing_support::FileBytes;
using testing_support::MakeVideo;
using testing_support::NowMs;
using testing_support::ResultOf;
using testing_support::RunProcess;

constexpr int kLifeMs = 2000;
// What a busy machine may add to a life before the result file is there.
constexpr int kSlackMs = 4000;

class LifeLimitTest : public testing_support::SnapshotRequests {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/life-limit-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    video_ = dir_ + "/v.mp4";
    ASSERT_TRUE(MakeVideo(video_, 160, 120, 2, "-c:v libx264 -preset ultrafast"));
    SnapshotRequests::SetUp();
    setenv("SNAPSHOT_LIFE_MS", std::to_string(kLifeMs).c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SNAPSHOT_LIFE_MS");
    SnapshotRequests::TearDown();
    RunProcess("/bin/rm", {"-rf", dir_}, 60000);
  }

  // The result file's exit line, waited for up to timeoutMs.
  std::string AwaitExit(const std::string& gcid, int timeoutMs) {
    for (const long long end = NowMs() + timeoutMs; NowMs() < end; usleep(20000)) {
      const auto result = ResultOf(dir_, gcid);
      if (result.count("exit")) return result.at("exit");
    }
    return "";
  }

  std::string dir_, video_;
};

// The life counts from the process's creation: what its start took is already spent.
TEST(LifeLimitEndTest, CountsFromTheCreation) {
  const auto now = std::chrono::steady_clock::now();
  snapshot::LifeLimit life(100000, 40000);
  EXPECT_GE(life.end(), now + std::chrono::milliseconds(59000));
  EXPECT_LE(life.end(), std::chrono::steady_clock::now() + std::chrono::milliseconds(60000));
}

// An earlier process for the same gcid holds its lock (it reads from a server that sends a
// byte a second) for longer than this one's life: the wait ends with the life, and says so.
TEST_F(LifeLimitTest, AWaitOnTheLockEndsWithTheLife) {
  testing_support::HttpServer trickle(testing_support::HttpServer::Mode::kTrickle);
  ASSERT_TRUE(trickle.ok());
  ASSERT_TRUE(Send(*Block(trickle.Url("/v.mp4"), dir_, "G", {1.0})));
  setenv("SNAPSHOT_LIFE_MS", std::to_string(3 * kLifeMs).c_str(), 1);
  testing_support::TestProcess holder;
  ASSERT_TRUE(holder.Start(SnapshotExe(), {}));
  // It reads the input once it holds the lock.
  for (const long long end = NowMs() + kSlackMs; NowMs() < end && trickle.Requested().empty();)
    usleep(20000);
  ASSERT_FALSE(trickle.Requested().empty());
  setenv("SNAPSHOT_LIFE_MS", std::to_string(kLifeMs).c_str(), 1);
  ASSERT_TRUE(Send(*Block(video_, dir_, "G", {1.0})));
  const long long start = NowMs();
  EXPECT_EQ(RunSnapshot(kLifeMs + kSlackMs), snapshot::kExitOutOfTime);
  EXPECT_GE(NowMs() - start, kLifeMs - 100);
  const auto result = ResultOf(dir_, "G");
  EXPECT_EQ(result.at("exit"), "7");
  EXPECT_EQ(result.at("exit.meaning"), "ran out of time");
  EXPECT_EQ(result.at("point.0.status"), "lock_wait");
  EXPECT_FALSE(testing_support::FileNames(dir_).count("G_0.jpg"));
  EXPECT_EQ(holder.Wait(3 * kLifeMs + kSlackMs), snapshot::kExitOutOfTime);
  EXPECT_EQ(ResultOf(dir_, "G").at("point.0.status"), "out_of_time") << "the holder's, last";
}

// The process's host has gone (the shell that started it ended at once, as a killed host
// would), so nobody supervises it; it reads from a server that sends a byte a second. It ends
// itself within its life, and the next request for its gcid gets its still at once.
TEST_F(LifeLimitTest, AnOrphanOnATricklingServerEndsWithinItsLife) {
  testing_support::HttpServer trickle(testing_support::HttpServer::Mode::kTrickle);
  ASSERT_TRUE(trickle.ok());
  ipc::BlockRef sent;
  ASSERT_TRUE(channel_.SendParam(*Block(trickle.Url("/v.mp4"), dir_, "G", {1.0}), &sent));
  // The subshell becomes the snapshot process, after its parent has ended: named for it here
  // by id and start time (exec keeps both), as a host names the process it started.
  const std::string pidFile = dir_ + "/pid";
  const long long start = NowMs();
  ASSERT_EQ(testing_support::RunProcessToFiles(
                "/bin/sh", {"-c", "( sleep 0.3; exec \"$0\" ) & echo $!", SnapshotExe()}, pidFile,
                "/dev/null", 10000),
            0);
  const std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(FileBytes(pidFile)));
  const std::uint64_t started = env_.ProcessStartTime(pid);
  ASSERT_NE(started, 0u);
  channel_.AssignParam(sent, pid);
  EXPECT_EQ(AwaitExit("G", kLifeMs + kSlackMs), "7");
  EXPECT_LE(NowMs() - start, kLifeMs + kSlackMs);
  EXPECT_EQ(ResultOf(dir_, "G").at("point.0.status"), "out_of_time");
  for (const long long end = NowMs() + kSlackMs; NowMs() < end; usleep(20000))
    if (env_.ProcessStartTime(pid) != started) break;
  EXPECT_NE(env_.ProcessStartTime(pid), started) << "the process has ended";

  unsetenv("SNAPSHOT_LIFE_MS");
  ASSERT_TRUE(Send(*Block(video_, dir_, "G", {1.0})));
  EXPECT_EQ(RunSnapshot(60000), snapshot::kExitOk);
  EXPECT_EQ(ResultOf(dir_, "G").at("exit"), "0");
  EXPECT_TRUE(testing_support::FileNames(dir_).count("G_0.jpg"));
}

}  // namespace
