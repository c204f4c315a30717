// The hand-overs between the stages: the batches from the reader to the decoders, the orders
// back to the reader, and the byte budget of the packets held.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "read/batch.h"
#include "read/batch_queue.h"
#include "read/read_orders.h"

namespace snapshot {
namespace {

std::shared_ptr<Batch> BatchFor(std::size_t owner, int group, PacketBytes* bytes,
                                bool any = false) {
  BatchPlan plan;
  plan.group = group;
  plan.owner = owner;
  plan.anyOwner = any;
  return std::make_shared<Batch>(plan, bytes);
}

PacketPtr Packet(int size) {
  PacketPtr p(av_packet_alloc());
  EXPECT_EQ(av_new_packet(p.get(), size), 0);
  return p;
}

TEST(HandOverTest, EachDecoderTakesItsOwnBatchesAndThoseOfOneThatFailed) {
  PacketBytes bytes;
  BatchQueue queue(3);
  queue.Started(0);
  queue.Started(2);
  ASSERT_TRUE(queue.Put(BatchFor(1, 10, &bytes)));
  ASSERT_TRUE(queue.Put(BatchFor(0, 11, &bytes)));
  ASSERT_TRUE(queue.Put(BatchFor(2, 12, &bytes, true)));
  EXPECT_EQ(queue.Take(0)->plan().group, 11);
  // Decoder 1's batch waits for it; once it fails, another takes it.
  queue.Failed(1);
  EXPECT_EQ(queue.Take(2)->plan().group, 10);
  EXPECT_EQ(queue.Take(0)->plan().group, 12);  // any decoder's
  queue.Finish();
  EXPECT_EQ(queue.Take(0), nullptr);
}

TEST(HandOverTest, WithNoDecoderLeftTheReaderIsTold) {
  PacketBytes bytes;
  BatchQueue queue(2);
  queue.Failed(0);
  EXPECT_FALSE(queue.Dead());
  ASSERT_TRUE(queue.Put(BatchFor(0, 1, &bytes)));
  queue.Failed(1);
  EXPECT_TRUE(queue.Dead());
  EXPECT_FALSE(queue.Put(BatchFor(1, 2, &bytes)));
}

TEST(HandOverTest, ABatchCountsItsPacketsUntilTakenOrGivenUp) {
  PacketBytes bytes;
  auto batch = BatchFor(0, 0, &bytes);
  ASSERT_TRUE(batch->Add(Packet(100)));
  ASSERT_TRUE(batch->Add(Packet(50)));
  EXPECT_EQ(batch->addedBytes(), 150);
  bool waited = false;
  std::thread reader([&] {
    bytes.WaitWithin(60, [] { return false; });
    waited = true;
  });
  EXPECT_EQ(batch->Next()->size, 100);  // 50 left: the reader may go on
  reader.join();
  EXPECT_TRUE(waited);
  batch->GiveUp();
  EXPECT_FALSE(batch->Add(Packet(10)));  // dropped: the decoder wants no more
  batch->Close(BatchEnd{true, false, 7});
  EXPECT_EQ(batch->Next(), nullptr);
  EXPECT_TRUE(batch->end().streamEnd);
  bytes.WaitWithin(0, [] { return false; });  // nothing held
}

TEST(HandOverTest, AGroupSentBackIsReadBeforeTheNextAndTheOrdersEndWhenAllAreDone) {
  ReadOrders orders({3, 1});
  ReadOrder o{};
  ASSERT_TRUE(orders.Next(&o));
  EXPECT_EQ(o.group, 3);
  orders.Redo(ReadOrder{3, 1});
  ASSERT_TRUE(orders.Next(&o));
  EXPECT_EQ(o.group, 3);
  EXPECT_EQ(o.attempt, 1);
  ASSERT_TRUE(orders.Next(&o));
  EXPECT_EQ(o.group, 1);
  orders.Done(1);
  std::thread decoder([&] { orders.Done(3); });
  EXPECT_FALSE(orders.Next(&o));  // waits for group 3, then ends
  decoder.join();
}

TEST(HandOverTest, EachGroupsEndCountsOnce) {
  // Group 1's end told twice (its decoder and the reader may both see it) leaves group 3 open.
  ReadOrders orders({3, 1});
  ReadOrder o{};
  ASSERT_TRUE(orders.Next(&o));
  ASSERT_TRUE(orders.Next(&o));
  orders.Done(1);
  orders.Done(1);
  std::atomic<bool> threeDone{false};
  std::thread decoder([&] {
    threeDone = true;
    orders.Done(3);
  });
  EXPECT_FALSE(orders.Next(&o));
  EXPECT_TRUE(threeDone) << "the orders ended while group 3 was open";
  decoder.join();
}

}  // namespace
}  // namespace snapshot
