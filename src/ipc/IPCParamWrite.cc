#include "ipc/IPCParamWrite.h"

#include <cmath>
#include <cstring>

#include "ipc/ring.h"

namespace ipc {
namespace {

constexpr char16_t kFile[] = u".\\IPCParamWrite";
constexpr char16_t kOpen[] = u"IPCParamWrite::Open";
constexpr char16_t kSendParam[] = u"IPCParamWrite::SendParam";

}  // namespace

bool IPCParamWrite::Open() {
  if (view_) return ready();
  // Handles left by an earlier attempt that got no view would otherwise leak.
  if (mapping_) env_->CloseSharedMemory(mapping_);
  if (event_) env_->CloseEvent(event_);
  mapping_ = nullptr;
  event_ = nullptr;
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

bool IPCParamWrite::SendParam(const SnapShotParam& block, std::int32_t* position) {
  if (ready() && !NamesCurrent()) {
    logger_->Log(kFile, kSendParam, trace::TRACE_LEVEL_WARNING, 67,
                 u"[Quorvane] 共享内存或事件已被删除或替换, 重新打开");
    Close();
    Open();
  }
  if (!ready()) {
    logger_->Log(kFile, kSendParam, trace::TRACE_LEVEL_ERROR, 70,
                 u"[Quorvane] 参数赋值环境初始化错误...操作已返回");
    return false;
  }
  if (env_->WaitEvent(event_, kSendWaitMs) != os::kWaitObject0) {
    logger_->Log(kFile, kSendParam, trace::TRACE_LEVEL_ERROR, 76,
                 u"[Quorvane] IPC操作等待超时...操作已返回");
    env_->SetEvent(event_);
    return false;
  }
  RingHeader* h = header();
  if (h->writeOffset <= 0) h->writeOffset = kHeaderSize;
  if (h->readOffset <= 0) h->readOffset = kHeaderSize;
  writeBeforeLast_ = h->writeOffset;
  const std::int32_t at = BlockPosition(h->writeOffset);
  std::memcpy(static_cast<char*>(view_) + at, &block, kBlockSize);
  h->writeOffset = NextPosition(at);
  lastPosition_ = at;
  env_->SetEvent(event_);
  if (position) *position = at;
  return true;
}

bool IPCParamWrite::WithdrawParam(std::int32_t position) {
  if (!ready()) return false;
  // Only the block of this channel's last send; anything else could clear bytes outside the
  // slots or another host's block.
  if (position != lastPosition_ || BlockPosition(position) != position) return false;
  if (env_->WaitEvent(event_, kSendWaitMs) != os::kWaitObject0) {
    env_->SetEvent(event_);
    return false;
  }
  RingHeader* h = header();
  const std::int32_t after = NextPosition(position);
  // Still the last block written, and no reader has moved past it.
  const bool withdrawn = h->writeOffset == after && h->readOffset != after;
  if (withdrawn) {
    std::memset(static_cast<char*>(view_) + position, 0, kBlockSize);
    // Back to where the send found the writer, so a reader that had caught up still has.
    h->writeOffset = writeBeforeLast_;
    lastPosition_ = -1;
  }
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
