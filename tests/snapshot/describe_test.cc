// The Windows build of the snapshot process, which does the ring side only: it takes the block
// and writes "<path>\<gcid>.txt" describing it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "exit_codes.h"
#include "ipc/IPCParamWrite.h"
#include "ipc/log_capture.h"
#include "ipc/test_process.h"

namespace {

std::string TempDir() {
  char base[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, base);
  const std::string dir =
      std::string(base) + "snapshot-describe-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
}

TEST(DescribeTest, TheBlockIsWrittenOutAndTheRingAdvanced) {
  testing_support::LogCaptureEnv env(os::Env::Default());
  trace::EtwLogger logger(&env);
  ipc::IPCParamWrite channel(&env, &logger);
  ASSERT_TRUE(channel.Open());
  const std::string dir = TempDir();
  auto block = std::make_unique<ipc::SnapShotParam>();
  const std::u16string url = u"http://example.com/v.mp4";
  const std::u16string path(dir.begin(), dir.end());
  std::memcpy(block->url, url.data(), 2 * url.size());
  std::memcpy(block->path, path.data(), 2 * path.size());
  std::memcpy(block->gcid, u"GCID42", sizeof u"GCID42");
  block->timePoints[0] = 1.5;
  block->timePoints[1] = 0.25;
  block->count = 2;
  ASSERT_TRUE(channel.SendParam(*block));

  const std::string exe = testing_support::SelfDir() + "\\Snapshot.exe";
  EXPECT_EQ(testing_support::RunProcess(exe, {}, 60000), snapshot::kExitOk);
  std::ifstream in(dir + "\\GCID42.txt", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "url=http://example.com/v.mp4\npath=" + dir +
                      "\ngcid=GCID42\ncount=2\npoint0=1.5\npoint1=0.25\n");
  EXPECT_EQ(testing_support::RunProcess(exe, {}, 60000), snapshot::kExitNoBlock)
      << "the block was taken";
  channel.Close();
  in.close();
  DeleteFileA((dir + "\\GCID42.txt").c_str());
  RemoveDirectoryA(dir.c_str());
}

}  // namespace
