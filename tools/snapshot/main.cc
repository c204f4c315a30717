// The reference snapshot process: takes the oldest unread block from the ring, checks it and
// takes its stills. No arguments; the exit code tells the outcome (README.md), and so does the
// result file it writes beside the stills last.
#include <memory>

#include "exit_codes.h"
#include "request.h"
#include "result_file.h"
#include "ring_client.h"
#include "stills.h"

int main() {
  os::Env* env = os::Env::Default();
  snapshot::RingClient ring(env);
  if (!ring.Open()) return snapshot::kExitNoBlock;
  auto block = std::make_unique<ipc::SnapShotParam>();
  if (ring.TakeOldest(block.get()) != snapshot::TakeResult::kTaken) return snapshot::kExitNoBlock;
  snapshot::Request request;
  if (!snapshot::CheckBlock(*block, &request)) return snapshot::kExitBadBlock;
  snapshot::RemoveResultFile(request.path, request.gcid);
  const snapshot::StillsOutcome outcome =
      snapshot::TakeStills(request, [&ring](std::int32_t ms) { ring.ReportDuration(ms); });
  snapshot::WriteResultFile(request.path, request.gcid, outcome);
  return outcome.exitCode;
}
