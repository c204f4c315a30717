// The component's side of the parameter channel: the named ring and the named auto-reset
// event that locks it between the component and every snapshot process.
//
// Thread safety: not thread-safe; the host's script thread makes every call.
#pragma once

#include <cstdint>

#include "ipc/SnapShotParam.h"
#include "os/env.h"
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
  // sound object of the size).
  bool Open();
  // Places the block in the ring under the event; false if not ready or the wait failed.
  // Objects whose names no longer lead to them are opened again first, logged once.
  // When placed, *position is where the block went.
  bool SendParam(const SnapShotParam& block, std::int32_t* position = nullptr);
  // Takes back the block that this channel's last send placed at position, if no reader has
  // taken it and nothing was written after it: a launch that failed leaves no stale request
  // behind. The write offset goes back to where that send found it.
  bool WithdrawParam(std::int32_t position);
  std::int32_t ReadDuration();
  std::int32_t CalcSnapTime(double ratio);
  // Releases the ring and the event; the destructor does not.
  void Close();

  // Ready while the view and the event are both held; Close releases both.
  bool ready() const { return view_ && event_; }

 private:
  RingHeader* header() const { return static_cast<RingHeader*>(view_); }
  bool NamesCurrent();

  os::Env* env_;
  trace::EtwLogger* logger_;
  os::Handle event_ = nullptr;
  os::Handle mapping_ = nullptr;
  void* view_ = nullptr;
  std::int32_t lastPosition_ = -1;    // where the last send placed its block
  std::int32_t writeBeforeLast_ = 0;  // the write offset that send started from
};

}  // namespace ipc
