#include <cmath>
#include <string>

#include "process/ring_client.h"
#include "task/SnapshotExe.h"
#include "task_fixture.h"

namespace task_test {
namespace {

using task::SnapShotResult;

TEST_F(TaskTest, StartedRequestSendsBlockAndRecordsProcess) {
  EXPECT_EQ(Request("gcid1"), task::Started);
  EXPECT_EQ(entry->taskCount(), 1u);
  EXPECT_EQ(env.launchedPath, FakeEnv::HostDir() + task::SnapshotExeName());
  EXPECT_EQ(env.keptHandles.size(), 2u) << "the process holds the ring's mapping and event";
  const ipc::RingHeader h = env.WholeHeader();
  EXPECT_EQ(h.readOffset, 12);
  EXPECT_EQ(h.writeOffset, 12 + ipc::kBlockSize);
  const ipc::SnapShotParam b = env.BlockAt(12);
  EXPECT_EQ(std::u16string(b.url), u"file:///v.mp4");
  EXPECT_EQ(std::u16string(b.gcid), u"gcid1");
  EXPECT_EQ(std::u16string(b.path), u"/out");
  EXPECT_EQ(b.count, 2);
  EXPECT_EQ(b.timePoints[1], 2.5);
  EXPECT_EQ(b.timePoints[2], 0.0);
  EXPECT_TRUE(
      Logged(3, Line("MainEntry::GetSnapShot", 52, u"[Quorvane] 截图任务 URL: file:///v.mp4")));
  EXPECT_TRUE(
      Logged(2, Line("MainEntry::GetSnapShot", 121, u"[Quorvane] 执行ExecuteCore函数成功...！")));
}

// Each case fails every test from its first one on; the earliest decides.
TEST_F(TaskTest, RefusalsFollowTheirPrecedence) {
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(Request(("busy" + std::to_string(i)).c_str()), task::Started);
  // Some of the six have ended, but no pass has reaped them: they still count.
  env.processes[0]->running = false;
  env.processes[0]->exitCode = 0;
  entry->SetOverloadCounterForTest(10);
  const std::size_t launches = env.processes.size();
  const std::vector<std::uint8_t> ringBefore = env.ring;

  struct Case {
    const char* gcid;
    const char* url;
    SnapShotResult result;
    std::uint8_t level;
    unsigned line;
    std::u16string message;
  };
  const Case cases[] = {
      {"busy0", nullptr, task::TaskRunning, 3, 55,
       u"[Quorvane] 任务 gcid: busy0,正在执行...操作已返回"},
      {nullptr, "u", task::BadParam, 2, 60, u"[Quorvane] 任务 gcid: ,参数错误...操作已返回"},
      {"g", nullptr, task::BadParam, 2, 60, u"[Quorvane] 任务 gcid: g,参数错误...操作已返回"},
      {"", "u", task::BadParam, 2, 65, u"[Quorvane] 任务 gcid: ,参数信息错误...操作已返回"},
      {"g", "", task::BadParam, 2, 65, u"[Quorvane] 任务 gcid: g,参数信息错误...操作已返回"},
      {"g", "u", task::TaskLimit, 3, 71,
       u"[Quorvane] 任务 gcid: g,当前处理任务已达最大值...操作已返回"},
  };
  for (const Case& c : cases) {
    env.ClearLines();
    EXPECT_EQ(Request(c.gcid, 0, c.url), c.result) << c.line;
    EXPECT_TRUE(Logged(c.level, Line("MainEntry::GetSnapShot", c.line, c.message))) << c.line;
    EXPECT_EQ(env.linesWithLevels().size(), 2u) << "the URL line and one refusal";
  }
  EXPECT_EQ(entry->taskCount(), 6u);
  EXPECT_EQ(env.processes.size(), launches);
  EXPECT_EQ(env.ring, ringBefore);
}

TEST_F(TaskTest, LoadThenCountRefusals) {
  entry->SetOverloadCounterForTest(10);
  env.QueueCpu({});
  EXPECT_EQ(Request("g", 0), task::CpuOverload);
  EXPECT_TRUE(
      Logged(3, Line("MainEntry::GetSnapShot", 76,
                     u"[Quorvane] 任务 gcid: g, 当前操作系统CPU使用率:0%,负载过大...操作已返回")));
  entry->SetOverloadCounterForTest(9);
  EXPECT_EQ(Request("g", 0), task::BadParam);
  EXPECT_TRUE(Logged(2, Line("MainEntry::GetSnapShot", 81,
                             u"[Quorvane] 任务 gcid: g,处理截图数量为0...操作已返回")));
  EXPECT_EQ(Request("g", 1), task::Started);
}

TEST_F(TaskTest, CountIsClampedIntoTheBlock) {
  double points[40];
  for (int i = 0; i < 40; ++i) points[i] = i + 0.25;
  ASSERT_EQ(entry->GetSnapShot("u", "forty", "", points, 40), task::Started);
  ipc::SnapShotParam b = env.BlockAt(12);
  EXPECT_EQ(b.count, 32);
  EXPECT_EQ(b.timePoints[31], 31.25);
  EXPECT_EQ(std::u16string(b.path), u"");

  ASSERT_EQ(entry->GetSnapShot("u", "negative", "p", points, -3), task::Started);
  b = env.BlockAt(12 + ipc::kBlockSize);
  EXPECT_EQ(b.count, 0);
  for (double p : b.timePoints) EXPECT_EQ(p, 0.0);
}

TEST_F(TaskTest, TooLongFieldsAreRefusedNotCut) {
  const std::string longGcid(64, 'g');
  const std::string okGcid(63, 'g');
  const std::string longUrl(8192, 'u');
  const std::string longPath(260, 'p');
  EXPECT_EQ(Request(longGcid.c_str()), task::BadParam);
  EXPECT_EQ(Request("g", 1, longUrl.c_str()), task::BadParam);
  EXPECT_EQ(Request("g", 1, "u", longPath.c_str()), task::BadParam);
  EXPECT_EQ(entry->taskCount(), 0u);
  EXPECT_EQ(env.WholeHeader().writeOffset, 0) << "nothing was sent";
  EXPECT_EQ(Request(okGcid.c_str()), task::Started);
  EXPECT_EQ(std::u16string(env.BlockAt(12).gcid).size(), 63u);
}

// A request whose three strings all come within eighteen units of their fields' ends leaves no room
// for the host's tag: refused like a field too long, with line 67. One unit less anywhere and
// the tag has its place.
TEST_F(TaskTest, NoRoomForTheTagIsRefusedAsTooLong) {
  struct Case {
    std::size_t url, path, gcid;
    task::SnapShotResult result;
  };
  const Case cases[] = {
      {8174, 242, 46, task::BadParam}, {8191, 259, 63, task::BadParam},
      {8173, 259, 63, task::Started},  {8191, 241, 63, task::Started},
      {8191, 259, 45, task::Started},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.url) + " " + std::to_string(c.path) + " " +
                 std::to_string(c.gcid));
    env.ClearLines();
    const std::string url(c.url, 'u'), path(c.path, 'p'), gcid(c.gcid, 'g');
    EXPECT_EQ(Request(gcid.c_str(), 1, url.c_str(), path.c_str()), c.result);
    if (c.result == task::BadParam) {
      EXPECT_TRUE(Logged(2, Line("MainEntry::GetSnapShot", 67,
                                 u"[Quorvane] 任务 gcid: " + Utf16(gcid.c_str()) +
                                     u",参数长度超出限制...操作已返回")));
    }
    entry->Stop();
    entry = std::make_unique<task::MainEntry>(&env, &logger);
  }
}

