// What the reader is to read next: each group once in file order, and again, from further back,
// where its decoder found the start untrustworthy. Thread safety: every member is safe from any
// thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

namespace snapshot {

struct ReadOrder {
  int group;
  int attempt;
};

class ReadOrders {
 public:
  // groups in file order, each to be read once first.
  explicit ReadOrders(const std::vector<int>& groups);

  // Reader: the next group to read, waiting while decoders may still send one back; false once
  // every group is done.
  bool Next(ReadOrder* order);
  // Reader: the next group to read if one is there now; false if none is.
  bool TryNext(ReadOrder* order);
  // Whether a group is there to read now.
  bool Waiting();
  // Decoder (or reader): the group is done; told again, or after GiveUp, it changes nothing.
  void Done(int group);
  // Decoder: the group is to be read again, from further back.
  void Redo(const ReadOrder& order);
  // Nothing more will come back: every group not done is done.
  void GiveUp();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ReadOrder> first_;
  std::deque<ReadOrder> again_;
  std::set<int> open_;  // groups not done
};

}  // namespace snapshot
