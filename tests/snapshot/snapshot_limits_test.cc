// The snapshot process's own limits, end to end through the real ring (Linux): the memory
// ceiling the system enforces while the input opens, and requests whose gcid cannot name a
// file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "plan/plan.h"
#include "support/files.h"
#include "support/param_block.h"
#include "support/snapshot_requests.h"
#include "support/test_process.h"
#include "support/test_video.h"

namespace {

using testing_support::Block;
using testing_support::FileBytes;
using testing_support::FileNames;
using testing_support::RunProcess;

constexpr int kTimeoutMs = 60000;

struct Outcome {
  int exitCode = -1;        // -1: killed after the time-out, or not started
  long long peakBytes = 0;  // its peak resident memory
  std::string err;          // its standard error
};

// Runs the snapshot process exe on the oldest block, waiting at most kTimeoutMs.
Outcome RunMeasured(const std::string& exe, const std::string& errFile) {
  Outcome outcome;
  // A sanitizer's allocator ends the process on memory it cannot get, where the C library's
  // answers null as FFmpeg expects: under one, have it answer null too.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && std::strncmp(*e, "TSAN_OPTIONS=", 13) != 0)
      environment.push_back(*e);
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* options = std::getenv(name);
    environment.push_back(std::string(name) + "=" + (options ? options : "") +
                          ":allocator_may_return_null=1");
  }
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  const pid_t pid = fork();
  if (pid < 0) return outcome;
  if (pid == 0) {
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err >= 0) dup2(err, 2);
    execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  const long long deadline = testing_support::NowMs() + kTimeoutMs;
  pid_t done = 0;
  while ((done = wait4(pid, &status, WNOHANG, &usage)) == 0 && testing_support::NowMs() < deadline)
    usleep(10000);
  if (done == 0) {
    kill(pid, SIGKILL);
    wait4(pid, &status, 0, &usage);
  } else if (WIFEXITED(status)) {
    outcome.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.exitCode = 128 + WTERMSIG(status);
  }
  outcome.peakBytes = static_cast<long long>(usage.ru_maxrss) * 1024;
  outcome.err = FileBytes(errFile);
  return outcome;
}

class SnapshotLimitsTest : public testing_support::SnapshotRequests {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/snapshot-limits-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    out_ = dir_ + "/out";
    ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
    SnapshotRequests::SetUp();
  }
  void TearDown() override {
    SnapshotRequests::TearDown();
    RunProcess("/bin/rm", {"-rf", dir_}, kTimeoutMs);
  }

  Outcome Run(const ipc::SnapShotParam& block) {
    if (!Send(block)) return Outcome{};
    return RunMeasured(SnapshotExe(), dir_ + "/stderr");
  }

  std::string dir_, out_;
};

TEST_F(SnapshotLimitsTest, AnInputThatWantsMoreThanTheCeilingWhileItOpensIsRefused) {
  // A few KB whose 8 video tracks claim 20 million samples each: the demuxer's sample index
  // alone would be 3.6 GiB.
  const std::string video = dir_ + "/samples.mp4";
  ASSERT_EQ(
      RunProcess("/usr/bin/python3",
                 {std::string(SNAPSHOT_TEST_SOURCES) + "/many_samples_mp4.py", video}, kTimeoutMs),
      0);
  const Outcome outcome = Run(*Block(video, out_, u"M", {0, 1}));
  EXPECT_EQ(outcome.exitCode, snapshot::kExitBadInput) << outcome.err;
  EXPECT_GT(outcome.peakBytes, 0);
  RecordProperty("peak_mib", std::to_string(outcome.peakBytes >> 20));
  // The limit counts private memory, not code: resident memory may pass it by the code mapped
  // (the libraries', a sanitizer's runtime), some 20 MiB.
  EXPECT_LT(outcome.peakBytes, snapshot::kMemoryCeiling + (20ll << 20));
  // No still; the result file says why.
  EXPECT_EQ(FileNames(out_), std::set<std::string>{"M.result"});
  EXPECT_EQ(FileBytes(out_ + "/M.result").rfind("exit=4\n", 0), 0u);
  const std::string reason = "decoding it would take the process past its memory ceiling";
  EXPECT_NE(FileBytes(out_ + "/M.result").find("\nexit.reason=" + reason), std::string::npos);
  EXPECT_NE(outcome.err.find("Snapshot: " + reason), std::string::npos) << outcome.err;
}

TEST_F(SnapshotLimitsTest, AGcidThatCannotNameAFileIsABadRequestThatSaysWhy) {
  const std::string video = dir_ + "/missing.mp4";  // never opened: the block is refused first
  struct Case {
    std::u16string gcid;
    const char* reason;
  };
  const Case cases[] = {
      {u"a/b", "leaves the directory"},
      {u"..", "names a directory"},
      {u"a\tb", "control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.gcid.begin(), c.gcid.end()));
    const Outcome outcome = Run(*Block(video, out_, c.gcid, {1}));
    EXPECT_EQ(outcome.exitCode, snapshot::kExitBadBlock);
    EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;
  }
  EXPECT_TRUE(FileNames(out_).empty());
}

TEST_F(SnapshotLimitsTest, AFolderReachedThroughAnotherUsersLinkInAStickyDirectoryIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a link of another user";
  const std::string sticky = dir_ + "/sticky", link = sticky + "/out";
  ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(symlink(out_.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  const std::string video = dir_ + "/video.mp4";
  ASSERT_TRUE(testing_support::Ffmpeg(
      {"-f", "lavfi", "-i", "testsrc2=size=64x48:duration=1", "-c:v", "mpeg4", video}));
  EXPECT_EQ(Run(*Block(video, link, u"L", {0.5})).exitCode, snapshot::kExitBadOutput);
  EXPECT_TRUE(FileNames(out_).empty());
  // Through its own name the folder takes the still.
  EXPECT_EQ(Run(*Block(video, out_, u"L", {0.5})).exitCode, snapshot::kExitOk);
  EXPECT_EQ(FileNames(out_), (std::set<std::string>{"L_0.jpg", "L.result"}));
}

}  // namespace
