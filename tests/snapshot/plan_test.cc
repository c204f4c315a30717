// Spreading groups over decoders: every group once, longest first, never more threads than
// cores or more memory than allowed, and the wall time of the plan chosen.
#include "plan/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ffmpeg_owners.h"

namespace snapshot {
namespace {

constexpr std::int64_t kMiB = 1 << 20;

// The 1080p benchmark sample: 12 GOPs to decode 94 %, 81 % or 69 % of.
const std::vector<std::int64_t> kSample = {9375, 9375, 9375, 9375, 8125, 8125,
                                           8125, 8125, 6875, 6875, 6875, 6875};

PlanLimits Limits(int cores, std::int64_t memoryMiB) {
  PlanLimits l;
  l.cores = cores;
  l.memory = memoryMiB * kMiB;
  l.decoderBytes = 23 * kMiB;
  l.threadBytes = 9 * kMiB;
  return l;
}

TEST(PlanTest, SpreadsEveryGroupWithinCoresAndMemory) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> costs;
    PlanLimits limits;
    std::size_t decoders;
    int threads;      // frame threads of all decoders together
    double makespan;  // expected wall time in cost units: the longest decoder's load over the
                      // speed-up of its threads (1.5 on two, 1.8 on three, 2 on four, ...)
  };
  const Case cases[] = {
      // Three spare cores would go to three of the four longest, while the fourth still sets
      // the wall: not started.
      {"memory for all", kSample, Limits(15, 400), 12, 12, 9375},
      {"memory for ten and two threads", kSample, Limits(15, 254), 10, 12, 9375},
      // Eight single-threaded decoders would take 15000; five with seven threads among them
      // take less: 23125 on three threads.
      {"memory for eight", kSample, Limits(15, 190), 5, 12, 12847.2222},
      {"two cores", kSample, Limits(2, 400), 2, 2, 48750},
      {"one core", kSample, Limits(1, 400), 1, 1, 97500},
      {"no memory at all: one decoder still", kSample, Limits(15, 0), 1, 1, 97500},
      {"unknown length counts as the longest", {INT64_MAX, 100, 40}, Limits(2, 400), 2, 2, 140},
      {"one group, threads up to the cores", {5000}, Limits(15, 400), 1, 15, 1888.8889},
      {"one group, threads up to memory", {5000}, Limits(15, 23 + 3 * 9), 1, 4, 2500},
      {"one group, FFmpeg's most threads", {5000}, Limits(40, 1000), 1, kMostThreads, 1875},
      // The long group takes every spare core (8000 on fourteen threads); one decoder for both
      // would take longer.
      {"a long and a short group", {8000, 2000}, Limits(15, 400), 2, 15, 3047.6190},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<DecoderPlan> plan = PlanDecoders(c.costs, c.limits);
    EXPECT_EQ(plan.size(), c.decoders);
    std::vector<int> seen(c.costs.size(), 0);
    int threads = 0;
    std::int64_t memory = 0;
    for (const DecoderPlan& d : plan) {
      EXPECT_FALSE(d.groups.empty());
      threads += d.threads;
      memory += c.limits.decoderBytes + (d.threads - 1) * c.limits.threadBytes;
      for (std::size_t i = 0; i < d.groups.size(); ++i) {
        ++seen.at(d.groups[i]);
        if (i > 0) {
          EXPECT_GE(c.costs[d.groups[i - 1]], c.costs[d.groups[i]]) << "longest first";
        }
      }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(seen.size()));
    EXPECT_LE(threads, std::max(c.limits.cores, 1));
    if (plan.size() > 1 || threads > 1) {
      EXPECT_LE(memory, c.limits.memory);
    }
    EXPECT_EQ(threads, c.threads);
    EXPECT_NEAR(Makespan(plan), c.makespan, 1e-6 * c.makespan);
  }
}

TEST(PlanTest, ThreadsGoToTheDecoderThatFinishesLast) {
  // Eight decoders, four of them with two groups (15000), and cores and memory for four more
  // threads: exactly those four get one.
  const std::vector<DecoderPlan> plan = PlanDecoders(kSample, Limits(12, 8 * 23 + 4 * 9));
  ASSERT_EQ(plan.size(), 8u);
  for (const DecoderPlan& d : plan) EXPECT_EQ(d.threads, d.groups.size() > 1 ? 2 : 1);
  EXPECT_NEAR(Makespan(plan), 10000, 1e-6);
}

