// The hand-over from the reader to the decoders: batches in the order read, each taken by the
// decoder the plan gives it to (or by any, where it says so or that decoder could not open).
// Thread safety: every member is safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "read/batch.h"

namespace snapshot {

class BatchQueue {
 public:
  explicit BatchQueue(std::size_t decoders);

  // Reader: hands a batch over; false if no decoder is left to take it.
  bool Put(std::shared_ptr<Batch> batch);
  // Reader: no more batches.
  void Finish();
  // Whether no decoder is left (each has started or failed, none started).
  bool Dead() const;

  // Decoder: it opened and takes batches.
  void Started(std::size_t decoder);
  // Decoder: it could not open (or its thread did not start); its batches go to the others.
  void Failed(std::size_t decoder);
  // Decoder: its next batch, waiting for one; null once the reader is done and none is left.
  std::shared_ptr<Batch> Take(std::size_t decoder);

 private:
  bool Mine(const Batch& batch, std::size_t decoder) const;  // REQUIRES: mutex_ held

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Batch>> batches_;
  std::vector<bool> failed_;
  std::size_t unsettled_;  // decoders neither started nor failed
  std::size_t started_ = 0;
  bool finished_ = false;
};

}  // namespace snapshot
