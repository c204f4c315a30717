// The snapshot process's side of the ring: opens the two named objects (never creates them),
// takes the oldest unread block and reports the duration, touching the ring only under the
// event and holding it only for a copy and a few offset updates.
//
// Thread safety: not thread-safe; one thread of the process uses it.
#pragma once

#include <cstdint>

#include "ipc/SnapShotParam.h"
#include "os/env.h"

namespace snapshot {

// How long to wait for the lock. Holders keep it for microseconds; the component sets the
// event itself after a failed wait, so a lost lock comes back within 200 ms.
constexpr std::uint32_t kLockWaitMs = 1000;

enum class TakeResult { kTaken, kEmpty, kNoRing, kBusy };

class RingClient {
 public:
  explicit RingClient(os::Env* env) : env_(env) {}
  ~RingClient() { Close(); }
  RingClient(const RingClient&) = delete;
  RingClient& operator=(const RingClient&) = delete;

  bool Open();
  // Copies the oldest unread block into *out and moves the read offset past it by the
  // writer's own wrap rules. A read offset equal to the write offset means nothing unread.
  TakeResult TakeOldest(ipc::SnapShotParam* out);
  // Writes the duration in ms at header offset 8.
  bool ReportDuration(std::int32_t ms);
  void Close();

 private:
  os::Env* env_;
  os::Handle mapping_ = nullptr;
  os::Handle event_ = nullptr;
  std::uint8_t* view_ = nullptr;
};

}  // namespace snapshot