TEST(PlanTest, LaterGroupsTakeTheCoresAndMemoryOfTheDecodersDone) {
  PlanLimits dearThreads = Limits(8, 8 * 23 + 2 * 30);
  dearThreads.threadBytes = 30 * kMiB;  // a done decoder gives back none
  PlanLimits withBatches = Limits(8, 8 * 23);
  withBatches.batchBytes = 20 * kMiB;  // the reader keeps a done decoder's batch
  struct Case {
    const char* name;
    std::vector<std::int64_t> costs;
    PlanLimits limits;
    std::vector<std::vector<int>> threads;  // each decoder's groupThreads, longest first
    bool widens;                            // a codec is opened again on more threads
  };
  const Case cases[] = {
      // The four with two groups share the eight cores once the others are done.
      {"1080p sample on eight cores",
       kSample,
       Limits(8, 400),
       {{1}, {1}, {1}, {1}, {1, 2}, {1, 2}, {1, 2}, {1, 2}},
       true},
      {"no memory left over: the done decoders' codecs pay",
       kSample,
       Limits(8, 8 * 23),
       {{1}, {1}, {1}, {1}, {1, 2}, {1, 2}, {1, 2}, {1, 2}},
       true},
      {"memory left over for two threads, none given back",
       kSample,
       dearThreads,
       {{1}, {1}, {1}, {1}, {1, 2}, {1, 2}, {1, 1}, {1, 1}},
       true},
      {"the done decoders' batches stay with the reader: no thread's memory left",
       kSample,
       withBatches,
       {{1}, {1}, {1}, {1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
       false},
      // Thirty-two groups on fifteen: the two with a third share thirteen cores at the end.
      {"thirty-two groups on fifteen cores",
       std::vector<std::int64_t>(32, 1000),
       Limits(15, 400),
       {{1, 1, 8},
        {1, 1, 7},
        {1, 1},
        {1, 1},
        {1, 1},
        {1, 1},
        {1, 1},
        {1, 1},
        {1, 1},
        {1, 1},
        {1, 1},
        {1, 1},
        {1, 1},
        {1, 1},
        {1, 1}},
       true},
      {"one group each: nothing later", kSample, Limits(15, 400),
       std::vector<std::vector<int>>(12, {1}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<DecoderPlan> plan = PlanDecoders(c.costs, c.limits);
    std::vector<std::vector<int>> threads;
    for (const DecoderPlan& d : plan) {
      threads.push_back(d.groupThreads);
      ASSERT_EQ(d.groupThreads.size(), d.groups.size());
      EXPECT_EQ(d.groupThreads.front(), d.threads);
    }
    EXPECT_EQ(threads, c.threads);
    EXPECT_EQ(Widens(plan), c.widens);
    // At every rank the decoders with a group there keep within the cores, and within memory
    // with the batches of those done.
    for (std::size_t rank = 1; rank < c.costs.size(); ++rank) {
      std::int64_t cores = 0, memory = 0;
      for (const DecoderPlan& d : plan) {
        if (d.groups.size() <= rank) {
          memory += c.limits.batchBytes;
          continue;
        }
        cores += d.groupThreads[rank];
        memory += c.limits.decoderBytes + (d.groupThreads[rank] - 1) * c.limits.threadBytes;
      }
      EXPECT_LE(cores, c.limits.cores);
      EXPECT_LE(memory, c.limits.memory);
    }
  }
}

TEST(PlanTest, ThreadModelAndGroupCosts) {
  EXPECT_DOUBLE_EQ(Speedup(1), 1);
  EXPECT_NEAR(Speedup(2), 1.5, 1e-9);
  EXPECT_NEAR(Speedup(4), 2, 1e-9);
  EXPECT_NEAR(Speedup(kMostThreads), 2.6667, 1e-4);
  // 4 s of 1080p at 25 fps and two stills: 100 frames at 4.6 ms, stills at 10 ms.
  EXPECT_NEAR(GroupCost(4, 25, 1920 * 1080, 2), 100 * 4562 + 2 * 9953, 2000);
  EXPECT_EQ(GroupCost(-1, 25, 1920 * 1080, 0), 0);
}

// A stream as the probe finds it; pictureBytes as FFmpeg sizes an 8-bit 4:2:0 picture (rows
// aligned to 32 plus two) or a packed RGB one.
StreamShape Shape(StreamShape::Codec codec, int level, int width, int height, bool rgb = false) {
  StreamShape s;
  s.codec = codec;
  s.level = level;
  s.width = width;
  s.height = height;
  const std::int64_t w = (width + 31) / 32 * 32, h = (height + 31) / 32 * 32 + 2;
  s.pictureBytes = rgb ? w * 3 * h : w * h * 3 / 2;
  s.converted = rgb;
  return s;
}

TEST(PlanTest, ThePeakGrowsWithThePicture) {
  using Codec = StreamShape::Codec;
  constexpr std::int64_t kRoom = INT64_MAX;
  EXPECT_EQ(PlanPeak(Shape(Codec::kH264, 31, 1280, 720), kRoom), 288 * kMiB);
  EXPECT_EQ(PlanPeak(Shape(Codec::kH264, 40, 1920, 1080), kRoom), 288 * kMiB);
  // 48 pictures of 2880 x 1620 (rows aligned to 32, plus two).
  EXPECT_EQ(PlanPeak(Shape(Codec::kH264, 50, 2880, 1620), kRoom), 48ll * 2880 * (1632 + 2) * 3 / 2);
  EXPECT_EQ(PlanPeak(Shape(Codec::kH264, 51, 3840, 2160), kRoom), 48ll * 3840 * (2176 + 2) * 3 / 2);
  // HEVC 10-bit at 2160p: seven eighths of the ceiling, not half of it.
  EXPECT_EQ(PlanPeak(Shape(Codec::kHevc, 153, 3840, 2160, true), kRoom), kMemoryCeiling / 8 * 7);
  // No more than the machine has room for.
  EXPECT_EQ(PlanPeak(Shape(Codec::kH264, 40, 1920, 1080), 200 * kMiB), 200 * kMiB);
}

TEST(PlanTest, TheLargestPictureLeavesFfmpegRoomForItsScratchRows) {
  // FFmpeg's MPEG decoders check 280 rows of a line (the width aligned to 128, 64 bytes more,
  // aligned to 32) against a decoder's largest picture: a 16x16 MPEG-4 video was allowed 52,801
  // pixels, below the 53,760 its line of 128 needs, and not one frame of it decoded.
  using Codec = StreamShape::Codec;
  const StreamShape cases[] = {Shape(Codec::kOther, 0, 16, 16), Shape(Codec::kOther, 0, 4000, 16),
                               Shape(Codec::kOther, 0, 1920, 1080)};
  for (const StreamShape& stream : cases) {
    SCOPED_TRACE(std::to_string(stream.width) + "x" + std::to_string(stream.height));
    StreamShape heavy = stream;
    heavy.indexEntries = 1'000'000;  // a long file's index beside the picture
    const PlanLimits limits = LimitsFor(heavy, 15, 288 * kMiB, 34 * kMiB);
    const std::size_t decoders = PlanDecoders(kSample, limits).size();
    const std::int64_t line = (stream.width + 127) / 128 * 128;
    EXPECT_GE(MaxPixels(heavy, limits, decoders, 34 * kMiB), (line + 64 + 31) / 32 * 32 * 280);
  }
}

TEST(PlanTest, WritersWriteTheStillsWithinTheDecodersWallTime) {
  EXPECT_EQ(WritersFor(1, 10, 32), 1);
  EXPECT_EQ(WritersFor(25, 10, 32), 3);
  EXPECT_EQ(WritersFor(0, 10, 32), 1);
  EXPECT_EQ(WritersFor(50, 10, 3), 3);  // no more than a still each
  EXPECT_EQ(WritersFor(1, 0, 32), 1);   // the wall time is not known
}

TEST(PlanTest, ADecoderCostsThePicturesOfTheStreamItself) {
  constexpr std::int64_t kTarget = 288 * kMiB, kResident = 34 * kMiB;
  using Codec = StreamShape::Codec;
  struct Case {
    const char* name;
    StreamShape stream;
    double lowMiB, highMiB;  // one decoder
    std::size_t decoders;    // for the 1080p sample's twelve groups on 15 cores
    bool refused;            // past the ceiling even with one decoder
  };
  StreamShape turned = Shape(Codec::kH264, 40, 1920, 1080);
  turned.turned = true;
  turned.writers = 4;
  const Case cases[] = {
      // Measured: a single-threaded 1080p decoder holds 23.3 MiB.
      {"1080p H.264 level 4.0", Shape(Codec::kH264, 40, 1920, 1080), 23, 24, 9, false},
      {"1080p H.264, turned: a copy and two frames in each of four writers", turned, 23, 24, 7,
       false},
      {"1080p H.264, three hours at 60 fps: its index once, in the reader's demuxer",
       [] {
         StreamShape s = Shape(Codec::kH264, 40, 1920, 1080);
         s.indexEntries = 3 * 3600 * 60;
         return s;
       }(),
       23, 24, 6, false},
      {"1080p H.264 with 10 MB batches",
       [] {
         StreamShape s = Shape(Codec::kH264, 40, 1920, 1080);
         s.batchBytes = 10'000'000;
         return s;
       }(),
       32, 34, 5, false},
      {"2160p H.264 level 5.1: the level's five and one", Shape(Codec::kH264, 51, 3840, 2160), 98,
       101, 2, false},
      {"1080p HEVC level 4.0: seven pictures", Shape(Codec::kHevc, 120, 1920, 1080), 34, 35, 5,
       false},
      {"4K HEVC level 5.0", Shape(Codec::kHevc, 150, 3840, 2160), 80, 140, 1, false},
      {"8K H.264 level 6.0", Shape(Codec::kH264, 60, 7680, 4320), 250, 500, 1, false},
      {"16000 x 16000 PNG", Shape(Codec::kIntraOnly, 0, 16000, 16000, true), 1024, 2048, 1, true},
      // Its two RGB pictures; the 4:2:0 copy is the writer's.
      {"4000 x 3000 PNG", Shape(Codec::kIntraOnly, 0, 4000, 3000, true), 70, 75, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanLimits limits = LimitsFor(c.stream, 15, kTarget, kResident);
    EXPECT_GE(limits.decoderBytes, c.lowMiB * kMiB);
    EXPECT_LE(limits.decoderBytes, c.highMiB * kMiB);
    EXPECT_EQ(WithinCeiling(limits, kResident), !c.refused);
    if (c.refused) continue;
    const std::vector<DecoderPlan> plan = PlanDecoders(kSample, limits);
    EXPECT_EQ(plan.size(), c.decoders);
    std::int64_t memory = kResident;
    for (const DecoderPlan& d : plan)
      memory += limits.decoderBytes + (d.threads - 1) * limits.threadBytes;
    memory += limits.sharedBytes;
    EXPECT_LE(memory, plan.size() > 1 ? kTarget : kMemoryCeiling);
    // A stream that grows to the largest picture allowed keeps the process within the ceiling.
    const std::int64_t pixels = static_cast<std::int64_t>(c.stream.width) * c.stream.height;
    const std::int64_t most = MaxPixels(c.stream, limits, plan.size(), kResident);
    EXPECT_GE(most, pixels);
    const double grown = static_cast<double>(most) / static_cast<double>(pixels);
    EXPECT_LE(kResident + plan.size() * (limits.decoderBytes + limits.threadBytes) * grown,
              kMemoryCeiling * 1.001);
  }
}

TEST(PlanTest, TheShapeOfAStreamIsItsPicturesInTheDecodersOwnBuffers) {
  using Codec = StreamShape::Codec;
  struct Case {
    const char* name;
    AVCodecID codec;
    int format, width, height, level;
    Codec shape;
    int plannedWidth, plannedHeight;
    std::int64_t pictureBytes;  // rows aligned to 32 plus two, each plane's row to 64 bytes
    bool converted;
  };
  const Case cases[] = {
      {"1080p H.264", AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, 1920, 1080, 40, Codec::kH264, 1920,
       1080, 1920 * 1090 + 2 * 960 * 545, false},
      {"full-range 4:2:0 needs no copy", AV_CODEC_ID_H264, AV_PIX_FMT_YUVJ420P, 1920, 1080, 40,
       Codec::kH264, 1920, 1080, 1920 * 1090 + 2 * 960 * 545, false},
      {"2160p HEVC 10-bit", AV_CODEC_ID_HEVC, AV_PIX_FMT_YUV420P10LE, 3840, 2160, 153, Codec::kHevc,
       3840, 2160, 7680ll * 2178 + 2 * 3840 * 1089, true},
      {"4000 x 3000 RGB PNG, which FFmpeg does not call intra-only", AV_CODEC_ID_PNG,
       AV_PIX_FMT_RGB24, 4000, 3000, 0, Codec::kIntraOnly, 4000, 3000, 12032ll * 3010, true},
      {"animated PNG", AV_CODEC_ID_APNG, AV_PIX_FMT_RGB24, 4000, 3000, 0, Codec::kOther, 4000, 3000,
       12032ll * 3010, true},
      {"4000 x 3000 MJPEG 4:2:2", AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ422P, 4000, 3000, 0,
       Codec::kIntraOnly, 4000, 3000, 4032ll * 3010 + 2 * 2048 * 3010, true},
      {"8 x 8 of no known format: the least planned side in 4:2:0", AV_CODEC_ID_MPEG4, -1, 8, 8, 0,
       Codec::kOther, 16, 16, 64 * 34 + 2 * 64 * 17, false},
      {"a format without planes: 4:2:0 of the picture's own rows plus two", AV_CODEC_ID_H264,
       AV_PIX_FMT_VAAPI, 1920, 1080, 40, Codec::kH264, 1920, 1080, 1920 * 1082 + 2 * 960 * 541,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParametersPtr par(avcodec_parameters_alloc());
    ASSERT_TRUE(par);
    par->codec_id = c.codec;
    par->format = c.format;
    par->width = c.width;
    par->height = c.height;
    par->level = c.level;
    for (bool turned : {false, true}) {
      const StreamShape s = ShapeOf(*par, turned);
      EXPECT_EQ(s.codec, c.shape);
      EXPECT_EQ(s.level, c.level);
      EXPECT_EQ(s.width, c.plannedWidth);
      EXPECT_EQ(s.height, c.plannedHeight);
      EXPECT_EQ(s.pictureBytes, c.pictureBytes);
      EXPECT_EQ(s.converted, c.converted);
      EXPECT_EQ(s.turned, turned);
      EXPECT_EQ(s.indexEntries, 0);
    }
  }
}

// Bytes as the input gives them: {size, bit rate, duration, keyframes, their span in seconds}.
InputBytes Bytes(std::int64_t size, std::int64_t bitRate, std::int32_t durationMs = -1,
                 std::size_t keyframes = 0, double keyframesSeconds = 0) {
  InputBytes b;
  b.size = size;
  b.bitRate = bitRate;
  b.durationMs = durationMs;
  b.keyframes = keyframes;
  b.keyframesSeconds = keyframesSeconds;
  return b;
}

TEST(PlanTest, TheInputsBytesASecondComeFromWhatItSays) {
  struct Case {
    const char* name;
    InputBytes bytes;
    double perSecond;
  };
  const Case cases[] = {
      {"the bit rate first", Bytes(10'000'000, 8'000'000, 5000, 5, 8), 1'000'000},
      {"else the size over the duration", Bytes(10'000'000, 0, 5000, 5, 8), 2'000'000},
      {"else over the keyframes' span and one GOP more", Bytes(10'000'000, 0, -1, 5, 8), 1'000'000},
      {"one keyframe spans nothing", Bytes(10'000'000, 0, -1, 1, 0), 0},
      {"no size and no rate", Bytes(-1, 0, 5000, 5, 8), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(BytesPerSecond(c.bytes), c.perSecond);
  }
}

// A group of stills from one keyframe: its cost (INT64_MAX unknown), its seconds from the
// keyframe to its last target, and whether that target is the last frame.
Group GroupOf(std::int64_t costUs, double seconds, int stills = 1, bool last = false) {
  Group g;
  for (int i = 0; i < stills; ++i)
    g.targets.push_back(Target{static_cast<std::size_t>(i), last ? INT64_MAX : i, last});
  g.hasKey = true;
  g.costUs = costUs;
  g.seconds = seconds;
  return g;
}

TEST(PlanTest, ABatchIsTheMeanGroupsBytesWithinTheWindowAndTheInput) {
  constexpr std::int64_t kUnknown = INT64_MAX;
  struct Case {
    const char* name;
    std::vector<Group> groups;
    ReadMode mode;
    std::size_t points;
    InputBytes bytes;
    std::int64_t batch;
  };
  const InputBytes megabyteASecond = Bytes(1'000'000'000, 8'000'000);
  const Case cases[] = {
      {"the mean group at the input's rate",
       {GroupOf(10, 1), GroupOf(30, 3)},
       ReadMode::kSeeking,
       2,
       megabyteASecond,
       2'000'000},
      {"groups of unknown length are not in the mean",
       {GroupOf(10, 1), GroupOf(kUnknown, -1), GroupOf(30, 3)},
       ReadMode::kSeeking,
       3,
       megabyteASecond,
       2'000'000},
      {"at most the window on an input that seeks",
       {GroupOf(100, 10)},
       ReadMode::kSeeking,
       1,
       megabyteASecond,
       kReadWindowBytes},
      {"at most the input",
       {GroupOf(30, 3)},
       ReadMode::kSeeking,
       1,
       Bytes(1'000'000, 8'000'000),
       1'000'000},
      {"no length known: the input over the points",
       {GroupOf(kUnknown, -1)},
       ReadMode::kSeeking,
       5,
       Bytes(10'000'000, 8'000'000),
       2'000'000},
      {"read once: the input over the points, past the window",
       {GroupOf(100, 10, 4)},
       ReadMode::kOnce,
       4,
       Bytes(100'000'000, 8'000'000),
       25'000'000},
      {"read once, of no known size: the held GOP's bound",
       {GroupOf(kUnknown, -1, 2)},
       ReadMode::kOnce,
       2,
       Bytes(-1, 8'000'000),
       kHeldBytes},
      {"at most the held GOP's bound",
       {GroupOf(kUnknown, -1, 2)},
       ReadMode::kOnce,
       2,
       megabyteASecond,
       kHeldBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BatchBytes(c.groups, c.mode, c.points, c.bytes), c.batch);
  }
}

// A request on a 1080p H.264 stream of 1 MB/s, beside 34 MiB already held, within a given peak.
PlanInput InputOf(ReadMode mode, std::size_t points, int cores, std::int64_t peakMiB) {
  PlanInput in;
  in.stream = Shape(StreamShape::Codec::kH264, 40, 1920, 1080);
  in.mode = mode;
  in.points = points;
  in.cost = StreamCost{25, 1920 * 1080};
  in.bytes = Bytes(1'000'000'000, 8'000'000);
  in.cores = cores;
  in.peakBytes = peakMiB * kMiB;
  in.room = INT64_MAX;
  in.resident = 34 * kMiB;
  return in;
}

TEST(PlanTest, ARequestsPlanHasItsDecodersWritersAndReadOrder) {
  constexpr std::int64_t kUnknown = INT64_MAX;
  const std::int64_t thirtyStills = GroupCost(1, 25, 1920 * 1080, 30);
  struct Case {
    const char* name;
    std::vector<Group> groups;
    PlanInput input;
    std::size_t decoders;
    int writers;
    std::vector<int> readOrder;
    std::int64_t batch;
  };
  PlanInput noStillsCost = InputOf(ReadMode::kSeeking, 4, 2, 512);
  noStillsCost.cost.pixels = 0;
  const Case cases[] = {
      // Longest first to the least loaded: {1, 0} and {2, 3}; read each one's first, then
      // each one's second.
      {"two decoders, their groups read by rank",
       {GroupOf(100, 1), GroupOf(400, 1), GroupOf(300, 1), GroupOf(250, 1)},
       noStillsCost,
       2,
       1,
       {1, 2, 0, 3},
       1'000'000},
      // Thirty stills take 0.30 s of one thread, the group 0.41 s on fifteen cores' frame
      // threads in 0.16 s: two writers.
      {"writers for the stills within the decoders' wall time",
       {GroupOf(thirtyStills, 1, 30)},
       InputOf(ReadMode::kSeeking, 30, 15, 512),
       1,
       2,
       {0},
       1'000'000},
      {"one core: the decoder's wall time leaves one writer time enough",
       {GroupOf(thirtyStills, 1, 30)},
       InputOf(ReadMode::kSeeking, 30, 1, 512),
       1,
       1,
       {0},
       1'000'000},
      // One unknown cost a point: nothing to order, no wall time to fit writers in.
      {"read once",
       {GroupOf(kUnknown, -1, 3)},
       InputOf(ReadMode::kOnce, 3, 15, 512),
       3,
       1,
       {},
       kHeldBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StillsPlan plan = PlanFor(c.groups, c.input);
    EXPECT_TRUE(plan.withinCeiling);
    EXPECT_EQ(plan.decoders.size(), c.decoders);
    EXPECT_EQ(plan.writers, c.writers);
    EXPECT_EQ(plan.readOrder, c.readOrder);
    EXPECT_EQ(plan.batchBytes, c.batch);
    EXPECT_EQ(ReadBudget(plan), static_cast<std::int64_t>(c.decoders) * c.batch);
    // The limits are those of the writers the plan has: each holds two frames handed to it.
    StreamShape stream = c.input.stream;
    stream.writers = c.writers;
    EXPECT_EQ(plan.limits.sharedBytes, c.writers * 2 * stream.pictureBytes);
    stream.batchBytes = c.batch;
    EXPECT_EQ(plan.maxPixels, MaxPixels(stream, plan.limits, c.decoders, c.input.resident));
  }
}

TEST(PlanTest, TheDecodersShareThePeakLessWhatTheProcessAndTheWritersHold) {
  const std::vector<Group> groups = {GroupOf(100, 1)};
  PlanInput input = InputOf(ReadMode::kSeeking, 1, 15, 400);
  StillsPlan plan = PlanFor(groups, input);
  EXPECT_EQ(plan.limits.memory, 400 * kMiB - input.resident - plan.limits.sharedBytes);
  // No peak given: the stream's, within the room the machine leaves.
  input.peakBytes = 0;
  input.room = 100 * kMiB;
  plan = PlanFor(groups, input);
  EXPECT_EQ(plan.limits.memory, 100 * kMiB - input.resident - plan.limits.sharedBytes);
  input.room = INT64_MAX;
  plan = PlanFor(groups, input);
  EXPECT_EQ(plan.limits.memory, 288 * kMiB - input.resident - plan.limits.sharedBytes);
}

TEST(PlanTest, AGroupThatEndsInTheLastFrameKeepsADecoderOfOneThreadAside) {
  struct Case {
    int cores;
    bool aside;  // the one-thread decoder runs beside a threaded one
  };
  for (const Case& c : {Case{15, true}, Case{1, false}}) {
    SCOPED_TRACE(c.cores);
    const PlanInput input = InputOf(ReadMode::kSeeking, 2, c.cores, 400);
    const StillsPlan inside = PlanFor({GroupOf(100, 1), GroupOf(50, 1)}, input);
    const StillsPlan atTheEnd = PlanFor({GroupOf(100, 1), GroupOf(50, 1, 1, true)}, input);
    EXPECT_EQ(inside.limits.memory - atTheEnd.limits.memory,
              c.aside ? atTheEnd.limits.decoderBytes : 0);
  }
}

TEST(PlanTest, AStreamWhoseOneDecoderPassesTheCeilingIsRefused) {
  using Codec = StreamShape::Codec;
  struct Case {
    const char* name;
    StreamShape stream;
    bool fits;
  };
  const Case cases[] = {
      {"16000 x 16000 RGB", Shape(Codec::kIntraOnly, 0, 16000, 16000, true), false},
      {"4000 x 3000 RGB", Shape(Codec::kIntraOnly, 0, 4000, 3000, true), true},
      // Ten pictures of 8000 x 8000 RGB: 1.8 GiB.
      {"8000 x 8000 RGB of another codec", Shape(Codec::kOther, 0, 8000, 8000, true), false},
      {"8000 x 8000 RGB, intra-only", Shape(Codec::kIntraOnly, 0, 8000, 8000, true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanInput input = InputOf(ReadMode::kSeeking, 1, 15, 0);
    input.stream = c.stream;
    EXPECT_EQ(OneDecoderFits(c.stream, input.resident), c.fits);
    EXPECT_EQ(PlanFor({GroupOf(100, 1)}, input).withinCeiling, c.fits);
  }
}

}  // namespace
}  // namespace snapshot
