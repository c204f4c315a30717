// The task manager on real snapshot processes: a stand-in Snapshot beside a stand-in host
// executable is this test binary, told what to do through its environment.
#include <dirent.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "task_fixture.h"

namespace task_test {

constexpr char kChildVar[] = "QUORVANE_TASK_CHILD";

namespace {

class RealProcessEnv : public FakeEnv {
 public:
  explicit RealProcessEnv(const std::string& hostPath) { this->hostPath = hostPath; }
  os::Env* real() { return os::Env::Default(); }
  bool PathAppend(char* path, const char* more) override { return real()->PathAppend(path, more); }
  bool FileExists(const char* p) override { return real()->FileExists(p); }
  os::Handle CreateProcess(const char* path, std::uint32_t* pid) override {
    return real()->CreateProcess(path, pid);
  }
  std::uint32_t WaitProcess(os::Handle h, std::uint32_t ms) override {
    return real()->WaitProcess(h, ms);
  }
  bool GetExitCodeProcess(os::Handle h, std::uint32_t* c) override {
    return real()->GetExitCodeProcess(h, c);
  }
  std::uint32_t GetProcessId(os::Handle h) override { return real()->GetProcessId(h); }
  void TerminateProcess(os::Handle h, std::uint32_t c) override { real()->TerminateProcess(h, c); }
  void CloseProcess(os::Handle h) override { real()->CloseProcess(h); }
};

int CountOpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

int CountZombieChildren() {
  int zombies = 0;
  DIR* d = opendir("/proc");
  const std::string self = std::to_string(getpid());
  while (dirent* e = readdir(d)) {
    FILE* f = std::fopen(("/proc/" + std::string(e->d_name) + "/stat").c_str(), "r");
    if (!f) continue;
    char line[512] = {};
    std::fgets(line, sizeof line, f);
    std::fclose(f);
    const char* close = std::strrchr(line, ')');
    char state = 0;
    int ppid = 0;
    if (close && std::sscanf(close + 2, "%c %d", &state, &ppid) == 2 &&
        std::to_string(ppid) == self && state == 'Z')
      ++zombies;
  }
  closedir(d);
  return zombies;
}

class RealProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dirTemplate[] = "/tmp/quorvane-task-XXXXXX";
    dir_ = mkdtemp(dirTemplate);
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    ASSERT_EQ(symlink(self, (dir_ + "/Snapshot").c_str()), 0);
    env_ = std::make_unique<RealProcessEnv>(dir_ + "/host");
    env_->threadFails = true;
    logger_ = std::make_unique<trace::EtwLogger>(env_.get());
    Enable(logger_.get());
    entry_ = std::make_unique<task::MainEntry>(env_.get(), logger_.get());
  }
  void TearDown() override {
    entry_->Stop();
    entry_.reset();
    unlink((dir_ + "/Snapshot").c_str());
    rmdir(dir_.c_str());
    unsetenv(kChildVar);
  }
  task::SnapShotResult Request(const char* gcid) {
    const double point = 1;
    return entry_->GetSnapShot("file:///v.mp4", gcid, "/out", &point, 1);
  }
  // Passes until the table is empty or the bound is reached.
  void ReapAll() {
    for (int i = 0; i < 5000 && entry_->taskCount() > 0; ++i) {
      entry_->CheckProcessState();
      if (entry_->taskCount() > 0) usleep(200);
    }
  }

  std::string dir_;
  std::unique_ptr<RealProcessEnv> env_;
  std::unique_ptr<trace::EtwLogger> logger_;
  std::unique_ptr<task::MainEntry> entry_;
};

TEST_F(RealProcessTest, ThousandLaunchAndReapCyclesLeaveNothingBehind) {
  setenv(kChildVar, "exit", 1);
  ASSERT_EQ(Request("warmup"), task::Started);
  ReapAll();
  const int descriptors = CountOpenDescriptors();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(Request(("g" + std::to_string(i % 6)).c_str()), task::Started) << i;
    if (entry_->taskCount() == task::kMaxTasks) ReapAll();
  }
  ReapAll();
  EXPECT_EQ(entry_->taskCount(), 0u);
  EXPECT_EQ(CountOpenDescriptors(), descriptors);
  EXPECT_EQ(CountZombieChildren(), 0);
}

TEST_F(RealProcessTest, HangingProcessesAreEndedByStop) {
  setenv(kChildVar, "hang", 1);
  ASSERT_EQ(Request("a"), task::Started);
  ASSERT_EQ(Request("b"), task::Started);
  entry_->CheckProcessState();
  EXPECT_EQ(entry_->taskCount(), 2u) << "running and young: left alone";
  EXPECT_EQ(Request("a"), task::TaskRunning);
  entry_->Stop();
  EXPECT_EQ(entry_->taskCount(), 0u);
  for (int i = 0; i < 2000 && CountZombieChildren() > 0; ++i) usleep(1000);
  EXPECT_EQ(CountZombieChildren(), 0);
}

TEST_F(RealProcessTest, CrashedProcessIsRemovedByTheNextPass) {
  setenv(kChildVar, "crash", 1);
  ASSERT_EQ(Request("crash"), task::Started);
  ReapAll();
  EXPECT_EQ(entry_->taskCount(), 0u);
  EXPECT_EQ(Request("crash"), task::Started) << "the gcid is free again";
  ReapAll();
  EXPECT_EQ(CountZombieChildren(), 0);
}

TEST_F(RealProcessTest, OverdueRealProcessIsKilled) {
  setenv(kChildVar, "hang", 1);
  ASSERT_EQ(Request("slow"), task::Started);
  env_->tick = env_->tick + task::kMaxRunMs + 1;
  entry_->CheckProcessState();
  EXPECT_EQ(entry_->taskCount(), 0u);
  for (int i = 0; i < 2000 && CountZombieChildren() > 0; ++i) usleep(1000);
  EXPECT_EQ(CountZombieChildren(), 0);
}

}  // namespace
}  // namespace task_test

int main(int argc, char** argv) {
  // Started as the snapshot process: no arguments, the task in the environment.
  if (const char* child = getenv(task_test::kChildVar)) {
    if (std::strcmp(child, "hang") == 0) {
      for (int i = 0; i < 600; ++i) sleep(1);  // bounded: ten minutes at most
    }
    if (std::strcmp(child, "crash") == 0) {
      const rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      std::abort();
    }
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
