// Processes through the platform's Env, with the test binary itself as the child.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "child_launch.h"
#include "os/env.h"
#include "resource_count.h"

namespace ostest {
namespace {

using os::Env;
using os::Handle;

class ProcessTest : public testing::Test {
 protected:
  Env* env_ = Env::Default();

  // Waits for the end and gives the exit code; fails the test if it does not end in time.
  std::uint32_t ExitCodeOfEnded(Handle h) {
    EXPECT_EQ(env_->WaitProcess(h, kWaitLimitMs), os::kWaitObject0);
    std::uint32_t code = 0xDEADBEEF;
    EXPECT_TRUE(env_->GetExitCodeProcess(h, &code));
    return code;
  }
};

struct ExitCase {
  const char* mode;
  std::uint32_t expected;
};

TEST_F(ProcessTest, ExitCodeOfAChildThatEndsByItself) {
  const ExitCase cases[] = {
    {"exit:0", 0},
    {"exit:1", 1},
    {"exit:42", 42},
    {"exit:255", 255},
    {"args", 0},  // started with no arguments
#if defined(_WIN32)
    {"exit:300", 300},
    {"status-invalid-handle", os::kStatusInvalidHandle},
    {"crash", 0xC0000005u},  // STATUS_ACCESS_VIOLATION
#else
    {"exit:300", 300 & 0xFF},  // a Linux exit status has 8 bits
    {"status-invalid-handle", 8},
    {"crash", 128 + 11},  // SIGSEGV
#endif
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.mode);
    std::uint32_t pid = 0;
    Handle h = LaunchChild(env_, c.mode, &pid);
    ASSERT_NE(h, nullptr) << "last error " << env_->GetLastError();
    EXPECT_NE(pid, 0u);
    EXPECT_EQ(ExitCodeOfEnded(h), c.expected);
    EXPECT_EQ(env_->GetProcessId(h), pid) << "the id stays readable after the end";
    EXPECT_EQ(env_->WaitProcess(h, 0), os::kWaitObject0) << "an ended process stays signalled";
    env_->TerminateProcess(h, 77);
    EXPECT_EQ(ExitCodeOfEnded(h), c.expected) << "terminating an ended process changes nothing";
    env_->CloseProcess(h);
  }
}

// What a child reads of its own id and its maker's is what its maker knows of them: the
// snapshot process finds its host's blocks by them.
TEST_F(ProcessTest, AChildSeesItsOwnIdAndItsMakersAsTheMakerDoes) {
  std::uint32_t pid = 0;
  Handle h = LaunchChild(env_, "parent:" + std::to_string(env_->CurrentProcessId()), &pid);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ExitCodeOfEnded(h), 0u) << "the child read another parent id";
  env_->CloseProcess(h);
  h = LaunchChild(env_, "self", &pid);
  ASSERT_NE(h, nullptr);
#if defined(_WIN32)
  EXPECT_EQ(ExitCodeOfEnded(h), pid);
#else
  EXPECT_EQ(ExitCodeOfEnded(h), pid & 0xFF);
#endif
  env_->CloseProcess(h);
}

TEST_F(ProcessTest, RunningChildReportsStillActiveAndTimesOut) {
  Handle h = LaunchChild(env_, "hang");
  ASSERT_NE(h, nullptr);
  std::uint32_t code = 0;
  ASSERT_TRUE(env_->GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, os::kStillActive);
  EXPECT_EQ(env_->WaitProcess(h, 0), os::kWaitTimeout);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(env_->WaitProcess(h, 100), os::kWaitTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90))
      << "a bounded wait must not return early";
  env_->TerminateProcess(h, 0);
  EXPECT_EQ(ExitCodeOfEnded(h), 0u);
  env_->CloseProcess(h);
}

