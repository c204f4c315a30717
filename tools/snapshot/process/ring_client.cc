#include "process/ring_client.h"

#include <cstring>

#include "ipc/claims.h"

namespace snapshot {

bool RingClient::Open() {
  if (view_) return true;
  mapping_ = env_->OpenSharedMemory(ipc::kSharedMemoryName, ipc::kRingSize);
  if (mapping_) view_ = static_cast<std::uint8_t*>(env_->MapView(mapping_, ipc::kRingSize));
  event_ = env_->OpenNamedEvent(ipc::kEventName);
  if (view_ && event_) return true;
  Close();
  return false;
}

TakeResult RingClient::Take(ipc::SnapShotParam* out) {
  if (!view_ || !event_) return TakeResult::kNoRing;
  // Asked before the lock. The parent as it is now: once the host has ended, POSIX gives the
  // adopter and Windows an id whose start no longer matches, so only a block named for this
  // very process is still taken.
  const std::uint32_t selfId = env_->CurrentProcessId();
  const ipc::ProcessName self{selfId, env_->ProcessStartTime(selfId)};
  const std::uint32_t parentId = env_->ParentProcessId();
  const ipc::ProcessName parent{parentId, env_->ProcessStartTime(parentId)};
  if (!TakeLock()) return TakeResult::kBusy;
  const bool taken = ipc::TakeOwnBlock(view_, self, parent, out);
  env_->SetEvent(event_);
  return taken ? TakeResult::kTaken : TakeResult::kEmpty;
}

bool RingClient::ReportDuration(std::int32_t ms) {
  if (!view_ || !event_) return false;
  if (!TakeLock()) return false;
  std::memcpy(view_ + ipc::kOffsetDuration, &ms, sizeof ms);
  env_->SetEvent(event_);
  return true;
}

bool RingClient::TakeLock() {
  if (env_->WaitEvent(event_, kLockWaitMs) == os::kWaitObject0) return true;
  // No holder keeps it this long: one ended while it held it, and with no host alive to set it
  // again, every process would wait in vain and its block be lost.
  env_->SetEvent(event_);
  return env_->WaitEvent(event_, kLockWaitMs) == os::kWaitObject0;
}

void RingClient::Close() {
  if (view_) env_->UnmapView(view_, ipc::kRingSize);
  if (mapping_) env_->CloseSharedMemory(mapping_);
  if (event_) env_->CloseEvent(event_);
  view_ = nullptr;
  mapping_ = nullptr;
  event_ = nullptr;
}

}  // namespace snapshot
