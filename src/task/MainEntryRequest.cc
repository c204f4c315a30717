// Request intake: admission, the parameter block, and the launch of the snapshot process.
#include <cstring>
#include <optional>

#include "ipc/SnapShotParam.h"
#include "task/MainEntry.h"
#include "task/SnapshotExe.h"
#include "task/Utf16FromUtf8.h"

namespace task {
namespace {

constexpr char16_t kFile[] = u".\\MainEntry";
constexpr char16_t kGetSnapShot[] = u"MainEntry::GetSnapShot";
constexpr char16_t kExecuteCore[] = u"MainEntry::ExecuteCore";

// One log record of the request path. Its number and level are the record's own, fixed: trace
// readers know the record by its number, which is no source line and never changes, and the
// launch's success is a level-2 record like its failures.
struct Record {
  const char16_t* function;
  std::uint8_t level;
  std::uint32_t line;
  const char16_t* format;
};

constexpr Record kRequested{kGetSnapShot, trace::TRACE_LEVEL_WARNING, 52,
                            u"[Quorvane] 截图任务 URL: %s"};
constexpr Record kRunning{kGetSnapShot, trace::TRACE_LEVEL_WARNING, 55,
                          u"[Quorvane] 任务 gcid: %s,正在执行...操作已返回"};
constexpr Record kMissing{kGetSnapShot, trace::TRACE_LEVEL_ERROR, 60,
                          u"[Quorvane] 任务 gcid: %s,参数错误...操作已返回"};
constexpr Record kEmpty{kGetSnapShot, trace::TRACE_LEVEL_ERROR, 65,
                        u"[Quorvane] 任务 gcid: %s,参数信息错误...操作已返回"};
constexpr Record kTooLong{kGetSnapShot, trace::TRACE_LEVEL_ERROR, 67,
                          u"[Quorvane] 任务 gcid: %s,参数长度超出限制...操作已返回"};
constexpr Record kHoldsNul{kGetSnapShot, trace::TRACE_LEVEL_ERROR, 69,
                           u"[Quorvane] 任务 gcid: %s,参数中含有NUL字符...操作已返回"};
constexpr Record kTaskLimit{kGetSnapShot, trace::TRACE_LEVEL_WARNING, 71,
                            u"[Quorvane] 任务 gcid: %s,当前处理任务已达最大值...操作已返回"};
constexpr Record kOverload{
    kGetSnapShot, trace::TRACE_LEVEL_WARNING, 76,
    u"[Quorvane] 任务 gcid: %s, 当前操作系统CPU使用率:%d%%,负载过大...操作已返回"};
constexpr Record kNoTimePoints{kGetSnapShot, trace::TRACE_LEVEL_ERROR, 81,
                               u"[Quorvane] 任务 gcid: %s,处理截图数量为0...操作已返回"};
constexpr Record kSendFailed{kGetSnapShot, trace::TRACE_LEVEL_ERROR, 112,
                             u"[Quorvane] 任务参数发送错误...操作已返回"};
constexpr Record kLaunchFailed{kGetSnapShot, trace::TRACE_LEVEL_ERROR, 118,
                               u"[Quorvane] 执行ExecuteCore函数失败...操作已返回"};
constexpr Record kLaunched{kGetSnapShot, trace::TRACE_LEVEL_ERROR, 121,
                           u"[Quorvane] 执行ExecuteCore函数成功...！"};
constexpr Record kNoExecutable{kExecuteCore, trace::TRACE_LEVEL_ERROR, 269,
                               u"[Quorvane] 文件Path:%s 不存在无法截图 ...操作已返回"};
constexpr Record kCreateFailed{kExecuteCore, trace::TRACE_LEVEL_ERROR, 288,
                               u"[Quorvane] 截图进程Snapshot.exe启动失败 错误码:%d"};

template <class... Args>
void Log(trace::EtwLogger* logger, const Record& record, const Args&... args) {
  logger->Log(kFile, record.function, record.level, record.line, record.format, args...);
}

// Copies text with its NUL into a field; REQUIRES: text.size() < units.
void StoreText(char16_t* field, std::size_t units, const std::u16string& text) {
  std::memset(field, 0, units * sizeof(char16_t));
  std::memcpy(field, text.data(), text.size() * sizeof(char16_t));
}

}  // namespace

// A request as the script gave it, and its strings in UTF-16.
struct MainEntry::Request {
  ScriptString url, gcid, path;
  const double* timePoints;
  std::int32_t count;
  std::u16string wideUrl, widePath, wideGcid;
};

SnapShotResult MainEntry::GetSnapShot(ScriptString url, ScriptString gcid, ScriptString path,
                                      const double* timePoints, std::int32_t count) {
  StartMonitor();
  const Request request = Convert(url, gcid, path, timePoints, count);
  Log(logger_, kRequested, request.wideUrl.c_str());
  if (const std::optional<SnapShotResult> refusal = Admit(request)) return *refusal;
  ipc::SnapShotParam block;
  if (!FillBlock(request, &block)) return BadParam;
  return Launch(block, request.wideGcid);
}

MainEntry::Request MainEntry::Convert(ScriptString url, ScriptString gcid, ScriptString path,
                                      const double* timePoints, std::int32_t count) const {
  Request request{url, gcid, path, timePoints, count, {}, {}, {}};
  request.wideUrl = Utf16FromUtf8(env_, url.bytes, url.length);
  request.widePath = Utf16FromUtf8(env_, path.bytes, path.length);
  request.wideGcid = Utf16FromUtf8(env_, gcid.bytes, gcid.length);
  return request;
}

std::optional<SnapShotResult> MainEntry::Admit(const Request& request) {
  const char16_t* g = request.wideGcid.c_str();
  if (IsTaskRunning(request.wideGcid)) {
    Log(logger_, kRunning, g);
    return TaskRunning;
  }
  if (!request.url.bytes || !request.gcid.bytes) {
    Log(logger_, kMissing, g);
    return BadParam;
  }
  if (request.url.empty() || request.gcid.empty()) {
    Log(logger_, kEmpty, g);
    return BadParam;
  }
  if (taskCount() >= kMaxTasks) {
    Log(logger_, kTaskLimit, g);
    return TaskLimit;
  }
  if (overloadCounter() >= kOverloadRefusal) {
    Log(logger_, kOverload, g, static_cast<std::int32_t>(cpuUsage()));
    return CpuOverload;
  }
  if (request.count == 0) {
    Log(logger_, kNoTimePoints, g);
    return BadParam;
  }
  return std::nullopt;
}

bool MainEntry::FillBlock(const Request& request, ipc::SnapShotParam* block) {
  // A field cut to fit the block, or at a NUL inside it, would name another video, path or
  // task: refuse instead, here, so every admission refusal keeps its precedence. The block
  // also needs room in one of its strings' fields for the tag that names this host: only a
  // URL, path and gcid all within eighteen units of their fields' ends leave none.
  const std::u16string& url = request.wideUrl;
  const std::u16string& path = request.widePath;
  const std::u16string& gcid = request.wideGcid;
  if (url.size() >= ipc::kUrlUnits || path.size() >= ipc::kPathUnits ||
      gcid.size() >= ipc::kGcidUnits || !ipc::HasTagRoom(url.size(), path.size(), gcid.size())) {
    Log(logger_, kTooLong, gcid.c_str());
    return false;
  }
  if (request.url.holdsNul() || request.gcid.holdsNul() || request.path.holdsNul()) {
    Log(logger_, kHoldsNul, gcid.c_str());
    return false;
  }
  std::memset(block, 0, sizeof *block);
  StoreText(block->path, ipc::kPathUnits, path);
  StoreText(block->url, ipc::kUrlUnits, url);
  StoreText(block->gcid, ipc::kGcidUnits, gcid);
  const std::int32_t count = request.count;
  const std::int32_t points =
      count < 0 ? 0 : (count > ipc::kMaxTimePoints ? ipc::kMaxTimePoints : count);
  if (points > 0) std::memcpy(block->timePoints, request.timePoints, points * sizeof(double));
  block->count = points;
  return true;
}

SnapShotResult MainEntry::Launch(const ipc::SnapShotParam& block, const std::u16string& gcid) {
  TaskRecord record{0, nullptr, 0, {}};
  if (!channel_.SendParam(block, &record.block)) {
    Log(logger_, kSendFailed);
    return SendFailed;
  }
  if (!ExecuteCore(record, gcid)) {
    // No process will read this block: withdrawn, no later process takes it for its own.
    channel_.WithdrawParams(&record.block, 1);
    Log(logger_, kLaunchFailed);
    return LaunchFailed;
  }
  Log(logger_, kLaunched);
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
    Log(logger_, kNoExecutable, static_cast<const char16_t*>(shown));
    return false;
  }
  std::uint32_t processId = 0;
  // The process keeps the ring alive until it has opened it itself, should this host end first.
  os::Handle keep[ipc::IPCParamWrite::kKeptHandles];
  const int keepCount = channel_.Handles(keep);
  const os::Handle process = env_->CreateProcess(exePath, &processId, keep, keepCount);
  if (!process) {
    Log(logger_, kCreateFailed, static_cast<std::int32_t>(env_->GetLastError()));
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
