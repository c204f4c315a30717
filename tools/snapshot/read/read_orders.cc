/*
 * Queues group readings for the reader, repeats ahead of first readings. open_ holds the groups
 * not yet Done, which lets Next tell a pause, when a decoder may still send a group back, from the
 * end.
 */
#include "read/read_orders.h"

namespace snapshot {

ReadOrders::ReadOrders(const std::vector<int>& groups) : open_(groups.begin(), groups.end()) {
  for (int g : groups) first_.push_back(ReadOrder{g, 0});
}

bool ReadOrders::Next(ReadOrder* order) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return !again_.empty() || !first_.empty() || open_.empty(); });
  // A group read again first: its decoder waits for it.
  std::deque<ReadOrder>& from = !again_.empty() ? again_ : first_;
  if (from.empty()) return false;
  *order = from.front();
  from.pop_front();
  return true;
}

bool ReadOrders::TryNext(ReadOrder* order) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::deque<ReadOrder>& from = !again_.empty() ? again_ : first_;
  if (from.empty()) return false;
  *order = from.front();
  from.pop_front();
  return true;
}

bool ReadOrders::Waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !again_.empty() || !first_.empty();
}

void ReadOrders::Done(int group) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(group);
  }
  changed_.notify_all();
}

// open_ is left alone: the group must stay open until Done, or Next could return false before this
// order arrives. With group 7 still unread, Redo of {4, 1} is handed out before {7, 0}.
void ReadOrders::Redo(const ReadOrder& order) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    again_.push_back(order);
  }
  changed_.notify_all();
}

void ReadOrders::GiveUp() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.clear();
    first_.clear();
    again_.clear();
  }
  changed_.notify_all();
}

}  // namespace snapshot
