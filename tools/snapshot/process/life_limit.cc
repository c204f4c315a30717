/*
 * Runs a deadline on a second thread that shares the stage, request and folder with the main
 * thread under one mutex. Enter records what a timeout would report and Finish withdraws it. Watch
 * or EndNow leads to End, which exits with the mutex still held.
 */
#include "process/life_limit.h"

#include "exit_codes.h"
#include "outcome/outcome.h"
#include "outcome/result_file.h"

namespace snapshot {

// An age past the life gives 0, since the unsigned subtraction would wrap; a life of 5000 at age
// 1200 leaves 3800 ms.
LifeLimit::LifeLimit(std::uint32_t lifeMs, std::uint32_t ageMs)
    : end_(std::chrono::steady_clock::now() +
           std::chrono::milliseconds(ageMs < lifeMs ? lifeMs - ageMs : 0)),
      watch_([this] { Watch(); }) {}

LifeLimit::~LifeLimit() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Set under the mutex, so the watch cannot miss the wake between its check and its wait.
    stopping_ = true;
  }
  stop_.notify_one();
  watch_.join();
}

void LifeLimit::Enter(LifeStage stage, const Request& request, const RequestIdentity& identity,
                      const OutputFolder* folder) {
  std::lock_guard<std::mutex> hold(mutex_);
  stage_ = stage;
  request_ = request;
  identity_ = identity;
  folder_ = folder;
}

bool LifeLimit::Finish(const std::function<bool()>& write) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Stays done even if write fails, so no timeout result follows.
  stage_ = LifeStage::kDone;
  return write();
}

void LifeLimit::EndNow() {
  std::unique_lock<std::mutex> hold(mutex_);
  End();
}

void LifeLimit::Watch() {
  std::unique_lock<std::mutex> hold(mutex_);
  // The wait releases the mutex, and a spurious wake before end_ resumes it.
  if (stop_.wait_until(hold, end_, [this] { return stopping_; })) return;
  if (stage_ == LifeStage::kDone) return;  // the main thread is on its way out
  End();
}

void LifeLimit::End() {
  // Held to the end: the main thread cannot move on to another stage meanwhile.
  if (folder_ && (stage_ == LifeStage::kLockWait || stage_ == LifeStage::kWorking)) {
    StillsOutcome outcome;
    outcome.exitCode = kExitOutOfTime;
    const bool waited = stage_ == LifeStage::kLockWait;
    outcome.reason = waited ? kLockWaitPassed : "the process ran out of time";
    const PointStatus status = waited ? PointStatus::kLockWait : PointStatus::kOutOfTime;
    for (double point : request_.timePoints) {
      PointOutcome p;
      p.requested = point;
      p.status = status;
      outcome.points.push_back(p);
    }
    // A waiter never replaces a holder's result, written (whole) just before.
    WriteResultFile(*folder_, request_.gcid, outcome, identity_,
                    waited ? Existing::kKeep : Existing::kReplace);
  }
  // Skips destructors and exit handlers, as the main thread may still be running.
  std::_Exit(kExitOutOfTime);
}

}  // namespace snapshot
