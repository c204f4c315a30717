// The snapshot process's own limits, end to end through the real ring (Linux): the memory
// ceiling the system enforces while the input opens and while a decoder decodes, and requests
// whose gcid cannot name a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "plan/plan.h"
#include "snapshot/result_fields.h"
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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

struct Outcome {
  int exitCode = -1;        // -1: killed after the time-out, or not started
  long long peakBytes = 0;  // its peak resident memory
  std::string err;          // its standard error
};

// What the system allows the process: all of it, or (dataBytes > 0) that much private data
// (RLIMIT_DATA, which the process keeps if it is below its own) on one core.
struct SystemLimits {
  rlim_t dataBytes = 0;
};

// Runs the snapshot process exe on the oldest block, waiting at most kTimeoutMs.
Outcome RunMeasured(const std::string& exe, const std::string& errFile,
                    const SystemLimits& limits) {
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
    if (limits.dataBytes > 0) {
      const rlimit data{limits.dataBytes, limits.dataBytes};
      cpu_set_t cores;
      if (setrlimit(RLIMIT_DATA, &data) != 0 || sched_getaffinity(0, sizeof cores, &cores) != 0)
        _exit(126);
      int first = 0;
      while (!CPU_ISSET(first, &cores)) ++first;
      CPU_ZERO(&cores);
      CPU_SET(first, &cores);
      if (sched_setaffinity(0, sizeof cores, &cores) != 0) _exit(126);
    }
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

  Outcome Run(const ipc::SnapShotParam& block, const SystemLimits& limits = {}) {
    if (!Send(block)) return Outcome{};
    return RunMeasured(SnapshotExe(), dir_ + "/stderr", limits);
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

TEST_F(SnapshotLimitsTest, ADecoderOutOfMemoryGivesItsPointsTheCeilingAsTheirReason) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime does not start under a data limit";
  // VP9, 2 s at 1280x720 and then 0.2 s at 5120x2880 (VP9 changes size at a keyframe): the plan
  // is made for the first size, and the larger pictures are within the largest it allows.
  const std::string first = dir_ + "/first.webm", second = dir_ + "/second.webm";
  const std::string list = dir_ + "/list.txt", video = dir_ + "/grows.webm";
  const std::string vp9 = "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 25";
  ASSERT_TRUE(testing_support::MakeVideo(first, 1280, 720, 2, vp9));
  ASSERT_EQ(RunProcess("/usr/bin/ffmpeg",
                       {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                        "color=gray:size=5120x2880:rate=25:duration=0.2", "-c:v", "libvpx-vp9",
                        "-deadline", "realtime", "-cpu-used", "8", second},
                       kTimeoutMs),
            0);
  std::ofstream(list) << "file '" << first << "'\nfile '" << second << "'\n";
  ASSERT_EQ(RunProcess("/usr/bin/ffmpeg",
                       {"-nostdin", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i", list,
                        "-c", "copy", video},
                       kTimeoutMs),
            0);
  const std::string reason = "decoding it would take the process past its memory ceiling";
  // The system allows all of the ceiling: both stills. Allowing 80 MiB, the first size decodes
  // (from 45 MiB) and the second does not (up to 110 MiB).
  const struct {
    rlim_t dataBytes;
    int exitCode;
    std::set<std::string> files;
  } cases[] = {{0, snapshot::kExitOk, {"M_0.jpg", "M_1.jpg", "M.result"}},
               {80 << 20, snapshot::kExitStillsMissing, {"M_0.jpg", "M.result"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("data limit " + std::to_string(c.dataBytes >> 20) + " MiB");
    RunProcess("/bin/sh", {"-c", "rm -f '" + out_ + "'/*"}, kTimeoutMs);
    const Outcome outcome = Run(*Block(video, out_, u"M", {1, 2.1}), {c.dataBytes});
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
    EXPECT_EQ(FileNames(out_), c.files);
    const auto result = testing_support::ResultOf(out_, "M");
    EXPECT_EQ(result.at("point.0.status"), "written");
    if (c.exitCode == snapshot::kExitOk) continue;
    EXPECT_EQ(result.at("point.1.status"), "not_decoded");
    EXPECT_EQ(result.at("point.1.reason").rfind(reason, 0), 0u) << result.at("point.1.reason");
    EXPECT_EQ(result.at("exit.reason"), result.at("point.1.reason"));
  }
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
