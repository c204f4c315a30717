// The reader against a real demuxer: what its batches hold stays within the budget wherever it is
// in a batch, however slowly the decoder takes the packets, a batch left for another is found
// again (from the stream's start too, where times go back), and memory refused while reading ends
// a batch as no fault of the data.
#include "read/reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bounds.h"
#include "input/input.h"
#include "input/keyframe_index.h"
#include "outcome/verdicts.h"
#include "plan/groups.h"
#include "read/batch.h"
#include "read/batch_queue.h"
#include "read/read_orders.h"
#include "support/test_video.h"

namespace snapshot {
namespace {

class ReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/snapshot-reader-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // One GOP of 8 s: its one batch is the whole file.
    ASSERT_TRUE(testing_support::MakeVideo(
        dir_ + "/one_gop.mp4", 320, 240, 8,
        "-c:v libx264 -preset ultrafast -x264-params keyint=1000:scenecut=0 -movflags +faststart"));
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  static std::string dir_;
};
std::string ReaderTest::dir_;

TEST_F(ReaderTest, TheBatchesHoldNoMoreThanTheBudgetWhileOneFills) {
  Source source;
  std::string reason;
  ASSERT_TRUE(OpenSource(dir_ + "/one_gop.mp4", &source, &reason)) << reason;
  InputPtr input = OpenDemuxer(source, &reason);
  ASSERT_TRUE(input) << reason;
  ASSERT_TRUE(Probe(input.get(), kProbeMaxPixels, &reason)) << reason;
  const int stream = 0;
  const Timeline timeline =
      TimelineOf(input.get(), stream, DurationMs(input.get(), input->streams[0]));
  Request request;
  request.timePoints = {7.5};
  const std::vector<Target> targets = TargetsOf(request, timeline);
  const KeyframeIndex index = IndexKeyframes(source, input.get(), stream, false);
  const std::vector<Group> groups =
      GroupsOf(targets, index, timeline, ReadMode::kSeeking, StreamCost{});
  ASSERT_EQ(groups.size(), 1u);
  std::vector<PointOutcome> points(1);
  Verdicts verdicts(&points);

  constexpr std::int64_t kBudget = 20000;  // a few of its packets
  PacketBytes bytes;
  BatchQueue queue(1);
  queue.Started(0);
  ReadOrders orders({0});
  std::int64_t mostHeld = 0, largest = 0, taken = 0;
  std::thread decoder([&] {
    while (std::shared_ptr<Batch> batch = queue.Take(0)) {
      while (PacketPtr packet = batch->Next()) {
        // A decoder far slower than the reader: the reader would hold the whole GOP.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        mostHeld = std::max(mostHeld, bytes.held());
        largest = std::max<std::int64_t>(largest, packet->size);
        taken += packet->size;
      }
      orders.Done(batch->plan().group);
    }
  });
  const std::vector<std::size_t> owners{0};
  Reader reader(input.get(),
                ReadJob{timeline, ReadMode::kSeeking, index, groups, owners, kBudget, kBudget},
                verdicts, &queue, &bytes);
  reader.ReadGroups(&orders);
  queue.Finish();
  decoder.join();
  EXPECT_GT(taken, 10 * kBudget);  // the file is many budgets long
  EXPECT_LE(mostHeld, kBudget + largest);
}

// Each packet a decoder took: its group, byte position, decode time and size.
struct Taken {
  int group;
  std::int64_t pos, dts;
  int size;
  bool operator==(const Taken& o) const {
    return group == o.group && pos == o.pos && dts == o.dts && size == o.size;
  }
};

// Reads the file's groups for points at 1.5, 5.5 and 9.5 s with one decoder a group, each taking
// a packet a millisecond, and gives what each took, group by group.
std::vector<Taken> ReadAll(const std::string& file, std::int64_t budget, std::int64_t window) {
  Source source;
  std::string reason;
  EXPECT_TRUE(OpenSource(file, &source, &reason)) << reason;
  InputPtr input = OpenDemuxer(source, &reason);
  if (!input || !Probe(input.get(), kProbeMaxPixels, &reason)) return {};
  const Timeline timeline = TimelineOf(input.get(), 0, DurationMs(input.get(), input->streams[0]));
  Request request;
  request.timePoints = {1.5, 5.5, 9.5};
  const std::vector<Target> targets = TargetsOf(request, timeline);
  const KeyframeIndex index = IndexKeyframes(source, input.get(), 0, false);
  const std::vector<Group> groups =
      GroupsOf(targets, index, timeline, ReadMode::kSeeking, StreamCost{});
  EXPECT_EQ(groups.size(), 3u);
  std::vector<PointOutcome> points(3);
  Verdicts verdicts(&points);
  PacketBytes bytes;
  BatchQueue queue(groups.size());
  std::vector<int> order;
  std::vector<std::size_t> owners;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    queue.Started(g);
    order.push_back(static_cast<int>(g));
    owners.push_back(g);
  }
  ReadOrders orders(order);
  std::vector<std::vector<Taken>> taken(groups.size());
  std::vector<std::thread> decoders;
  for (std::size_t d = 0; d < groups.size(); ++d) {
    decoders.emplace_back([&, d] {
      while (std::shared_ptr<Batch> batch = queue.Take(d)) {
        while (PacketPtr p = batch->Next()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          taken[d].push_back(Taken{batch->plan().group, p->pos, p->dts, p->size});
        }
        orders.Done(batch->plan().group);
      }
    });
  }
  Reader reader(input.get(),
                ReadJob{timeline, ReadMode::kSeeking, index, groups, owners, budget, window},
                verdicts, &queue, &bytes);
  reader.ReadGroups(&orders);
  queue.Finish();
  for (std::thread& t : decoders) t.join();
  std::vector<Taken> all;
  for (const auto& t : taken) all.insert(all.end(), t.begin(), t.end());
  return all;
}