TEST_F(ProcessTest, TerminateGivesBackExactlyItsCode) {
  // 0 and 0xFFFFFFFF are the codes the task manager uses.
  for (std::uint32_t code : {0u, 1u, 259u + 1, 0xC0000008u - 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    Handle h = LaunchChild(env_, "hang");
    ASSERT_NE(h, nullptr);
    env_->TerminateProcess(h, code);
    env_->TerminateProcess(h, 12345);  // a second call does not change the outcome
    EXPECT_EQ(ExitCodeOfEnded(h), code);
    env_->CloseProcess(h);
  }
}

TEST_F(ProcessTest, WaitEndsWhenTheChildEnds) {
  Handle h = LaunchChild(env_, "sleep:200");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(env_->WaitProcess(h, kWaitLimitMs), os::kWaitObject0);
  EXPECT_EQ(ExitCodeOfEnded(h), 0u);
  env_->CloseProcess(h);
}

// A start time of 0 says why: no such process (ERROR_INVALID_PARAMETER, as for one that has
// ended) or a question the system refused, which says nothing of whether it runs.
TEST_F(ProcessTest, AStartTimeOfZeroTellsAnEndedProcessByItsCode) {
  EXPECT_NE(env_->ProcessStartTime(env_->CurrentProcessId()), 0u);
#if !defined(_WIN32)  // Windows hands a freed id out again at once
  std::uint32_t pid = 0;
  Handle h = LaunchChild(env_, "self", &pid);
  ASSERT_NE(h, nullptr);
  ExitCodeOfEnded(h);
  env_->CloseProcess(h);
  env_->ReapClosedProcesses(kWaitLimitMs);
  env_->SetLastError(0);
  EXPECT_EQ(env_->ProcessStartTime(pid), 0u);
  EXPECT_EQ(env_->GetLastError(), os::kErrorInvalidParameter);
#endif
  env_->SetLastError(0);
  EXPECT_EQ(env_->ProcessStartTime(0), 0u);
  EXPECT_EQ(env_->GetLastError(), os::kErrorInvalidParameter);
}

// The age counts from the creation the system recorded, on the clock it recorded it in.
TEST_F(ProcessTest, TheProcessAgeGrowsWithTime) {
  const std::uint32_t before = env_->ProcessAgeMs();
  env_->SleepMs(300);
  const std::uint32_t after = env_->ProcessAgeMs();
  EXPECT_GE(after, before + 250);
  EXPECT_LT(after, 3600u * 1000) << "a test process is younger than an hour";
}

TEST_F(ProcessTest, CreationFailureSetsTheLastError) {
  std::uint32_t pid = 0;
  env_->SetLastError(0);
  EXPECT_EQ(env_->CreateProcess("no-such-file-q.exe", &pid, nullptr, 0), nullptr);
  EXPECT_EQ(env_->GetLastError(), os::kErrorFileNotFound);
#if !defined(_WIN32)  // Wine answers 6 here where Windows answers 5
  env_->SetLastError(0);
  EXPECT_EQ(env_->CreateProcess(".", &pid, nullptr, 0), nullptr) << "a directory is no executable";
  EXPECT_EQ(env_->GetLastError(), 5u) << "ERROR_ACCESS_DENIED";
#endif
}

TEST_F(ProcessTest, EmptyHandleFailsEveryCall) {
  EXPECT_EQ(env_->WaitProcess(nullptr, 0), os::kWaitFailed);
  std::uint32_t code = 0;
  EXPECT_FALSE(env_->GetExitCodeProcess(nullptr, &code));
  EXPECT_EQ(env_->GetProcessId(nullptr), 0u);
  env_->TerminateProcess(nullptr, 0);
  env_->CloseProcess(nullptr);
}

TEST_F(ProcessTest, ManyLaunchesAndReaps) {
#if defined(_WIN32)
  const int kCycles = 200;  // a Wine process start costs tens of milliseconds
#else
  const int kCycles = 1000;
#endif
  const ResourceCount before = CountResources();
#if defined(_WIN32)
  if (before.handles == 0) std::printf("note: no handle count here (Wine); not compared\n");
#else
  ASSERT_GT(before.handles, 0) << "the count must see something to be worth comparing";
#endif
  for (int i = 0; i < kCycles; ++i) {
    const bool terminate = i % 2 == 1;
    std::uint32_t pid = 0;
    Handle h = LaunchChild(env_, terminate ? "hang" : "exit:3", &pid);
    ASSERT_NE(h, nullptr) << "cycle " << i << " last error " << env_->GetLastError();
    if (terminate) {
      env_->TerminateProcess(h, 0xFFFFFFFFu);  // closed at once, as the monitor pass does
    } else {
      ASSERT_EQ(ExitCodeOfEnded(h), 3u);
    }
    env_->CloseProcess(h);
  }
  // Closing does not wait for a kill to land; this does.
  env_->ReapClosedProcesses(kWaitLimitMs);
  const ResourceCount after = CountResources();
  EXPECT_EQ(after.handles, before.handles) << "descriptors or handles left behind";
  EXPECT_EQ(after.zombies, 0) << "zombie children left behind";
}

}  // namespace
}  // namespace ostest
