/*
 * Keeps, under one mutex, which points are taken and what became of them. A stage first claims a
 * point with Reach and, if that succeeds, later records its result with Give, which itself checks
 * no claim.
 */
#include "outcome/verdicts.h"

namespace snapshot {

Verdicts::Verdicts(std::vector<PointOutcome>* points) : points_(*points) {
  for (const PointOutcome& p : points_) reached_.push_back(p.status != PointStatus::kPending);
}

bool Verdicts::Reached(std::size_t point) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reached_[point];
}

bool Verdicts::Reach(std::size_t point) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Test and mark share one lock, so of two threads racing for a point just one gets true; calling
  // Reached first could not ensure that.
  if (reached_[point]) return false;
  reached_[point] = true;
  return true;
}

void Verdicts::Give(std::size_t point, PointStatus status, double frameSeconds,
                    const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  points_[point].status = status;
  points_[point].frameSeconds = frameSeconds;
  points_[point].reason = reason;
}

}  // namespace snapshot
