// The process's own bound on its life, counted from its creation as the system records it (a
// slow start counts too). Its host kills it 300,000 ms after launching it, but a
// process whose host has ended is supervised by nobody, and one that hangs or reads from a
// server trickling a byte every few seconds would otherwise live, and hold its gcid's lock,
// for ever. So each process ends itself first: a watch thread waits out its life, then writes
// the result file (exit 7, every point "ran out of time", or "waiting for the lock" while it
// waited on an earlier process of its gcid and folder) and ends the process at once. The
// system then releases the lock and removes the unnamed temporaries (a named one, where the
// file system has no unnamed files, goes as a killed process's does: removed by the next
// process in that folder once stale).
//
// Thread safety: the main thread makes every call; the watch thread only reads under the
// object's mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "outcome/result_file.h"
#include "process/request.h"
#include "task/SnapshotExe.h"
#include "write/output_file.h"

namespace snapshot {

// The host's kill time less a second in which the result file is written first. The host
// counts from after its launch call returned, so later than the creation this counts from.
constexpr std::uint32_t kLifeMs = task::kMaxRunMs - 1000;

enum class LifeStage {
  kStarting,  // no request yet: nothing to write
  kLockWait,  // waiting for an earlier process writing this gcid's stills in the folder
  kWorking,   // taking the stills
  kDone,      // the result file written: the process ends by itself
};

class LifeLimit {
 public:
  // Starts the watch: the life ends lifeMs after the process's creation, ageMs ago (at once
  // if that has passed).
  LifeLimit(std::uint32_t lifeMs, std::uint32_t ageMs);
  ~LifeLimit();  // stops the watch
  LifeLimit(const LifeLimit&) = delete;
  LifeLimit& operator=(const LifeLimit&) = delete;

  // From now on, a life that ends writes the result file of request into folder (if any) as
  // of stage. REQUIRES: folder outlives this object.
  void Enter(LifeStage stage, const Request& request, const RequestIdentity& identity,
             const OutputFolder* folder);
  // Writes the process's own result file through write, with the life held back meanwhile, so
  // that the file comes out whole and is not replaced by one that says the time ran out; then
  // the life ends no more. Gives write's answer.
  bool Finish(const std::function<bool()>& write);
  // When the life ends.
  std::chrono::steady_clock::time_point end() const { return end_; }
  // Ends the life at once, as its end would: the result file, then the process's end.
  [[noreturn]] void EndNow();

 private:
  void Watch();
  [[noreturn]] void End();  // REQUIRES: mutex_ held

  const std::chrono::steady_clock::time_point end_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  LifeStage stage_ = LifeStage::kStarting;
  Request request_;
  RequestIdentity identity_;
  const OutputFolder* folder_ = nullptr;
  std::thread watch_;
};

}  // namespace snapshot
