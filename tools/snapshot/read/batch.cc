/*
 * Hands a batch's packets from reader to decoder through a locked deque, counting their bytes both
 * in the batch and in a PacketBytes total shared between batches. Add raises both counts; Next,
 * GiveUp and the destructor lower both by what they remove, waking a reader that waits for room.
 */
#include "read/batch.h"

#include <utility>

namespace snapshot {

void PacketBytes::Add(std::int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ += bytes;
}

void PacketBytes::Release(std::int64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ -= bytes;
  }
  released_.notify_all();
}

std::int64_t PacketBytes::held() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

// Passing through the lock puts the notify either before a waiter tests its condition or after it
// sleeps; otherwise a stop set between the two could go unnoticed.
void PacketBytes::Wake() {
  { std::lock_guard<std::mutex> lock(mutex_); }
  released_.notify_all();
}

Batch::Batch(BatchPlan plan, PacketBytes* bytes) : plan_(std::move(plan)), bytes_(*bytes) {}

Batch::~Batch() {
  std::lock_guard<std::mutex> lock(mutex_);
  DropHeld();
}

bool Batch::Add(PacketPtr packet) {
  const std::int64_t size = packet->size;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (givenUp_) return false;
    packets_.push_back(std::move(packet));
    held_.fetch_add(size, std::memory_order_relaxed);
    added_ += size;
  }
  bytes_.Add(size);
  changed_.notify_all();
  return true;
}

void Batch::Close(const BatchEnd& end) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    end_ = end;
  }
  changed_.notify_all();
}

std::int64_t Batch::addedBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return added_;
}

PacketPtr Batch::Next() {
  PacketPtr packet;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !packets_.empty(); });
    if (packets_.empty()) return nullptr;
    packet = std::move(packets_.front());
    packets_.pop_front();
    held_.fetch_sub(packet->size, std::memory_order_relaxed);
  }
  // held_ has already fallen here, so a reader this wakes sees both counts lowered.
  bytes_.Release(packet->size);
  return packet;
}

void Batch::GiveUp() {
  std::lock_guard<std::mutex> lock(mutex_);
  givenUp_ = true;
  DropHeld();
}

BatchEnd Batch::end() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return end_;
}

void Batch::DropHeld() {
  packets_.clear();
  // Packets of 300 and 500 bytes are released as one 800; a second call, as from the destructor
  // after GiveUp, finds 0.
  const std::int64_t held = held_.exchange(0, std::memory_order_relaxed);
  if (held > 0) bytes_.Release(held);
}

}  // namespace snapshot
