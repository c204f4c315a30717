// The task manager with the real snapshot process on the session's ring, its clock moved
// through the Env: six processes stopped (SIGSTOP) before they read their blocks fill the
// table; once the pass has killed them as overdue, the seventh request's own process takes
// the seventh block and writes its still, and none of the killed tasks is carried out.
// Uses the session's real ring (ctest RESOURCE_LOCK "ring").
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "ipc/SnapShotParam.h"
#include "support/log_capture.h"
#include "support/test_process.h"
#include "task/MainEntry.h"
#include "task/SnapshotExe.h"

namespace {

namespace fs = std::filesystem;

// The real system, but for the host's path (the snapshot process beside it is the real one),
// a clock the test moves, no monitor thread (the test runs the passes), and processes that
// can be stopped the moment they are made.
class StoppingEnv : public testing_support::LogCaptureEnv {
 public:
  explicit StoppingEnv(std::string hostPath)
      : LogCaptureEnv(os::Env::Default()), hostPath_(std::move(hostPath)) {}

  std::atomic<std::uint32_t> advance{0};
  bool stopNew = false;

  std::uint32_t TickCount() override { return target()->TickCount() + advance.load(); }
  os::Handle StartThread(os::ThreadProc, void*) override { return nullptr; }
  bool GetHostExecutablePath(char* buf, std::uint32_t size) override {
    if (hostPath_.size() + 1 > size) return false;
    std::memcpy(buf, hostPath_.c_str(), hostPath_.size() + 1);
    return true;
  }
  // Stopped under the ring's lock, so that it cannot have taken its block before.
  os::Handle CreateProcess(const char* path, std::uint32_t* pid, const os::Handle* keep,
                           int keepCount) override {
    if (!stopNew) return target()->CreateProcess(path, pid, keep, keepCount);
    os::Handle lock = target()->OpenNamedEvent(ipc::kEventName);
    const bool held = lock && target()->WaitEvent(lock, 5000) == os::kWaitObject0;
    const os::Handle process = target()->CreateProcess(path, pid, keep, keepCount);
    if (process) kill(static_cast<pid_t>(*pid), SIGSTOP);
    if (held) target()->SetEvent(lock);
    if (lock) target()->CloseEvent(lock);
    return process;
  }

 private:
  std::string hostPath_;
};

TEST(StoppedProcessesTest, TheSeventhRequestGetsItsOwnStillAfterTheStoppedOnesAreKilled) {
  char dirTemplate[] = "/tmp/quorvane-stopped-XXXXXX";
  const fs::path dir = mkdtemp(dirTemplate);
  const fs::path out = dir / "out";
  fs::create_directories(out);
  fs::create_symlink(QUORVANE_SNAPSHOT, dir / task::SnapshotExeName());
  const std::string video = (dir / "video.mp4").string();
  ASSERT_EQ(testing_support::RunProcessToFiles(
                "/usr/bin/ffmpeg",
                {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                 "testsrc2=size=160x120:rate=25:duration=1", "-y", video},
                (dir / "ffmpeg.out").string(), (dir / "ffmpeg.err").string(), 60000),
            0);

  StoppingEnv env((dir / "host").string());
  trace::EtwLogger logger(&env);
  testing_support::EnableLogger(&logger);
  auto entry = std::make_unique<task::MainEntry>(&env, &logger);
  const double point = 0.5;
  const auto request = [&](const std::string& gcid) {
    return entry->GetSnapShot(video.c_str(), gcid.c_str(), out.string().c_str(), &point, 1);
  };

  env.stopNew = true;
  for (int i = 1; i <= 6; ++i) ASSERT_EQ(request("st" + std::to_string(i)), task::Started) << i;
  env.stopNew = false;
  EXPECT_EQ(request("seventh"), task::TaskLimit);
  entry->CheckProcessState();
  EXPECT_EQ(entry->taskCount(), 6u) << "stopped, not ended";

  env.advance = task::kMaxRunMs + 1;
  entry->CheckProcessState();
  EXPECT_EQ(entry->taskCount(), 0u) << "killed as overdue";
  ASSERT_EQ(request("seventh"), task::Started);

  const fs::path still = out / "seventh_0.jpg";
  const long long deadline = testing_support::NowMs() + 30000;
  while (!fs::exists(still) && testing_support::NowMs() < deadline) {
    entry->CheckProcessState();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(fs::exists(still));
  // The seventh process has ended: nothing is left to write a killed task's still.
  for (int i = 0; i < 3000 && entry->taskCount() > 0; ++i) {
    entry->CheckProcessState();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(entry->taskCount(), 0u);
  // What the processes wrote (not the hidden files one keeps while at work): the seventh's
  // still and result file alone.
  for (const auto& e : fs::directory_iterator(out)) {
    const std::string name = e.path().filename().string();
    if (name[0] == '.') continue;
    EXPECT_EQ(name.rfind("seventh", 0), 0u) << name << ": a killed task carried out";
  }
  entry->Stop();
  entry.reset();
  fs::remove_all(dir);
}

}  // namespace