// A field too long for the block, or with a NUL inside that would cut it there, is refused
// where the block is filled: every earlier test keeps its place before it.
TEST_F(TaskTest, FieldsTheBlockWouldCutComeAfterEveryEarlierRefusal) {
  const std::string longGcid(64, 'g');
  const std::string longUrl(8192, 'u');
  const std::string longPath(260, 'p');
  using namespace std::string_literals;
  const std::string nulUrl = "file:///v.mp4\0/../x"s;
  const std::string nulGcid = "busy0\0x"s;
  const std::string nulPath = "/out\0/../etc"s;
  const std::string longNulGcid = longGcid + "\0"s;
  const auto whole = [](const std::string& s) { return task::ScriptString(s.data(), s.size()); };
  struct Case {
    const char* name;
    std::uint32_t running;  // tasks started first, under gcids busy0...
    std::int32_t overload;
    task::ScriptString gcid;
    task::ScriptString url;
    task::ScriptString path;
    std::int32_t count;
    SnapShotResult result;
    std::uint8_t level;
    unsigned line;
    std::u16string message;
  };
  const std::u16string g64 = Utf16(longGcid.c_str());
  const Case cases[] = {
      {"running gcid, long URL", 1, 0, "busy0", longUrl.c_str(), "/out", 1, task::TaskRunning, 3,
       55, u"[Quorvane] 任务 gcid: busy0,正在执行...操作已返回"},
      {"no URL, long gcid", 0, 0, longGcid.c_str(), nullptr, "/out", 1, task::BadParam, 2, 60,
       u"[Quorvane] 任务 gcid: " + g64 + u",参数错误...操作已返回"},
      {"empty URL, long path", 0, 0, "g", "", longPath.c_str(), 1, task::BadParam, 2, 65,
       u"[Quorvane] 任务 gcid: g,参数信息错误...操作已返回"},
      {"six tasks, long gcid", 6, 0, longGcid.c_str(), "u", "/out", 1, task::TaskLimit, 3, 71,
       u"[Quorvane] 任务 gcid: " + g64 + u",当前处理任务已达最大值...操作已返回"},
      {"overload, long path", 0, 10, "g", "u", longPath.c_str(), 1, task::CpuOverload, 3, 76,
       u"[Quorvane] 任务 gcid: g, 当前操作系统CPU使用率:0%,负载过大...操作已返回"},
      {"no points, long URL", 0, 0, "g", longUrl.c_str(), "/out", 0, task::BadParam, 2, 81,
       u"[Quorvane] 任务 gcid: g,处理截图数量为0...操作已返回"},
      {"long URL alone", 0, 0, "g", longUrl.c_str(), "/out", 1, task::BadParam, 2, 67,
       u"[Quorvane] 任务 gcid: g,参数长度超出限制...操作已返回"},
      {"long gcid alone", 0, 0, longGcid.c_str(), "u", "/out", 1, task::BadParam, 2, 67,
       u"[Quorvane] 任务 gcid: " + g64 + u",参数长度超出限制...操作已返回"},
      {"long path alone", 0, 0, "g", "u", longPath.c_str(), -1, task::BadParam, 2, 67,
       u"[Quorvane] 任务 gcid: g,参数长度超出限制...操作已返回"},
      {"running gcid, NUL in the URL", 1, 0, "busy0", whole(nulUrl), "/out", 1, task::TaskRunning,
       3, 55, u"[Quorvane] 任务 gcid: busy0,正在执行...操作已返回"},
      {"no points, NUL in the path", 0, 0, "g", "u", whole(nulPath), 0, task::BadParam, 2, 81,
       u"[Quorvane] 任务 gcid: g,处理截图数量为0...操作已返回"},
      {"long gcid with a NUL", 0, 0, whole(longNulGcid), "u", "/out", 1, task::BadParam, 2, 67,
       u"[Quorvane] 任务 gcid: " + g64 + u",参数长度超出限制...操作已返回"},
      {"NUL in the URL", 0, 0, "g", whole(nulUrl), "/out", 1, task::BadParam, 2, 69,
       u"[Quorvane] 任务 gcid: g,参数中含有NUL字符...操作已返回"},
      // Not the running busy0: the gcid as given names another task.
      {"NUL in the gcid", 1, 0, whole(nulGcid), "u", "/out", 1, task::BadParam, 2, 69,
       u"[Quorvane] 任务 gcid: busy0,参数中含有NUL字符...操作已返回"},
      {"NUL in the path", 0, 0, "g", "u", whole(nulPath), 1, task::BadParam, 2, 69,
       u"[Quorvane] 任务 gcid: g,参数中含有NUL字符...操作已返回"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entry = std::make_unique<task::MainEntry>(&env, &logger);
    for (std::uint32_t i = 0; i < c.running; ++i)
      ASSERT_EQ(Request(("busy" + std::to_string(i)).c_str()), task::Started);
    entry->SetOverloadCounterForTest(c.overload);
    const std::int32_t writeOffset = env.WholeHeader().writeOffset;
    env.ClearLines();
    EXPECT_EQ(Request(c.gcid, c.count, c.url, c.path), c.result);
    EXPECT_TRUE(Logged(c.level, Line("MainEntry::GetSnapShot", c.line, c.message)));
    EXPECT_EQ(env.linesWithLevels().size(), 2u) << "the URL line and one refusal";
    EXPECT_EQ(env.WholeHeader().writeOffset, writeOffset) << "nothing was sent";
    EXPECT_EQ(entry->taskCount(), c.running);
  }
}

TEST_F(TaskTest, GcidIsCutAtItsNulAndConvertedFromUtf8) {
  const char gcid[] = "ab\0cd";
  ASSERT_EQ(Request(gcid), task::Started);
  EXPECT_EQ(std::u16string(env.BlockAt(12).gcid), u"ab");
  EXPECT_EQ(Request("ab"), task::TaskRunning);
  ASSERT_EQ(Request("视频"), task::Started);
  EXPECT_EQ(std::u16string(env.BlockAt(12 + ipc::kBlockSize).gcid), u"视频");
}

TEST_F(TaskTest, FailedLaunchWithdrawsItsBlock) {
  env.snapshotExists = false;
  EXPECT_EQ(Request("first"), task::LaunchFailed);
  EXPECT_TRUE(
      Logged(2, Line("MainEntry::ExecuteCore", 269,
                     u"[Quorvane] 文件Path:" + Utf16(FakeEnv::HostDir().c_str()) +
                         Utf16(task::SnapshotExeName()) + u" 不存在无法截图 ...操作已返回")));
  EXPECT_TRUE(Logged(
      2, Line("MainEntry::GetSnapShot", 118, u"[Quorvane] 执行ExecuteCore函数失败...操作已返回")));
  env.snapshotExists = true;
  env.createFails = true;
  EXPECT_EQ(Request("second"), task::LaunchFailed);
  EXPECT_TRUE(Logged(
      2, Line("MainEntry::ExecuteCore", 288, u"[Quorvane] 截图进程Snapshot.exe启动失败 错误码:5")));
  env.createFails = false;
  EXPECT_EQ(Request("third"), task::Started);
  // The failed launches withdrew their blocks, and the read offset passed them: a reader of
  // the fixed layout finds the started request's block first, and ours finds it alone.
  const ipc::RingHeader h = env.WholeHeader();
  ASSERT_EQ(h.readOffset, 12 + 2 * ipc::kBlockSize);
  EXPECT_EQ(h.writeOffset, 12 + 3 * ipc::kBlockSize);
  EXPECT_EQ(std::u16string(env.BlockAt(h.readOffset).gcid), u"third");
  for (std::int32_t at : {12, 12 + ipc::kBlockSize}) EXPECT_EQ(env.BlockAt(at).url[0], 0);
  env.processId = env.processes.back()->pid;  // the reader is the started process
  snapshot::RingClient reader(&env);
  ASSERT_TRUE(reader.Open());
  ipc::SnapShotParam taken{};
  ASSERT_EQ(reader.Take(&taken), snapshot::TakeResult::kTaken);
  EXPECT_EQ(std::u16string(taken.gcid), u"third");
  EXPECT_EQ(reader.Take(&taken), snapshot::TakeResult::kEmpty);
}

// The host's path comes in the system's code page, and line 269 shows it decoded from that
// one: a folder named with letters outside ASCII keeps them.
TEST_F(TaskTest, MissingSnapshotIsShownInTheCodePageOfItsPath) {
  const std::string folder = std::string("h\xE4st") + os::kPathSeparator;
  env.hostPath = FakeEnv::HostDir() + folder + "app";
  env.snapshotExists = false;
  EXPECT_EQ(Request("g"), task::LaunchFailed);
  EXPECT_TRUE(
      Logged(2, Line("MainEntry::ExecuteCore", 269,
                     u"[Quorvane] 文件Path:" + Utf16(FakeEnv::HostDir()) + u"h\u00e4st" +
                         Utf16(std::string(1, os::kPathSeparator)) +
                         Utf16(task::SnapshotExeName()) + u" 不存在无法截图 ...操作已返回")))
      << "decoded as UTF-8 the folder would show U+FFFD";
}

TEST_F(TaskTest, HostPathWithoutDirectoryFailsTheLaunch) {
  env.hostPath = "app";
  EXPECT_EQ(Request("g"), task::LaunchFailed);
  EXPECT_TRUE(Logged(2, Line("MainEntry::ExecuteCore", 269,
                             u"[Quorvane] 文件Path:app 不存在无法截图 ...操作已返回")));
}

TEST_F(TaskTest, DuplicateTestFollowsTheRecordedProcess) {
  ASSERT_EQ(Request("g"), task::Started);
  // Ended normally but not yet reaped: still running as far as admission goes.
  env.processes[0]->running = false;
  env.processes[0]->exitCode = 0;
  EXPECT_EQ(Request("g", 0, ""), task::TaskRunning);
  // STATUS_INVALID_HANDLE removes the entry at once.
  env.processes[0]->exitCode = os::kStatusInvalidHandle;
  EXPECT_EQ(Request("g"), task::Started);
  EXPECT_TRUE(env.processes[0]->closed);
  EXPECT_EQ(entry->taskCount(), 1u);
  // Case matters.
  EXPECT_EQ(Request("G"), task::Started);
}

TEST_F(TaskTest, ChannelThatFailedToOpenGivesSendFailed) {
  FakeEnv broken;
  broken.threadFails = true;
  broken.failMapping = true;
  trace::EtwLogger brokenLogger(&broken);
  Enable(&brokenLogger);
  task::MainEntry e(&broken, &brokenLogger);
  const double p = 1;
  EXPECT_EQ(e.GetSnapShot("u", "g", "p", &p, 1), task::SendFailed);
  bool line70 = false, line112 = false;
  for (const auto& l : broken.linesWithLevels()) {
    line70 |= l.text ==
              u"[.\\IPCParamWrite - IPCParamWrite::SendParam - 70] [Quorvane] "
              u"参数赋值环境初始化错误...操作已返回";
    line112 |=
        l.text == Line("MainEntry::GetSnapShot", 112, u"[Quorvane] 任务参数发送错误...操作已返回");
  }
  EXPECT_TRUE(line70 && line112);
  EXPECT_TRUE(broken.processes.empty());
}

}  // namespace
}  // namespace task_test
