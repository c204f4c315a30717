// The task manager on real snapshot processes: a stand-in Snapshot beside a stand-in host
// executable is this test binary, told what to do through its environment. Its requests also
// meet the real trace transport with a controller that reads nothing.
#include <dirent.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <string>

#include "os/trace_session.h"
#include "support/test_process.h"
#include "support/text.h"
#include "task_fixture.h"

namespace task_test {

using testing_support::CountOf;

// Set by a test and inherited by the processes it launches; main looks at it before anything else
// and plays the snapshot process.
constexpr char kChildVar[] = "QUORVANE_TASK_CHILD";

namespace {

// Path, file and process calls go to the system, while the tick, the ring and the threads stay
// those of FakeEnv. A test can so make a real process overdue by moving the tick.
class RealProcessEnv : public FakeEnv {
 public:
  explicit RealProcessEnv(const std::string& hostPath) { this->hostPath = hostPath; }
  os::Env* real() { return os::Env::Default(); }
  bool PathAppend(char* path, const char* more) override { return real()->PathAppend(path, more); }
  bool FileExists(const char* p) override { return real()->FileExists(p); }
  os::Handle CreateProcess(const char* path, std::uint32_t* pid, const os::Handle* keep,
                           int keepCount) override {
    return real()->CreateProcess(path, pid, keep, keepCount);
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
  // Also counts ".", ".." and the descriptor opendir itself uses. The surplus is the same on each
  // call, so only the comparison of two counts means something.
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
    // The command name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are read from behind the last one: in "4001 (a) b) Z 4000" the state is Z and the parent
    // 4000.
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

// Builds a directory in which Snapshot links to this binary, beside a host path that is only a
// name. Each test sets kChildVar before its first request, because the child reads its part from
// the environment it starts with. The entry works through the env and the logger, so it is reset
// before them.
class RealProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dirTemplate[] = "/tmp/quorvane-task-XXXXXX";
    dir_ = mkdtemp(dirTemplate);
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    ASSERT_EQ(symlink(self, (dir_ + "/Snapshot").c_str()), 0);
    env_ = std::make_unique<RealProcessEnv>(dir_ + "/host");
    // Without a monitor thread, passes run only where a test calls them, so the table changes at
    // known points.
    env_->threadFails = true;
    logger_ = std::make_unique<trace::EtwLogger>(env_.get());
    Enable(logger_.get());
    entry_ = std::make_unique<task::MainEntry>(env_.get(), logger_.get());
  }
  void TearDown() override {
    // The processes are ended before the link goes, and the link before rmdir, which needs an
    // empty directory.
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
    // The pauses add up to about a second; a process that does not end then fails the caller's
    // check instead of hanging the run.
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
  // The baseline is counted after one full cycle, so descriptors opened once and then kept are not
  // mistaken for a leak.
  ASSERT_EQ(Request("warmup"), task::Started);
  ReapAll();
  const int descriptors = CountOpenDescriptors();
  for (int i = 0; i < 1000; ++i) {
    // Six gcids are used in turn and the table is emptied whenever it is full, so a request meets
    // neither a running gcid nor the limit.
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
  // The killed processes may be reaped a little after Stop returns, so this polls for about 2 s.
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

// ---- A trace controller that enables this process's provider and then stops reading.

namespace ts = os::trace_session;

constexpr int kTimeoutMs = 10000;

// The real trace transport under the real processes; console lines are kept.
class TracingEnv : public RealProcessEnv {
 public:
  using RealProcessEnv::RealProcessEnv;
  std::uint32_t RegisterTraceGuids(os::TraceControlCallback callback, void* context,
                                   const os::Guid& control, const os::Guid& eventClass,
                                   os::TraceHandle* handle) override {
    return real()->RegisterTraceGuids(callback, context, control, eventClass, handle);
  }
  std::uint32_t UnregisterTraceGuids(os::TraceHandle handle) override {
    return real()->UnregisterTraceGuids(handle);
  }
  os::TraceHandle GetTraceLoggerHandle(void* buffer) override {
    return real()->GetTraceLoggerHandle(buffer);
  }
  std::uint8_t GetTraceEnableLevel(os::TraceHandle handle) override {
    return real()->GetTraceEnableLevel(handle);
  }
  std::uint32_t TraceEvent(os::TraceHandle handle, const void* record) override {
    return real()->TraceEvent(handle, record);
  }
  void ConsolePrint(const char* text) override {
    std::lock_guard<std::mutex> hold(mu_);
    console_ += text;
  }
  std::string console() {
    std::lock_guard<std::mutex> hold(mu_);
    return console_;
  }

 private:
  std::mutex mu_;
  std::string console_;  // the callback prints on the transport thread
};

// Connects to the one provider of this process and enables it at level 5; reads only when
// told to.
class Controller {
 public:
  ~Controller() { Close(); }
  // The provider listens on a socket file named after its control GUID and process id. This finds
  // the file by listing the directory, connects and sends the enable message; true means sent, not
  // yet acted upon.
  bool Enable() {
    const std::string prefix = ts::GuidText(trace::kControlGuid) + "." + std::to_string(getpid());
    std::string path;
    if (DIR* dir = opendir(ts::DirectoryPath().c_str())) {
      // The dot after the prefix keeps process 123 from matching a socket of process 1234.
      while (const dirent* e = readdir(dir))
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 &&
            e->d_name[prefix.size()] == '.')
          path = ts::DirectoryPath() + "/" + e->d_name;
      closedir(dir);
    }
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // SEQPACKET keeps message boundaries, so one recv never mixes two records; CLOEXEC keeps
    // launched processes from holding the connection open after Close.
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    std::uint8_t message[ts::kControlMessageSize];
    ts::EncodeControl({os::kWmiEnableEvents, 5}, message);
    return send(fd_, message, sizeof message, MSG_NOSIGNAL) == sizeof message;
  }
  // Reads records as they come until one holds text (ASCII), within kTimeoutMs.
  bool ReadUntil(const std::string& text) {
    std::string wide;
    // The records hold UTF-16 little-endian: "hi" is searched for as the bytes h, 0, i, 0.
    for (char c : text) wide += {c, '\0'};
    static char record[ts::kMaxRecordSize];
    for (const long long end = testing_support::NowMs() + kTimeoutMs;
         testing_support::NowMs() < end;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t got = recv(fd_, record, sizeof record, MSG_DONTWAIT);
      if (got <= 0) continue;
      if (std::search(record, record + got, wide.begin(), wide.end()) != record + got) return true;
    }
    return false;
  }
  // Takes whatever is queued.
  void Drain() {
    static char record[ts::kMaxRecordSize];
    while (recv(fd_, record, sizeof record, MSG_DONTWAIT) > 0) {
    }
  }
  // Hanging up also ends any send that might be waiting on this connection.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Adds a second env, logger and entry on the real trace transport, with a controller connected to
// it; the base's own set stays on the fake trace and lends its directory and link.
class StuckControllerTest : public RealProcessTest {
 protected:
  void SetUp() override {
    RealProcessTest::SetUp();
    tracing_ = std::make_unique<TracingEnv>(dir_ + "/host");
    tracing_->threadFails = true;
    traced_ = std::make_unique<trace::EtwLogger>(tracing_.get());
    traced_->Register();
    ASSERT_TRUE(traced_->state().registered);
    tracedEntry_ = std::make_unique<task::MainEntry>(tracing_.get(), traced_.get());
    ASSERT_TRUE(controller_.Enable());
    // The enable message takes effect some time after it was sent, so its effect is polled for.
    for (const long long end = testing_support::NowMs() + kTimeoutMs;
         !traced_->state().enabled && testing_support::NowMs() < end;)
      usleep(10000);
    ASSERT_TRUE(traced_->state().enabled);
  }
  void TearDown() override {
    // Hanging up first frees a send that might wait; the entry stops before its logger is
    // unregistered, because Stop still logs. The null checks cover a SetUp that ended early.
    controller_.Close();
    if (tracedEntry_) tracedEntry_->Stop();
    tracedEntry_.reset();
    if (traced_) traced_->Unregister();
    RealProcessTest::TearDown();
  }
  void LogMarker(const char16_t* marker) {
    traced_->Log(u".\\Test", u"StuckControllerTest", trace::TRACE_LEVEL_ERROR, 1, u"[Quorvane] %s",
                 marker);
  }

  std::unique_ptr<TracingEnv> tracing_;
  std::unique_ptr<trace::EtwLogger> traced_;
  std::unique_ptr<task::MainEntry> tracedEntry_;
  Controller controller_;
};

TEST_F(StuckControllerTest, RequestsAnswerAtOnceWhileTheControllerReadsNothing) {
  LogMarker(u"first");
  ASSERT_TRUE(controller_.ReadUntil("first"));
  setenv(kChildVar, "exit", 1);
  const std::string kDropped = "TraceEvent() event failed, 8\n";
  // Runs on a thread of its own, so log calls that block cannot block the test's time limit too.
  auto requests = std::async(std::launch::async, [&] {
    // Fill the connection until the provider drops a record, then request as usual.
    const std::u16string filler(2000, u'z');
    // Each filler is 4000 bytes as UTF-16, so the queue is soon full; the count ends the loop if
    // nothing is ever dropped.
    for (int i = 0; i < 100000 && tracing_->console().find(kDropped) == std::string::npos; ++i)
      LogMarker(filler.c_str());
    std::vector<task::SnapShotResult> results;
    const double point = 1;
    for (const char* gcid : {"a", "b", "c", "d", "e", "f", "g"})
      results.push_back(tracedEntry_->GetSnapShot("file:///v.mp4", gcid, "/out", &point, 1));
    tracedEntry_->Stop();
    return results;
  });
  // Bounded: a send that waited for the controller would hold the log calls until it hangs up.
  const bool answered =
      requests.wait_for(std::chrono::milliseconds(kTimeoutMs)) == std::future_status::ready;
  // The future's destructor waits for the task to finish. Closing the connection lets a stuck send
  // end, so the failing assertion below can return.
  if (!answered) controller_.Close();
  ASSERT_TRUE(answered) << "the log calls waited for a controller that reads nothing";
  // Processes that have exited keep their places until a pass, and none runs here: six requests
  // start and the seventh meets the limit.
  std::vector<task::SnapShotResult> expected(6, task::Started);
  expected.push_back(task::TaskLimit);
  EXPECT_EQ(requests.get(), expected);

  // Dropping is not giving up: the provider stays enabled, and once the controller reads
  // again the next record reaches it.
  const std::string console = tracing_->console();
  ASSERT_NE(console.find(kDropped), std::string::npos);
  // Equal counts mean that no event failed with another code.
  EXPECT_EQ(CountOf(console, "event failed, "), CountOf(console, kDropped)) << console;
  EXPECT_TRUE(traced_->state().enabled);
  controller_.Drain();
  LogMarker(u"again");
  EXPECT_TRUE(controller_.ReadUntil("again"));
}

}  // namespace
}  // namespace task_test

// The child's part is decided before gtest sees the arguments. A value other than hang or crash,
// such as exit, ends at once with 0.
int main(int argc, char** argv) {
  // Started as the snapshot process: no arguments, the task in the environment.
  if (const char* child = getenv(task_test::kChildVar)) {
    if (std::strcmp(child, "hang") == 0) {
      for (int i = 0; i < 600; ++i) sleep(1);  // bounded: ten minutes at most
    }
    if (std::strcmp(child, "crash") == 0) {
      // A core limit of zero keeps the abort from leaving a core file.
      const rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      std::abort();
    }
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
