#include "ipc/IPCParamWrite.h"

#include <cmath>
#include <cstring>

#include "ipc/claims.h"
#include "ipc/ring.h"

namespace ipc {
namespace {

constexpr char16_t kFile[] = u".\\IPCParamWrite";
constexpr char16_t kOpen[] = u"IPCParamWrite::Open";
constexpr char16_t kSendParam[] = u"IPCParamWrite::SendParam";

}  // namespace

bool IPCParamWrite::Open() {
  os::LockHolder hold(&lock_);
  return OpenObjects();
}

bool IPCParamWrite::OpenObjects() {
  if (view_) return ready();
  // Handles left by an earlier attempt that got no view would otherwise leak.
  if (mapping_) env_->CloseSharedMemory(mapping_);
  if (event_) env_->CloseEvent(event_);
  mapping_ = nullptr;
  event_ = nullptr;
  host_.id = env_->CurrentProcessId();
  host_.start = env_->ProcessStartTime(host_.id);
  mapping_ = env_->CreateSharedMemory(kSharedMemoryName, kRingSize);
  const std::uint32_t mappingError = env_->GetLastError();
  bool refused = !mapping_ && mappingError == os::kErrorAccessDenied;
  if (mapping_) view_ = env_->MapView(mapping_, kRingSize);
  event_ = env_->CreateNamedEvent(kEventName);
  refused = refused || (!event_ && env_->GetLastError() == os::kErrorAccessDenied);
  // Nobody else holds the ring: what it holds is cleared unless a block in it still waits for
  // a process or host that lives (a killed host's processes that have not opened it yet).
  if (ready() && mappingError != os::kErrorAlreadyExists && TakeEvent()) {
    ClearUnusedRing(ring(), [this](const ProcessName& p) { return LivenessOf(p); });
    env_->SetEvent(event_);
  }
  if (refused)
    logger_->Log(
        kFile, kOpen, trace::TRACE_LEVEL_ERROR, 41,
        u"[Quorvane] 共享内存或事件 %s 已存在但属于其他用户或不安全(类型、权限或大小不符), "
        u"已拒绝使用",
        mapping_ ? kEventName : kSharedMemoryName);
  return ready();
}

// The names still lead to the objects held. Removed or replaced objects (a session cleanup
// can remove them under a running host) would take blocks that no snapshot process finds.
bool IPCParamWrite::NamesCurrent() {
  return env_->IsNameCurrent(mapping_) && env_->IsNameCurrent(event_);
}

bool IPCParamWrite::SendParam(const SnapShotParam& block, BlockRef* sent) {
  if (ready() && !NamesCurrent()) {
    logger_->Log(kFile, kSendParam, trace::TRACE_LEVEL_WARNING, 67,
                 u"[Quorvane] 共享内存或事件已被删除或替换, 重新打开");
    os::LockHolder hold(&lock_);
    CloseObjects();
    OpenObjects();
  }
  if (!ready()) {
    logger_->Log(kFile, kSendParam, trace::TRACE_LEVEL_ERROR, 70,
                 u"[Quorvane] 参数赋值环境初始化错误...操作已返回");
    return false;
  }
  // Found before the lock is taken: the lock is held for the copy and the offsets only.
  const std::int32_t place = TagPlace(reinterpret_cast<const std::uint8_t*>(&block));
  if (env_->WaitEvent(event_, kSendWaitMs) != os::kWaitObject0) {
    logger_->Log(kFile, kSendParam, trace::TRACE_LEVEL_ERROR, 76,
                 u"[Quorvane] IPC操作等待超时...操作已返回");
    env_->SetEvent(event_);
    return false;
  }
  std::uint32_t seq = 0;
  if (place >= 0) seq_ = seq = seq_ == 0xFFFFFFFFu ? 1 : seq_ + 1;
  const BlockTag tag{kTagMagic, host_.id, seq, 0, BlockState::kUnread, host_.start, 0};
  const std::int32_t at =
      PlaceBlock(ring(), block, place, tag, [this](const ProcessName& p) { return LivenessOf(p); });
  env_->SetEvent(event_);
  if (at < 0) {
    logger_->Log(kFile, kSendParam, trace::TRACE_LEVEL_ERROR, 79,
                 u"[Quorvane] 共享内存已满: 下一位置的参数块尚未被其进程读取...操作已返回");
    return false;
  }
  if (sent) *sent = BlockRef{at, seq};
  return true;
}

void IPCParamWrite::AssignParam(const BlockRef& sent, std::uint32_t processId) {
  if (!ready() || sent.seq == 0) return;
  // Asked before the lock: the process was just started and runs, or names nothing (0).
  const ProcessName process{processId, env_->ProcessStartTime(processId)};
  // An unnamed block goes to no process once this host has ended: a dead holder's event is
  // set and tried again, as for a withdrawal.
  if (!TakeEvent()) return;
  if (process.start != 0) NameProcess(ring(), host_, sent, process);
  env_->SetEvent(event_);
}

int IPCParamWrite::WithdrawParams(const BlockRef* sent, int count) {
  os::LockHolder hold(&lock_);
  if (!ready()) return 0;
  // Its task's block would otherwise stay for the next process to find.
  if (!TakeEvent()) return 0;
  const int withdrawn = WithdrawBlocks(ring(), host_, sent, count);
  WithdrawEnded(ring(), [this](const ProcessName& p) { return LivenessOf(p); });
  env_->SetEvent(event_);
  return withdrawn;
}

bool IPCParamWrite::TakeEvent() {
  if (env_->WaitEvent(event_, kSendWaitMs) == os::kWaitObject0) return true;
  // A process killed while it held the event leaves it unsignalled: set it and try once more.
  env_->SetEvent(event_);
  if (env_->WaitEvent(event_, kSendWaitMs) == os::kWaitObject0) return true;
  env_->SetEvent(event_);
  return false;
}

Liveness IPCParamWrite::LivenessOf(const ProcessName& process) {
  if (process.id == host_.id)
    return process.start == host_.start ? Liveness::kAlive : Liveness::kEnded;
  env_->SetLastError(os::kErrorSuccess);
  const std::uint64_t start = env_->ProcessStartTime(process.id);
  if (start != 0) return start == process.start ? Liveness::kAlive : Liveness::kEnded;
  return env_->GetLastError() == os::kErrorInvalidParameter ? Liveness::kEnded : Liveness::kUnknown;
}

std::int32_t IPCParamWrite::ReadDuration() {
  if (!ready()) return 0;
  std::int32_t duration = 0;
  if (env_->WaitEvent(event_, kDurationWaitMs) == os::kWaitObject0) duration = header()->duration;
  env_->SetEvent(event_);
  return duration;
}

std::int32_t IPCParamWrite::CalcSnapTime(double ratio) {
  // A ratio that is not a number fails both range tests and would make a product that is
  // not one either: it gives 0 like any ratio out of range.
  if (std::isnan(ratio) || ratio <= 0.0 || ratio >= 1.0) return 0;
  return static_cast<std::int32_t>(static_cast<double>(ReadDuration()) * ratio);
}

void IPCParamWrite::Close() {
  os::LockHolder hold(&lock_);
  CloseObjects();
}

void IPCParamWrite::CloseObjects() {
  if (view_) {
    env_->UnmapView(view_, kRingSize);
    view_ = nullptr;
  }
  if (mapping_) {
    env_->CloseSharedMemory(mapping_);
    mapping_ = nullptr;
  }
  if (event_) {
    env_->CloseEvent(event_);
    event_ = nullptr;
  }
}

}  // namespace ipc
