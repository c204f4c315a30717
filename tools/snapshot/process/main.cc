// The reference snapshot process: takes its own block from the ring, checks it and takes its
// stills. No arguments; the exit code tells the outcome (README.md), and so does the result
// file it writes beside the stills last. Every failure names its cause on standard error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "bounds.h"
#include "exit_codes.h"
#include "ipc/block_tag.h"
#include "outcome/result_file.h"
#include "plan/system_limits.h"
#include "process/ffmpeg_settings.h"
#include "process/life_limit.h"
#include "process/request.h"
#include "process/ring_client.h"
#include "process/test_knobs.h"
#include "stills.h"
#include "write/output_file.h"

namespace {

int Fail(int code, const std::string& reason) {
  std::fprintf(stderr, "Snapshot: %s\n", reason.c_str());
  return code;
}

// What the result file says, on standard error too.
void Report(const snapshot::StillsOutcome& outcome) {
  if (outcome.exitCode != snapshot::kExitOk && !outcome.reason.empty())
    std::fprintf(stderr, "Snapshot: %s\n", outcome.reason.c_str());
  for (std::size_t i = 0; i < outcome.points.size(); ++i) {
    // A point's own reason, or each missing still's where some were written.
    const std::string why = snapshot::ReasonOf(outcome.points[i]);
    const bool own =
        !outcome.points[i].reason.empty() || outcome.exitCode == snapshot::kExitStillsMissing;
    if (own && !why.empty() && why != outcome.reason)
      std::fprintf(stderr, "Snapshot: point %zu (%g s): %s\n", i, outcome.points[i].requested,
                   why.c_str());
  }
}

// The request's identity from its block's tag, taken with it.
snapshot::RequestIdentity IdentityOf(const ipc::SnapShotParam& block, std::uint32_t self) {
  ipc::BlockTag tag;
  if (!ipc::ReadTag(reinterpret_cast<const std::uint8_t*>(&block), &tag)) return {};
  return snapshot::RequestIdentity{tag.host, tag.hostStart, tag.seq, self};
}

// The outcome of a request whose gcid's lock cannot be had: nothing written, and why.
snapshot::StillsOutcome LockRefused(const snapshot::Request& request, const std::string& reason) {
  snapshot::StillsOutcome outcome;
  outcome.exitCode = snapshot::kExitBadOutput;
  outcome.reason = reason;
  for (double point : request.timePoints) {
    snapshot::PointOutcome p;
    p.requested = point;
    p.status = snapshot::PointStatus::kNotWritten;
    p.reason = reason;
    outcome.points.push_back(p);
  }
  return outcome;
}

}  // namespace

int main() {
  const snapshot::TestKnobs knobs = snapshot::ReadTestKnobs();
  os::Env* env = os::Env::Default();
  // The life counts from the process's creation, whatever follows; the watch ends the process
  // when it is over.
  snapshot::LifeLimit life(knobs.lifeMs, env->ProcessAgeMs());
  // Before anything opens: the demuxer allocates while the input opens, before any check of ours.
  snapshot::LimitMemory(snapshot::kMemoryCeiling);
  // Memory past the limit in our own code ends the process as FFmpeg's running out does.
  std::set_new_handler([] {
    std::fputs("Snapshot: over the memory ceiling\n", stderr);
    std::_Exit(snapshot::kExitBadInput);
  });
  snapshot::SetUpFfmpeg();
  snapshot::RingClient ring(env);
  if (!ring.Open()) return snapshot::kExitNoBlock;
  auto block = std::make_unique<ipc::SnapShotParam>();
  if (ring.Take(block.get()) != snapshot::TakeResult::kTaken) return snapshot::kExitNoBlock;
  snapshot::Request request;
  std::string reason;
  if (!snapshot::CheckBlock(*block, &request, &reason))
    return Fail(snapshot::kExitBadBlock, "a bad request: " + reason);
  const snapshot::RequestIdentity identity = IdentityOf(*block, env->CurrentProcessId());
  // The folder, opened once: everything written goes into this one. A request without points
  // (for the duration alone) writes nothing and needs none.
  const std::unique_ptr<snapshot::OutputFolder> folder =
      snapshot::OutputFolder::Open(request.path, &reason);
  if (!folder && !request.timePoints.empty()) return Fail(snapshot::kExitBadOutput, reason);
  std::unique_ptr<snapshot::StillsLock> lock;
  if (folder) {
    // An earlier process writing this gcid's stills there finishes first, within this one's
    // life; without the lock nothing may be written but the result file of a life that ran out
    // waiting (the holder's own, written last, replaces it).
    life.Enter(snapshot::LifeStage::kLockWait, request, identity, folder.get());
    lock = snapshot::LockStills(*folder, request.gcid, life.end(), &reason);
    if (!lock && reason == snapshot::kLockWaitPassed) life.EndNow();
    if (!lock) {
      // Said in the result file too, which a holder's is never replaced by.
      WriteResultFile(*folder, request.gcid, LockRefused(request, reason), identity,
                      snapshot::Existing::kKeep);
      return Fail(snapshot::kExitBadOutput, reason);
    }
    folder->SweepTemporaries();
    if (!snapshot::RemoveResultFile(*folder, request.gcid, &reason))
      return Fail(snapshot::kExitBadOutput, reason);
  }
  life.Enter(snapshot::LifeStage::kWorking, request, identity, folder.get());
  const snapshot::StillsOutcome outcome =
      snapshot::TakeStills(request, folder.get(), knobs.peakBytes,
                           [&ring](std::int32_t ms) { ring.ReportDuration(ms); });
  const bool written = life.Finish([&] {
    return !folder || snapshot::WriteResultFile(*folder, request.gcid, outcome, identity);
  });
  Report(outcome);
  if (!written)
    return Fail(snapshot::kExitBadOutput, "the result file " +
                                              snapshot::ResultFileName(request.gcid) +
                                              " cannot be written into the output folder");
  return outcome.exitCode;
}
