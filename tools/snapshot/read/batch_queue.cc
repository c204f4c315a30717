#include "read/batch_queue.h"

#include <utility>

namespace snapshot {

BatchQueue::BatchQueue(std::size_t decoders) : failed_(decoders, false), unsettled_(decoders) {}

bool BatchQueue::Put(std::shared_ptr<Batch> batch) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unsettled_ == 0 && started_ == 0) return false;
    batches_.push_back(std::move(batch));
  }
  changed_.notify_all();
  return true;
}

void BatchQueue::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

bool BatchQueue::Dead() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unsettled_ == 0 && started_ == 0;
}

void BatchQueue::Started(std::size_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  --unsettled_;
  ++started_;
}

void BatchQueue::Failed(std::size_t decoder) {
  // Dropped batches are let go after the lock: letting go of their packets takes the bytes'
  // lock, under which the reader asks Dead().
  std::deque<std::shared_ptr<Batch>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --unsettled_;
    failed_[decoder] = true;
    // None to take them: what is queued is dropped, and the reader stops at its next batch.
    if (unsettled_ == 0 && started_ == 0) dropped.swap(batches_);
  }
  changed_.notify_all();
}

bool BatchQueue::Mine(const Batch& batch, std::size_t decoder) const {
  const BatchPlan& plan = batch.plan();
  return plan.anyOwner || plan.owner == decoder || failed_[plan.owner];
}

std::shared_ptr<Batch> BatchQueue::Take(std::size_t decoder) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    for (auto it = batches_.begin(); it != batches_.end(); ++it) {
      if (!Mine(**it, decoder)) continue;
      std::shared_ptr<Batch> batch = std::move(*it);
      batches_.erase(it);
      return batch;
    }
    if (finished_) return nullptr;
    changed_.wait(lock);
  }
}

}  // namespace snapshot