TEST_F(ReaderTest, ABatchLeftForAnotherDecodersGetsEveryPacketOnceInOrder) {
  for (const char* kind : {"mp4", "mkv", "ts"}) {
    SCOPED_TRACE(kind);
    const std::string file = dir_ + "/gops." + kind;
    ASSERT_TRUE(testing_support::MakeVideo(
        file, 320, 240, 12, "-c:v libx264 -preset ultrafast -x264-params keyint=50:scenecut=0"));
    const std::vector<Taken> whole = ReadAll(file, 1ll << 30, 1ll << 30);
    ASSERT_GT(whole.size(), 90u);
    // A window of a few packets: the reader goes from batch to batch and back.
    EXPECT_EQ(ReadAll(file, 3 * 8000, 8000), whole);
  }
}

TEST_F(ReaderTest, ABatchReadFromTheStreamStartIsFoundAgainWhereItsTimesGoBack) {
  // Two GOPs of 8 s, the second's frames after its keyframe set back 7 s (1.04 to 8.96 s): from
  // the start, times pass any of them before it is reached.
  const std::string whole = dir_ + "/unspliced.flv", splice = dir_ + "/splice.flv";
  ASSERT_TRUE(testing_support::MakeVideo(
      whole, 320, 240, 16, "-c:v libx264 -preset ultrafast -x264-params keyint=200:scenecut=0"));
  ASSERT_EQ(std::system(("python3 '" + std::string(SNAPSHOT_TEST_SOURCES) + "/rewind_flv.py' '" +
                         whole + "' '" + splice + "' 8040 16000 7000")
                            .c_str()),
            0);
  Source source;
  std::string reason;
  ASSERT_TRUE(OpenSource(splice, &source, &reason)) << reason;
  InputPtr input = OpenDemuxer(source, &reason);
  ASSERT_TRUE(input) << reason;
  ASSERT_TRUE(Probe(input.get(), kProbeMaxPixels, &reason)) << reason;
  const Timeline timeline = TimelineOf(input.get(), 0, DurationMs(input.get(), input->streams[0]));
  Request request;
  request.timePoints = {7.0, 8.5};
  const std::vector<Target> targets = TargetsOf(request, timeline);
  const KeyframeIndex index = IndexKeyframes(source, input.get(), 0, false);
  const std::vector<Group> groups =
      GroupsOf(targets, index, timeline, ReadMode::kSeeking, StreamCost{});
  ASSERT_EQ(groups.size(), 2u);
  std::vector<PointOutcome> points(2);
  Verdicts verdicts(&points);
  PacketBytes bytes;
  BatchQueue queue(2);
  queue.Started(0);
  queue.Started(1);
  ReadOrders orders({0, 1});
  // The first GOP's decoder is slow, so its batch is left and wanted throughout. The second
  // group's is sent back at once to be read from the stream's start; that decoder stops a while
  // where the times go back, so the reader leaves its batch there for the first's, over the
  // budget, and has to find its place again.
  std::thread first([&] {
    while (std::shared_ptr<Batch> batch = queue.Take(0)) {
      while (batch->Next()) std::this_thread::sleep_for(std::chrono::milliseconds(3));
      orders.Done(batch->plan().group);
    }
  });
  std::vector<Taken> fromStart;
  BatchEnd end;
  std::thread second([&] {
    while (std::shared_ptr<Batch> batch = queue.Take(1)) {
      const BatchPlan& plan = batch->plan();
      if (!plan.fromStart) {
        batch->GiveUp();
        while (batch->Next()) {
        }
        orders.Redo(ReadOrder{plan.group, 100});
        continue;
      }
      bool stopped = false;
      while (PacketPtr p = batch->Next()) {
        if (!stopped && !fromStart.empty() && p->dts < fromStart.back().dts) {
          stopped = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        fromStart.push_back(Taken{plan.group, p->pos, p->dts, p->size});
      }
      end = batch->end();
      orders.Done(plan.group);
    }
  });
  const std::vector<std::size_t> owners{0, 1};
  Reader reader(input.get(),
                ReadJob{timeline, ReadMode::kSeeking, index, groups, owners, 3 * 8000, 8000},
                verdicts, &queue, &bytes);
  reader.ReadGroups(&orders);
  queue.Finish();
  first.join();
  second.join();
  EXPECT_FALSE(end.lost);
  // Every packet from the start to the last point's, once, in order.
  ASSERT_FALSE(fromStart.empty());
  EXPECT_GE(fromStart.back().dts, targets.back().ts);
  InputPtr straight = OpenDemuxer(source, &reason);
  ASSERT_TRUE(straight) << reason;
  std::vector<Taken> want;
  PacketPtr packet(av_packet_alloc());
  while (want.size() < fromStart.size() && av_read_frame(straight.get(), packet.get()) >= 0) {
    if (packet->stream_index == 0) want.push_back(Taken{1, packet->pos, packet->dts, packet->size});
    av_packet_unref(packet.get());
  }
  EXPECT_EQ(fromStart, want);
}

// An input read from memory that fails with error once the demuxer reads past failAt.
struct FailingInput {
  std::string bytes;
  std::int64_t at = 0, failAt = 0;
  int error = 0;

  static int Read(void* opaque, std::uint8_t* buf, int size) {
    auto* in = static_cast<FailingInput*>(opaque);
    if (in->at >= in->failAt) return in->error;
    const std::int64_t n = std::min<std::int64_t>(size, in->failAt - in->at);
    std::memcpy(buf, in->bytes.data() + in->at, static_cast<std::size_t>(n));
    in->at += n;
    return static_cast<int>(n);
  }
  static std::int64_t Seek(void* opaque, std::int64_t offset, int whence) {
    auto* in = static_cast<FailingInput*>(opaque);
    const auto size = static_cast<std::int64_t>(in->bytes.size());
    if (whence == AVSEEK_SIZE) return size;
    in->at = std::clamp<std::int64_t>(offset, 0, size);
    return in->at;
  }
};

TEST_F(ReaderTest, ABatchEndsInMemoryRefusedApartFromAReadError) {
  const struct {
    int error;
    bool readFailed, outOfMemory;
  } cases[] = {{AVERROR(ENOMEM), false, true}, {AVERROR(EIO), true, false}};
  std::ifstream file(dir_ + "/one_gop.mp4", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), {});
  ASSERT_GT(bytes.size(), 10000u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FailingInput in{bytes, 0, static_cast<std::int64_t>(bytes.size() / 2), c.error};
    auto* buffer = static_cast<unsigned char*>(av_malloc(4096));
    AVIOContext* io =
        avio_alloc_context(buffer, 4096, 0, &in, &FailingInput::Read, nullptr, &FailingInput::Seek);
    AVFormatContext* fmt = avformat_alloc_context();
    ASSERT_TRUE(io && fmt);
    fmt->pb = io;
    ASSERT_EQ(avformat_open_input(&fmt, nullptr, nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    const Timeline timeline = TimelineOf(fmt, 0, DurationMs(fmt, fmt->streams[0]));
    Request request;
    request.timePoints = {7.5};
    const std::vector<Target> targets = TargetsOf(request, timeline);
    const KeyframeIndex index{KeyframeIndex::Strategy::kNone, {}};
    const std::vector<Group> groups =
        GroupsOf(targets, index, timeline, ReadMode::kSeeking, StreamCost{});
    std::vector<PointOutcome> points(1);
    Verdicts verdicts(&points);
    PacketBytes packetBytes;
    BatchQueue queue(1);
    queue.Started(0);
    ReadOrders orders({0});
    BatchEnd end;
    std::thread decoder([&] {
      while (std::shared_ptr<Batch> batch = queue.Take(0)) {
        while (batch->Next()) {
        }
        end = batch->end();
        orders.Done(batch->plan().group);
      }
    });
    const std::vector<std::size_t> owners{0};
    Reader reader(fmt,
                  ReadJob{timeline, ReadMode::kSeeking, index, groups, owners, 1 << 20, 1 << 20},
                  verdicts, &queue, &packetBytes);
    reader.ReadGroups(&orders);
    queue.Finish();
    decoder.join();
    avformat_close_input(&fmt);
    av_freep(&io->buffer);
    avio_context_free(&io);
    EXPECT_TRUE(end.streamEnd);
    EXPECT_EQ(end.readFailed, c.readFailed);
    EXPECT_EQ(end.outOfMemory, c.outOfMemory);
  }
}

}  // namespace
}  // namespace snapshot
