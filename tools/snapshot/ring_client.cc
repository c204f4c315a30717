#include "ring_client.h"

#include <cstring>

#include "ipc/ring.h"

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

TakeResult RingClient::TakeOldest(ipc::SnapShotParam* out) {
  if (!view_ || !event_) return TakeResult::kNoRing;
  if (env_->WaitEvent(event_, kLockWaitMs) != os::kWaitObject0) return TakeResult::kBusy;
  ipc::RingHeader header;
  std::memcpy(&header, view_, sizeof header);
  TakeResult result = TakeResult::kEmpty;
  if (!ipc::RingEmpty(header.readOffset, header.writeOffset)) {
    // BlockPosition keeps the whole block inside the slots whatever the header holds.
    const std::int32_t at = ipc::BlockPosition(header.readOffset);
    std::memcpy(out, view_ + at, ipc::kBlockSize);
    header.readOffset = ipc::NextPosition(at);
    std::memcpy(view_ + ipc::kOffsetReadOffset, &header.readOffset, sizeof header.readOffset);
    result = TakeResult::kTaken;
  }
  env_->SetEvent(event_);
  return result;
}

bool RingClient::ReportDuration(std::int32_t ms) {
  if (!view_ || !event_) return false;
  if (env_->WaitEvent(event_, kLockWaitMs) != os::kWaitObject0) return false;
  std::memcpy(view_ + ipc::kOffsetDuration, &ms, sizeof ms);
  env_->SetEvent(event_);
  return true;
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
