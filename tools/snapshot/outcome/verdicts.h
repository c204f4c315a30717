// The one record both the decode stage and the write stage feed: which points a frame (or a
// verdict without one) has reached, and each point's verdict. Thread safety: every member is
// safe to call from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "outcome/outcome.h"

namespace snapshot {

class Verdicts {
 public:
  // Keeps the verdicts in points, which must outlive it. Points not pending are taken as reached.
  explicit Verdicts(std::vector<PointOutcome>* points);
  Verdicts(const Verdicts&) = delete;
  Verdicts& operator=(const Verdicts&) = delete;

  // Whether the point has been reached: its frame is on its way to a still, or it has a verdict.
  bool Reached(std::size_t point) const;
  // Marks the point reached; false if it was already, so that each point is answered once.
  bool Reach(std::size_t point);
  // The point's verdict (frameSeconds with kWritten; reason where the status alone does not say
  // why there is no still). REQUIRES: the caller reached it.
  void Give(std::size_t point, PointStatus status, double frameSeconds = 0,
            const std::string& reason = {});

 private:
  mutable std::mutex mutex_;
  std::vector<PointOutcome>& points_;
  std::vector<bool> reached_;
};

}  // namespace snapshot
