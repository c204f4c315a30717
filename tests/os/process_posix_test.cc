// What the POSIX backend adds to the Windows contract: a clean child, no stolen children, no
// zombies, and a host that ignores SIGCHLD.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "child_launch.h"
#include "os/env.h"
#include "resource_count.h"

extern char** environ;

namespace ostest {
namespace {

using os::Env;
using os::Handle;

class PosixProcessTest : public testing::Test {
 protected:
  std::uint32_t RunToEnd(const char* mode) {
    Handle h = LaunchChild(env_, mode);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(env_->WaitProcess(h, kWaitLimitMs), os::kWaitObject0);
    std::uint32_t code = 0xDEADBEEF;
    EXPECT_TRUE(env_->GetExitCodeProcess(h, &code));
    env_->CloseProcess(h);
    return code;
  }

  // Polls until pred holds or the limit passes.
  template <typename Pred>
  bool Eventually(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitLimitMs);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  Env* env_ = Env::Default();
};

TEST_F(PosixProcessTest, ChildInheritsNoDescriptorsAndHasNullStandardStreams) {
  // Descriptors a careless host leaves inheritable.
  const int loose = ::open("/dev/zero", O_RDONLY);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ASSERT_GE(loose, 0);
  EXPECT_EQ(RunToEnd("fds"), 0u) << "extra descriptors in the child (200: bad stdio)";
  ::close(loose);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

TEST_F(PosixProcessTest, ChildStartsWithCleanSignalState) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &previous), 0);
  EXPECT_EQ(RunToEnd("signals"), 0u) << "a blocked or ignored signal reached the child";
  ::sigaction(SIGINT, &previous, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST_F(PosixProcessTest, HostThatIgnoresSigchldStillSeesTheEnd) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  // The kernel reaps at once, so a normal exit status is lost: it reads as 0.
  EXPECT_EQ(RunToEnd("exit:5"), 0u);
  Handle h = LaunchChild(env_, "hang");
  ASSERT_NE(h, nullptr);
  env_->TerminateProcess(h, 0xFFFFFFFFu);
  EXPECT_EQ(env_->WaitProcess(h, kWaitLimitMs), os::kWaitObject0);
  std::uint32_t code = 0;
  EXPECT_TRUE(env_->GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, 0xFFFFFFFFu) << "our own termination code is known without the status";
  env_->CloseProcess(h);
  ::sigaction(SIGCHLD, &previous, nullptr);
}

TEST_F(PosixProcessTest, HostsOtherChildrenAreNotReaped) {
  // A child of the host that the Env knows nothing of, ended before the Env is used.
  char self[os::kMaxPath] = {};
  ASSERT_TRUE(env_->GetHostExecutablePath(self, sizeof(self)));
  char mode[] = "--child=exit:9";
  char* argv[] = {self, mode, nullptr};
  pid_t other = 0;
  ASSERT_EQ(::posix_spawn(&other, self, nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(Eventually([&] { return IsZombieChild(static_cast<std::uint32_t>(other)); }));

  EXPECT_EQ(RunToEnd("exit:1"), 1u);
  Handle h = LaunchChild(env_, "hang");
  env_->TerminateProcess(h, 0);
  env_->CloseProcess(h);

  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, WNOHANG), other) << "the host's child was taken";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 9);
}

TEST_F(PosixProcessTest, HandleClosedWhileRunningLetsTheChildRunAndReapsItLater) {
  env_->ReapClosedProcesses(kWaitLimitMs);  // what earlier tests killed and closed
  const ResourceCount before = CountResources();
  std::uint32_t pid = 0;
  Handle h = LaunchChild(env_, "sleep:300", &pid);
  ASSERT_NE(h, nullptr);
  env_->CloseProcess(h);
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0) << "closing the handle ended the process";
  ASSERT_TRUE(Eventually([&] { return IsZombieChild(pid); }));
  env_->CloseProcess(nullptr);  // any later process call sweeps
  EXPECT_FALSE(IsZombieChild(pid));
  const ResourceCount after = CountResources();
  EXPECT_EQ(after.handles, before.handles);
  EXPECT_EQ(after.zombies, 0);
}

// Closing a killed process does not wait for the kill to land; ReapClosedProcesses does, and
// leaves neither the zombie nor its descriptor. A process closed while running is not waited for.
TEST_F(PosixProcessTest, KilledAndClosedProcessesAreReapedWithoutAZombie) {
  env_->ReapClosedProcesses(kWaitLimitMs);
  const ResourceCount before = CountResources();
  std::uint32_t killedPid = 0;
  std::uint32_t runningPid = 0;
  Handle killed = LaunchChild(env_, "hang", &killedPid);
  Handle running = LaunchChild(env_, "hang", &runningPid);
  ASSERT_TRUE(killed && running);
  env_->TerminateProcess(killed, 0);
  env_->CloseProcess(killed);
  env_->CloseProcess(running);
  env_->ReapClosedProcesses(kWaitLimitMs);
  EXPECT_NE(::kill(static_cast<pid_t>(killedPid), 0), 0) << "the killed child is reaped";
  EXPECT_EQ(::kill(static_cast<pid_t>(runningPid), 0), 0) << "the other one runs on";
  ::kill(static_cast<pid_t>(runningPid), SIGKILL);
  ASSERT_TRUE(Eventually([&] { return IsZombieChild(runningPid); }));
  env_->ReapClosedProcesses(0);
  const ResourceCount after = CountResources();
  EXPECT_EQ(after.handles, before.handles);
  EXPECT_EQ(after.zombies, 0);
}

TEST_F(PosixProcessTest, ClosedHandleIsRefused) {
  Handle h = LaunchChild(env_, "exit:0");
  ASSERT_NE(h, nullptr);
  env_->CloseProcess(h);
  EXPECT_EQ(env_->WaitProcess(h, 0), os::kWaitFailed);
  std::uint32_t code = 0;
  EXPECT_FALSE(env_->GetExitCodeProcess(h, &code));
  EXPECT_EQ(env_->GetLastError(), os::kErrorInvalidHandle);
  EXPECT_EQ(env_->GetProcessId(h), 0u);
  env_->TerminateProcess(h, 0);
  env_->CloseProcess(h);
}

TEST_F(PosixProcessTest, ConcurrentCallsOnOneHandle) {
  Handle h = LaunchChild(env_, "sleep:100");
  ASSERT_NE(h, nullptr);
  std::uint32_t waits[4] = {};
  std::thread waiters[4];
  for (int i = 0; i < 4; ++i)
    waiters[i] = std::thread([&, i] { waits[i] = env_->WaitProcess(h, kWaitLimitMs); });
  std::uint32_t code = os::kStillActive;
  while (code == os::kStillActive && env_->GetExitCodeProcess(h, &code))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (auto& t : waiters) t.join();
  for (std::uint32_t w : waits) EXPECT_EQ(w, os::kWaitObject0);
  EXPECT_EQ(code, 0u);
  env_->CloseProcess(h);
}

}  // namespace
}  // namespace ostest
