// The reference snapshot process: takes its own block from the ring, checks it and takes its
// stills. No arguments; the exit code tells the outcome (README.md), and so does the result
// file it writes beside the stills last.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "bounds.h"
#include "exit_codes.h"
#include "life_limit.h"
#include "output_file.h"
#include "request.h"
#include "result_file.h"
#include "ring_client.h"
#include "stills.h"
#include "system_limits.h"

int main() {
  // The life counts from here, whatever follows; the watch ends the process when it is over.
  snapshot::LifeLimit life(snapshot::LifeMs());
  // Before anything opens: the demuxer allocates while the input opens, before any check of ours.
  snapshot::LimitMemory(snapshot::kMemoryCeiling);
  // Memory past the limit in our own code ends the process as FFmpeg's running out does.
  std::set_new_handler([] { std::_Exit(snapshot::kExitBadInput); });
  os::Env* env = os::Env::Default();
  snapshot::RingClient ring(env);
  if (!ring.Open()) return snapshot::kExitNoBlock;
  auto block = std::make_unique<ipc::SnapShotParam>();
  if (ring.Take(block.get()) != snapshot::TakeResult::kTaken) return snapshot::kExitNoBlock;
  snapshot::Request request;
  std::string reason;
  if (!snapshot::CheckBlock(*block, &request, &reason)) {
    std::fprintf(stderr, "Snapshot: a bad request: %s\n", reason.c_str());
    return snapshot::kExitBadBlock;
  }
  // An earlier process writing this gcid's stills there finishes first; a folder that cannot be
  // opened is the stills' own error, in its order.
  life.Enter(snapshot::LifeStage::kLockWait, request);
  snapshot::LockStills(request.path, request.gcid);
  life.Enter(snapshot::LifeStage::kWorking);
  snapshot::RemoveResultFile(request.path, request.gcid);
  const snapshot::StillsOutcome outcome =
      snapshot::TakeStills(request, [&ring](std::int32_t ms) { ring.ReportDuration(ms); });
  life.Enter(snapshot::LifeStage::kFinishing);
  snapshot::WriteResultFile(request.path, request.gcid, outcome);
  return outcome.exitCode;
}
