#include "ring_client.h"

#include <cstring>

#include "ipc/block_tag.h"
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

namespace {

// The position of the block for the process `self` of host `parent` among the unread ones,
// -1 when there is none.
std::int32_t OwnBlock(const std::uint8_t* ring, std::uint32_t parent, std::uint32_t self) {
  ipc::RingHeader header;
  std::memcpy(&header, ring, sizeof header);
  std::int32_t unread[ipc::kSlotCount];
  const int n = ipc::UnreadPositions(header.readOffset, header.writeOffset, unread);
  std::int32_t unnamed = -1;
  std::int32_t oldest = -1;
  bool anyTagged = false;
  for (int i = 0; i < n; ++i) {
    const std::int32_t at = unread[i];
    ipc::BlockTag tag;
    if (!ipc::ReadTag(ring + at, &tag)) {
      if (oldest < 0) oldest = at;
      continue;
    }
    if (tag.state != ipc::BlockState::kUnread) continue;
    anyTagged = true;
    // Named for this process: its host's, even once the host has ended and the process was
    // adopted (POSIX then gives another parent).
    if (tag.process == self) return at;
    if (tag.host == parent && tag.process == 0 && unnamed < 0) unnamed = at;
  }
  if (unnamed >= 0) return unnamed;
  return anyTagged ? -1 : oldest;
}

}  // namespace

TakeResult RingClient::Take(ipc::SnapShotParam* out) {
  if (!view_ || !event_) return TakeResult::kNoRing;
  const std::uint32_t parent = env_->ParentProcessId();
  const std::uint32_t self = env_->CurrentProcessId();
  if (env_->WaitEvent(event_, kLockWaitMs) != os::kWaitObject0) return TakeResult::kBusy;
  TakeResult result = TakeResult::kEmpty;
  // UnreadPositions keeps every block inside the slots whatever the header holds.
  const std::int32_t at = OwnBlock(view_, parent, self);
  if (at >= 0) {
    std::memcpy(out, view_ + at, ipc::kBlockSize);
    ipc::BlockTag tag;
    // An untagged block gets a tag of no host, so that the read offset can pass it.
    if (!ipc::ReadTag(view_ + at, &tag)) tag = ipc::BlockTag{ipc::kTagMagic, 0, 0, 0, {}};
    ipc::MarkDone(view_ + at, tag, ipc::BlockState::kTaken, self);
    ipc::PassDoneBlocks(view_);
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
