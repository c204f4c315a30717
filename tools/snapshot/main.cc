// The reference snapshot process: takes its own block from the ring, checks it and takes its
// stills. No arguments; the exit code tells the outcome (README.md).
#include <memory>

#include "exit_codes.h"
#include "request.h"
#include "ring_client.h"
#include "stills.h"

int main() {
  os::Env* env = os::Env::Default();
  snapshot::RingClient ring(env);
  if (!ring.Open()) return snapshot::kExitNoBlock;
  auto block = std::make_unique<ipc::SnapShotParam>();
  if (ring.Take(block.get()) != snapshot::TakeResult::kTaken) return snapshot::kExitNoBlock;
  snapshot::Request request;
  if (!snapshot::CheckBlock(*block, &request)) return snapshot::kExitBadBlock;
  return snapshot::TakeStills(request, [&ring](std::int32_t ms) { ring.ReportDuration(ms); });
}
