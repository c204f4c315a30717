/*
 * Bounds how long the process may run: a watch thread sleeps until the deadline and then ends the
 * process. The main thread reports its progress through Enter, and the stage and request it leaves
 * under the mutex decide whether the watch writes a result file first. Destroying the LifeLimit
 * before the deadline wakes the watch and joins it.
 */
#include "life_limit.h"

#include <cstdlib>

#include "exit_codes.h"
#include "outcome.h"
#include "result_file.h"

namespace snapshot {

std::uint32_t LifeMs() {
  const char* ms = std::getenv("SNAPSHOT_LIFE_MS");
  if (!ms || !*ms) return kLifeMs;
  char* end = nullptr;
  const long long value = std::strtoll(ms, &end, 10);
  // The variable can only shorten the life: "5000x", "0" and a number above kLifeMs, an
  // overflowing one included, all give kLifeMs.
  return *end == 0 && value > 0 && value <= kLifeMs ? static_cast<std::uint32_t>(value) : kLifeMs;
}

LifeLimit::LifeLimit(std::uint32_t lifeMs)
    : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(lifeMs)),
      watch_([this] { Watch(); }) {}

LifeLimit::~LifeLimit() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  stop_.notify_one();
  watch_.join();
}

void LifeLimit::Enter(LifeStage stage, const Request& request) {
  std::lock_guard<std::mutex> hold(mutex_);
  stage_ = stage;
  request_ = request;
}

void LifeLimit::Enter(LifeStage stage) {
  std::lock_guard<std::mutex> hold(mutex_);
  stage_ = stage;
}

void LifeLimit::Watch() {
  std::unique_lock<std::mutex> hold(mutex_);
  if (stop_.wait_until(hold, end_, [this] { return stopping_; })) return;
  // Held to the end: the main thread cannot move on to another stage meanwhile.
  if (stage_ == LifeStage::kLockWait || stage_ == LifeStage::kWorking) {
    StillsOutcome outcome;
    outcome.exitCode = kExitOutOfTime;
    const PointStatus status =
        stage_ == LifeStage::kLockWait ? PointStatus::kLockWait : PointStatus::kOutOfTime;
    for (double point : request_.timePoints) outcome.points.push_back({point, status, 0});
    WriteResultFile(request_.path, request_.gcid, outcome);
  }
  // No static destructors or exit handlers run, as the main thread may still be using what they
  // tear down.
  std::_Exit(kExitOutOfTime);
}

}  // namespace snapshot
