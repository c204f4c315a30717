// A test fixture that hands requests to the real snapshot process through the session's real
// ring, as the component does: the channel open for each test, blocks sent into it, and the
// Snapshot binary beside the test binary run on them. Header-only, so that the support library
// needs no test framework.
//
// Thread safety: the fixture belongs to its test's thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ipc/IPCParamWrite.h"
#include "os/types.h"
#include "support/log_capture.h"
#include "support/param_block.h"
#include "support/test_process.h"
#include "task/SnapshotExe.h"

namespace testing_support {

class SnapshotRequests : public ::testing::Test {
 protected:
  // How long a run on a test video may take on a machine busy with other tests.
  static constexpr int kRunMs = 120000;

  void SetUp() override { ASSERT_TRUE(channel_.Open()); }
  void TearDown() override { channel_.Close(); }

  // The snapshot process beside this test binary.
  static std::string SnapshotExe() {
    return SelfDir() + os::kPathSeparator + task::SnapshotExeName();
  }

  // Places block in the ring; a failure of the test where the ring takes none.
  bool Send(const ipc::SnapShotParam& block) {
    const bool sent = channel_.SendParam(block);
    EXPECT_TRUE(sent) << "the ring took no block";
    return sent;
  }

  // Sends the block for url's stills at points into the folder out under gcid, out made where
  // its parent is there.
  bool Request(const std::filesystem::path& url, const std::filesystem::path& out,
               const std::string& gcid, const std::vector<double>& points) {
    std::error_code ec;
    std::filesystem::create_directory(out, ec);
    return Send(*Block(url, out, gcid, points));
  }

  // Runs the process on the oldest block in the ring: its exit code, or -1 when it ran past
  // timeoutMs.
  static int RunSnapshot(int timeoutMs = kRunMs) {
    return RunProcess(SnapshotExe(), {}, timeoutMs);
  }

  // Sends block and runs the process on it: its exit code; -1 when the ring took no block.
  int Snap(const ipc::SnapShotParam& block, int timeoutMs = kRunMs) {
    return Send(block) ? RunSnapshot(timeoutMs) : -1;
  }
  // The same for the request Request makes.
  int Snap(const std::filesystem::path& url, const std::filesystem::path& out,
           const std::string& gcid, const std::vector<double>& points, int timeoutMs = kRunMs) {
    return Request(url, out, gcid, points) ? RunSnapshot(timeoutMs) : -1;
  }

  LogCaptureEnv env_{os::Env::Default()};
  trace::EtwLogger logger_{&env_};
  ipc::IPCParamWrite channel_{&env_, &logger_};
};

}  // namespace testing_support
