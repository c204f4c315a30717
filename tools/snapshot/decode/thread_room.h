// The memory for frame threads past the plan's first ones, counted in threads: what the plan
// left unused and what the decoders done with their groups give back. A decoder takes it when it
// opens its codec on more threads for a later group, so the decoders together never hold more
// than the plan, whichever finishes first. Thread safety: every member is safe from any thread.
#pragma once

#include <algorithm>
#include <mutex>

namespace snapshot {

class ThreadRoom {
 public:
  explicit ThreadRoom(int threads) : left_(std::max(threads, 0)) {}

  // Takes the room of up to wanted threads, as much as is left; returns how many.
  int Take(int wanted) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int taken = std::clamp(wanted, 0, left_);
    left_ -= taken;
    return taken;
  }
  void Give(int threads) {
    std::lock_guard<std::mutex> lock(mutex_);
    left_ += std::max(threads, 0);
  }

 private:
  std::mutex mutex_;
  int left_;
};

}  // namespace snapshot
