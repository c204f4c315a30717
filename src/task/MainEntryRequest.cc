// Request intake: admission, the parameter block, and the launch of the snapshot process.
#include <cstring>

#include "ipc/SnapShotParam.h"
#include "task/MainEntry.h"
#include "task/SnapshotExe.h"
#include "task/Utf16FromUtf8.h"

namespace task {
namespace {

constexpr char16_t kFile[] = u".\\MainEntry";
constexpr char16_t kGetSnapShot[] = u"MainEntry::GetSnapShot";
constexpr char16_t kExecuteCore[] = u"MainEntry::ExecuteCore";

std::u16string Convert(os::Env* env, ScriptString text) {
  return Utf16FromUtf8(env, text.bytes, text.length);
}

// Copies text with its NUL into a field; REQUIRES: text.size() < units.
void StoreText(char16_t* field, std::size_t units, const std::u16string& text) {
  std::memset(field, 0, units * sizeof(char16_t));
  std::memcpy(field, text.data(), text.size() * sizeof(char16_t));
}

}  // namespace

SnapShotResult MainEntry::GetSnapShot(ScriptString url, ScriptString gcid, ScriptString path,
                                      const double* timePoints, std::int32_t count) {
  StartMonitor();
  const std::u16string wideUrl = Convert(env_, url);
  const std::u16string widePath = Convert(env_, path);
  const std::u16string wideGcid = Convert(env_, gcid);
  const char16_t* g = wideGcid.c_str();
  logger_->Log(kFile, kGetSnapShot, trace::TRACE_LEVEL_WARNING, 52, u"[Quorvane] 截图任务 URL: %s",
               wideUrl.c_str());

  if (IsTaskRunning(wideGcid)) {
    logger_->Log(kFile, kGetSnapShot, trace::TRACE_LEVEL_WARNING, 55,
                 u"[Quorvane] 任务 gcid: %s,正在执行...操作已返回", g);
    return TaskRunning;
  }
  if (!url.bytes || !gcid.bytes) {
    logger_->Log(kFile, kGetSnapShot, trace::TRACE_LEVEL_ERROR, 60,
                 u"[Quorvane] 任务 gcid: %s,参数错误...操作已返回", g);
    return BadParam;
  }
  if (url.empty() || gcid.empty()) {
    logger_->Log(kFile, kGetSnapShot, trace::TRACE_LEVEL_ERROR, 65,
                 u"[Quorvane] 任务 gcid: %s,参数信息错误...操作已返回", g);
    return BadParam;
  }
  if (taskCount() >= kMaxTasks) {
    logger_->Log(kFile, kGetSnapShot, trace::TRACE_LEVEL_WARNING, 71,
                 u"[Quorvane] 任务 gcid: %s,当前处理任务已达最大值...操作已返回", g);
    return TaskLimit;
  }
  if (overloadCounter() >= kOverloadRefusal) {
    logger_->Log(kFile, kGetSnapShot, trace::TRACE_LEVEL_WARNING, 76,
                 u"[Quorvane] 任务 gcid: %s, 当前操作系统CPU使用率:%d%%,负载过大...操作已返回", g,
                 static_cast<std::int32_t>(cpuUsage()));
    return CpuOverload;
  }
  if (count == 0) {
    logger_->Log(kFile, kGetSnapShot, trace::TRACE_LEVEL_ERROR, 81,
                 u"[Quorvane] 任务 gcid: %s,处理截图数量为0...操作已返回", g);
    return BadParam;
  }

  // A field cut to fit the block, or at a NUL inside it, would name another video, path or
  // task: refuse instead, where the block is filled, so every earlier refusal keeps its
  // precedence. The block also needs room in one of its strings' fields for the tag that names
  // this host: only a URL, path and gcid all within eighteen units of their fields' ends leave
  // none.
  if (wideUrl.size() >= ipc::kUrlUnits || widePath.size() >= ipc::kPathUnits ||
      wideGcid.size() >= ipc::kGcidUnits ||
      !ipc::HasTagRoom(wideUrl.size(), widePath.size(), wideGcid.size())) {
    logger_->Log(kFile, kGetSnapShot, trace::TRACE_LEVEL_ERROR, 67,
                 u"[Quorvane] 任务 gcid: %s,参数长度超出限制...操作已返回", g);
    return BadParam;
  }
  if (url.holdsNul() || gcid.holdsNul() || path.holdsNul()) {
    logger_->Log(kFile, kGetSnapShot, trace::TRACE_LEVEL_ERROR, 69,
                 u"[Quorvane] 任务 gcid: %s,参数中含有NUL字符...操作已返回", g);
    return BadParam;
  }
  ipc::SnapShotParam block;
  std::memset(&block, 0, sizeof block);
  StoreText(block.path, ipc::kPathUnits, widePath);
  StoreText(block.url, ipc::kUrlUnits, wideUrl);
  StoreText(block.gcid, ipc::kGcidUnits, wideGcid);
  const std::int32_t points =
      count < 0 ? 0 : (count > ipc::kMaxTimePoints ? ipc::kMaxTimePoints : count);
  if (points > 0) std::memcpy(block.timePoints, timePoints, points * sizeof(double));
  block.count = points;

  TaskRecord record{0, nullptr, 0, {}};
  if (!channel_.SendParam(block, &record.block)) {
    logger_->Log(kFile, kGetSnapShot, trace::TRACE_LEVEL_ERROR, 112,
                 u"[Quorvane] 任务参数发送错误...操作已返回");
    return SendFailed;
  }
  if (!ExecuteCore(record, wideGcid)) {
    // No process will read this block: withdrawn, no later process takes it for its own.
    channel_.WithdrawParams(&record.block, 1);
    logger_->Log(kFile, kGetSnapShot, trace::TRACE_LEVEL_ERROR, 118,
                 u"[Quorvane] 执行ExecuteCore函数失败...操作已返回");
    return LaunchFailed;
  }
  logger_->Log(kFile, kGetSnapShot, trace::TRACE_LEVEL_ERROR, 121,
               u"[Quorvane] 执行ExecuteCore函数成功...！");
  return Started;
}

bool MainEntry::ExecuteCore(TaskRecord record, std::u16string gcid) {
  char exePath[os::kMaxPath] = {};
  const bool haveHost = env_->GetHostExecutablePath(exePath, os::kMaxPath);
  char* lastSeparator = haveHost ? std::strrchr(exePath, os::kPathSeparator) : nullptr;
  if (lastSeparator) {
    lastSeparator[1] = '\0';
    env_->PathAppend(exePath, SnapshotExeName().c_str());
  }
  if (!lastSeparator || !env_->FileExists(exePath)) {
    // In the code page the system gave it in; no code page needs more units than bytes.
    char16_t shown[os::kMaxPath] = {};
    env_->AnsiToUtf16(exePath, -1, shown, os::kMaxPath);
    logger_->Log(kFile, kExecuteCore, trace::TRACE_LEVEL_ERROR, 269,
                 u"[Quorvane] 文件Path:%s 不存在无法截图 ...操作已返回",
                 static_cast<const char16_t*>(shown));
    return false;
  }
  std::uint32_t processId = 0;
  const os::Handle process = env_->CreateProcess(exePath, &processId);
  if (!process) {
    logger_->Log(kFile, kExecuteCore, trace::TRACE_LEVEL_ERROR, 288,
                 u"[Quorvane] 截图进程Snapshot.exe启动失败 错误码:%d",
                 static_cast<std::int32_t>(env_->GetLastError()));
    return false;
  }
  record.process = process;
  record.processId = processId;
  // The process takes the block named for it; one that reads first takes it as the one block
  // of its host not yet named.
  channel_.AssignParam(record.block, processId);
  record.startTick = env_->TickCount();
  os::LockHolder hold(&tableLock_);
  Insert(gcid, record);
  return true;
}

}  // namespace task
