// The snapshot process's side of the ring: opens the two named objects (never creates them),
// takes its own block and reports the duration, touching the ring only under the event and
// holding it only for a look at the unread blocks' tags, a copy and a few offset updates.
//
// Thread safety: not thread-safe; one thread of the process uses it.
#pragma once

#include <cstdint>

#include "ipc/SnapShotParam.h"
#include "os/env.h"

namespace snapshot {

// How long to wait for the lock. Holders keep it for at most a few milliseconds (a take looks
// at the tags of up to 60 places; a withdrawal also asks the system whether each unread
// block's process still runs); the component sets the event itself after a failed wait, so a
// lost lock comes back within 200 ms.
constexpr std::uint32_t kLockWaitMs = 1000;

enum class TakeResult { kTaken, kEmpty, kNoRing, kBusy };

class RingClient {
 public:
  explicit RingClient(os::Env* env) : env_(env) {}
  ~RingClient() { Close(); }
  RingClient(const RingClient&) = delete;
  RingClient& operator=(const RingClient&) = delete;

  bool Open();
  // Copies this process's block into *out and marks it taken (ipc::TakeOwnBlock): the unread
  // block named for this very process (id and start time), else the oldest of its host's (the
  // parent process's, id and start time) not yet named (the host names a process just after
  // starting it). Only when no unread block carries a tag, as from a writer that does not tag,
  // the oldest unread block. The read offset then moves past every leading block taken or
  // withdrawn. kEmpty: no block of its own.
  TakeResult Take(ipc::SnapShotParam* out);
  // Writes the duration in ms at header offset 8.
  bool ReportDuration(std::int32_t ms);
  void Close();

 private:
  // Takes the event, setting it once after a failed wait.
  bool TakeLock();

  os::Env* env_;
  os::Handle mapping_ = nullptr;
  os::Handle event_ = nullptr;
  std::uint8_t* view_ = nullptr;
};

}  // namespace snapshot
