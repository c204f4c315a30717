// One group's packets, from its keyframe to the packet past its last point, handed from the
// reader to one decoder: the reader adds them as it reads and closes the batch; the decoder takes
// them as they come, and may give the rest up. Thread safety: one reader thread and one decoder
// thread use a batch at once; every member is safe between them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "ffmpeg_owners.h"
#include "plan/groups.h"

namespace snapshot {

class PacketBytes;

// How the reader came to the end of a batch.
struct BatchEnd {
  bool streamEnd = false;            // the stream's end, not a keyframe past the points
  bool readFailed = false;           // the demuxer failed there (a cut file, say)
  std::int64_t dataEnd = INT64_MIN;  // the latest packet end read since the reader's seek
  bool outOfMemory = false;          // the demuxer ran out of memory: no fault of the data
  bool lost = false;                 // the reader could not find its place again: read it anew
};

// What a batch is for: the targets it may answer, in ascending ts, and how it is to be decoded.
struct BatchPlan {
  std::vector<Target> targets;
  int group = -1;          // the group it reads (input that seeks), else -1
  int attempt = 0;         // the group's how-manieth reading
  std::size_t owner = 0;   // the decoder the plan gives it to
  bool anyOwner = false;   // any decoder may take it
  bool fromStart = false;  // it starts at the stream's start: no earlier frame was left out
  bool keepLast = false;   // may run into the end: keep the latest frame for what is left
};

class Batch {
 public:
  Batch(BatchPlan plan, PacketBytes* bytes);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  const BatchPlan& plan() const { return plan_; }

  // Reader: adds a packet; false (the packet dropped) once the decoder gave the rest up.
  bool Add(PacketPtr packet);
  // Reader: no more packets.
  void Close(const BatchEnd& end);
  // Bytes of packets the reader has added so far.
  std::int64_t addedBytes() const;
  // Bytes of packets added and not yet taken.
  std::int64_t heldBytes() const { return held_.load(std::memory_order_relaxed); }

  // Decoder: the next packet, waiting for the reader; null once closed and every packet taken.
  PacketPtr Next();
  // Decoder: wants no more packets; what is held is dropped.
  void GiveUp();
  // Decoder: how the batch ended. REQUIRES: Next gave null.
  BatchEnd end() const;

 private:
  void DropHeld();  // REQUIRES: mutex_ held

  const BatchPlan plan_;
  PacketBytes& bytes_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<PacketPtr> packets_;
  std::atomic<std::int64_t> held_{0};  // written under mutex_, read without it
  std::int64_t added_ = 0;
  bool closed_ = false;
  bool givenUp_ = false;
  BatchEnd end_;
};

// The bytes of packets all batches hold, which the reader keeps within a budget. Thread safety:
// every member is safe from any thread.
class PacketBytes {
 public:
  void Add(std::int64_t bytes);
  void Release(std::int64_t bytes);
  // Waits until at most budget bytes are held or stop() says to give up waiting.
  template <typename Stop>
  void WaitWithin(std::int64_t budget, Stop stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [&] { return held_ <= budget || stop(); });
  }
  // Waits until done(held bytes) says so; it is asked again each time packets are taken.
  template <typename Done>
  void WaitUntil(Done done) {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [&] { return done(held_); });
  }
  // Wakes the waiter to look at its stop condition again.
  void Wake();
  std::int64_t held();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::int64_t held_ = 0;
};

}  // namespace snapshot
