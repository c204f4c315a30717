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
  // A mapping that no other live process holds comes zero-filled; one that another host or
  // a snapshot process holds keeps its ring, so their requests are not lost.
  mapping_ = env_->CreateSharedMemory(kSharedMemoryName, kRingSize);
  bool refused = !mapping_ && env_->GetLastError() == os::kErrorAccessDenied;
  if (mapping_) view_ = env_->MapView(mapping_, kRingSize);
  event_ = env_->CreateNamedEvent(kEventName);
  refused = refused || (!event_ && env_->GetLastError() == os::kErrorAccessDenied);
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
  const std::uint64_t sentAt = env_->StartClock();
  if (env_->WaitEvent(event_, kSendWaitMs) != os::kWaitObject0) {
    logger_->Log(kFile, kSendParam, trace::TRACE_LEVEL_ERROR, 76,
                 u"[Quorvane] IPC操作等待超时...操作已返回");
    env_->SetEvent(event_);
    return false;
  }
  std::uint32_t seq = 0;
  if (place >= 0) seq_ = seq = seq_ == 0xFFFFFFFFu ? 1 : seq_ + 1;
  const BlockTag tag{kTagMagic, host_.id, seq, 0, BlockState::kUnread, host_.start, sentAt};
  const std::int32_t at = PlaceBlock(ring(), block, place, tag);
  env_->SetEvent(event_);
  if (sent) *sent = BlockRef{at, seq};
  return true;
}

void IPCParamWrite::AssignParam(const BlockRef& sent, std::uint32_t processId) {
  if (!ready() || sent.seq == 0) return;
  // Asked before the lock: the process was just started and runs, or names nothing (0).
  const ProcessName process{processId, env_->ProcessStartTime(processId)};
  if (env_->WaitEvent(event_, kSendWaitMs) == os::kWaitObject0 && process.start != 0)
    NameProcess(ring(), host_, sent, process);
  env_->SetEvent(event_);
}

int IPCParamWrite::WithdrawParams(const BlockRef* sent, int count) {
  os::LockHolder hold(&lock_);
  if (!ready()) return 0;
  // A process killed while it held the event leaves it unsignalled: set it and try once more,
  // or its task's block would stay for the next process to find.
  if (env_->WaitEvent(event_, kSendWaitMs) != os::kWaitObject0) {
    env_->SetEvent(event_);
    if (env_->WaitEvent(event_, kSendWaitMs) != os::kWaitObject0) {
      env_->SetEvent(event_);
      return 0;
    }
  }
  const int withdrawn = WithdrawBlocks(ring(), host_, sent, count);
  WithdrawEnded(ring(), [this](const ProcessName& p) {
    return p.id == host_.id ? p.start == host_.start : env_->ProcessStartTime(p.id) == p.start;
  });
  env_->SetEvent(event_);
  return withdrawn;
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
