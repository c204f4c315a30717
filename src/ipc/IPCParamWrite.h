// The component's side of the parameter channel: the named ring and the named auto-reset
// event that locks it between the component and every snapshot process.
//
// Thread safety: the host's script thread makes every call but WithdrawParams, which the
// monitor thread makes as well. The ring itself is only touched under the event. A lock of the
// channel's own keeps the handles from changing under a withdrawal: the script thread, the one
// that opens, reopens and closes them, takes it only to change them, so a send or a duration
// read never waits for the monitor's withdrawal to get the event (only a reopen does).
#pragma once

#include <cstdint>

#include "ipc/SnapShotParam.h"
#include "ipc/block_tag.h"
#include "ipc/claims.h"
#include "os/env.h"
#include "os/lock.h"
#include "trace/EtwLogger.h"

namespace ipc {

// Waits on the event, in milliseconds.
constexpr std::uint32_t kSendWaitMs = 200;
constexpr std::uint32_t kDurationWaitMs = 30;

class IPCParamWrite {
 public:
  IPCParamWrite(os::Env* env, trace::EtwLogger* logger) : env_(env), logger_(logger) {}
  IPCParamWrite(const IPCParamWrite&) = delete;
  IPCParamWrite& operator=(const IPCParamWrite&) = delete;

  // Creates or opens the ring and its event; logs a refused object (another user's, or not a
  // sound object of the size). A ring nobody else holds is cleared (claims.h ClearUnusedRing)
  // unless a block in it still waits for a process or host that lives.
  bool Open();
  // Places the block in the ring under the event (claims.h PlaceBlock: the read offset moved
  // past what it overwrites), tagged with this host (id and start time) and the next sequence
  // number; false if not ready, the wait failed, or the position is
  // held by an unread block whose process or host lives (or cannot be asked about). Objects whose
  // names no longer lead to them are opened again first, logged once. When placed, *sent says
  // where. A block with no room for a tag goes untagged (block_tag.h).
  bool SendParam(const SnapShotParam& block, BlockRef* sent = nullptr);
  // Names the snapshot process started for a sent block (its id and start time), so that it
  // takes that very block and no later holder of its id does.
  void AssignParam(const BlockRef& sent, std::uint32_t processId);
  // Marks each block withdrawn that no reader has taken yet, and every unread block that no
  // process can take any more (its named process or, unnamed, its host has ended, whichever
  // host wrote it); moves the read offset past the leading blocks no longer wanted; gives how
  // many of `sent` it withdrew. One event holding for all.
  int WithdrawParams(const BlockRef* sent, int count);
  std::int32_t ReadDuration();
  std::int32_t CalcSnapTime(double ratio);
  // Releases the ring and the event; the destructor does not.
  void Close();

  // The mapping and the event, for a snapshot process to inherit (os::Env::CreateProcess):
  // held by it, they outlive this host until the process has opened them. Gives how many.
  static constexpr int kKeptHandles = 2;
  int Handles(os::Handle (&out)[kKeptHandles]) const {
    int n = 0;
    if (mapping_) out[n++] = mapping_;
    if (event_) out[n++] = event_;
    return n;
  }

  // Ready while the view and the event are both held; Close releases both.
  bool ready() const { return view_ && event_; }

 private:
  RingHeader* header() const { return static_cast<RingHeader*>(view_); }
  std::uint8_t* ring() const { return static_cast<std::uint8_t*>(view_); }
  bool OpenObjects();
  void CloseObjects();
  bool NamesCurrent();
  // Takes the event for a pass over the ring, setting it first if a dead holder left it taken.
  bool TakeEvent();
  // What the system says of that very process (os::Env::ProcessStartTime).
  Liveness LivenessOf(const ProcessName& process);

  os::Env* env_;
  trace::EtwLogger* logger_;
  os::Lock lock_;
  os::Handle event_ = nullptr;
  os::Handle mapping_ = nullptr;
  void* view_ = nullptr;
  ProcessName host_;       // this process, in every tag
  std::uint32_t seq_ = 0;  // the last sequence number given
};

}  // namespace ipc
