#include "plan/plan.h"

#include <algorithm>
#include <cmath>
#include <numeric>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

namespace snapshot {
namespace {

// Per decoder besides its pictures: codec tables, packets, thread stack (measured at 1080p
// beside its own demuxer and JPEG writer: a single-threaded decoder held 23.3 MiB, 20 of them
// pictures).
constexpr std::int64_t kWorkerBytes = 3584ll << 10;
// What each entry of a demuxer's index takes with the sample tables behind it (measured on MP4:
// 59 bytes a sample).
constexpr std::int64_t kIndexEntryBytes = 64;
// Frames handed to a writer: the one it writes and one waiting.
constexpr int kHandedFrames = 2;
// What a second frame thread adds besides its two pictures (measured at 1080p: 8.9 MiB).
constexpr std::int64_t kThreadContextBytes = 1ll << 20;
// Motion vectors, reference indices and block types kept with each picture, per 16x16 block:
// H.264 (measured) 128 bytes; HEVC keeps 12 bytes per 4x4 block.
constexpr std::int64_t kH264TableBytes = 128;
constexpr std::int64_t kHevcTableBytes = 192;
// The plan's peak: this many pictures of the stream, within these bounds (PlanPeak).
constexpr std::int64_t kPeakPictures = 48;
constexpr std::int64_t kLeastPeak = 288ll << 20;
constexpr std::int64_t kMostPeak = kMemoryCeiling / 8 * 7;
// Pictures of other codecs: as many as the worst common case (eight references, VP9 and AV1).
constexpr int kOtherPictures = 9;
// FFmpeg's MPEG decoders (MPEG-1/2/4, H.263, ...) check their scratch buffers against a
// decoder's largest picture too: 280 rows of a line, the picture's width aligned to 128 (at most
// 127 more) and 64 bytes, aligned to 32. A bound below that refuses every frame of a tiny
// picture (a 16x16 one needs 53,760 pixels, where its share of the ceiling may be 52,801).
constexpr std::int64_t kScratchRows = 280;
constexpr std::int64_t kScratchLineSlack = 127 + 64 + 31;

// Frames an H.264 decoder may hold for reference at this size, from the level's DPB limit.
int H264DpbFrames(int level, std::int64_t macroblocks) {
  static const struct {
    int level;
    std::int64_t maxDpbMbs;
  } kLevels[] = {{9, 396},     {10, 396},    {11, 900},    {12, 2376},   {13, 2376},
                 {20, 2376},   {21, 4752},   {22, 8100},   {30, 8100},   {31, 18000},
                 {32, 20480},  {40, 32768},  {41, 32768},  {42, 34816},  {50, 110400},
                 {51, 184320}, {52, 184320}, {60, 696320}, {61, 696320}, {62, 696320}};
  for (const auto& l : kLevels)
    if (l.level == level)
      return static_cast<int>(std::clamp<std::int64_t>(l.maxDpbMbs / macroblocks, 1, 16));
  return 16;
}

// Frames an HEVC decoder may hold at this size, from the level's largest picture.
int HevcDpbFrames(int level, std::int64_t samples) {
  static const struct {
    int level;  // 30 x the level number
    std::int64_t maxLumaPs;
  } kLevels[] = {{30, 36864},     {60, 122880},    {63, 245760},   {90, 552960},   {93, 983040},
                 {120, 2228224},  {123, 2228224},  {150, 8912896}, {153, 8912896}, {156, 8912896},
                 {180, 35651584}, {183, 35651584}, {186, 35651584}};
  for (const auto& l : kLevels) {
    if (l.level != level) continue;
    if (samples <= l.maxLumaPs / 4) return 16;
    if (samples <= l.maxLumaPs / 2) return 12;
    if (samples <= l.maxLumaPs * 3 / 4) return 8;
    return 6;
  }
  return 16;
}

// One 8-bit 4:2:0 copy of a picture, as av_frame_get_buffer makes it.
std::int64_t Yuv420Bytes(int width, int height) {
  const std::int64_t stride = (width + 63) / 64 * 64;
  return stride * height + 2 * (stride / 2) * ((height + 1) / 2);
}

constexpr double kDecodeNsPerPixel = 2.2;
constexpr double kStillNsPerPixel = 4.8;

double Wall(const DecoderPlan& d, int threads) { return d.load / Speedup(threads); }

std::vector<DecoderPlan> Spread(const std::vector<double>& costs,
                                const std::vector<std::size_t>& order, std::size_t decoders,
                                const PlanLimits& limits) {
  std::vector<DecoderPlan> plan(decoders);
  for (std::size_t g : order) {
    DecoderPlan& least = *std::min_element(
        plan.begin(), plan.end(),
        [](const DecoderPlan& a, const DecoderPlan& b) { return a.load < b.load; });
    least.groups.push_back(g);
    least.load += costs[g];
  }
  // Spare cores go one by one to the decoder that would finish last: only it sets the wall
  // time. Where that one cannot have another, nothing else shortens the plan.
  std::int64_t cores = limits.cores - static_cast<std::int64_t>(decoders);
  std::int64_t memory = limits.memory - static_cast<std::int64_t>(decoders) * limits.decoderBytes;
  while (cores > 0 && memory >= limits.threadBytes) {
    DecoderPlan& last =
        *std::max_element(plan.begin(), plan.end(), [](const DecoderPlan& a, const DecoderPlan& b) {
          return Wall(a, a.threads) < Wall(b, b.threads);
        });
    if (last.threads >= kMostThreads) break;
    ++last.threads;
    --cores;
    memory -= limits.threadBytes;
  }
  // Threads that do not bring a decoder under the wall time only cost CPU: not started.
  const double span = Makespan(plan);
  for (DecoderPlan& d : plan)
    while (d.threads > 1 && Wall(d, d.threads - 1) <= span) --d.threads;
  return plan;
}

// The threads of each decoder's groups past the first: at each rank the decoders done with
// theirs leave their cores and their codecs' memory to those with a group there.
void ShareFreedCores(const std::vector<double>& costs, const PlanLimits& limits,
                     std::vector<DecoderPlan>* plan) {
  const ThreadMemory memory = ThreadMemoryOf(*plan, limits);
  std::size_t ranks = 0;
  for (DecoderPlan& d : *plan) {
    d.groupThreads.assign(d.groups.size(), d.threads);
    ranks = std::max(ranks, d.groups.size());
  }
  for (std::size_t rank = 1; rank < ranks; ++rank) {
    std::vector<DecoderPlan*> running;
    std::int64_t cores = limits.cores;
    std::int64_t room = memory.spare;
    for (DecoderPlan& d : *plan) {
      if (d.groups.size() > rank) {
        running.push_back(&d);
        cores -= d.threads;
      } else {
        room += memory.perDecoder + d.threads - 1;
      }
    }
    // What each has left from this rank on, and the threads it would finish it on.
    std::vector<double> left(running.size(), 0);
    std::vector<int> threads(running.size(), 0);
    for (std::size_t i = 0; i < running.size(); ++i) {
      for (std::size_t r = rank; r < running[i]->groups.size(); ++r)
        left[i] += costs[running[i]->groups[r]];
      threads[i] = running[i]->threads;
    }
    for (; cores > 0 && room > 0; --cores, --room) {
      std::size_t last = 0;
      for (std::size_t i = 1; i < running.size(); ++i)
        if (left[i] / Speedup(threads[i]) > left[last] / Speedup(threads[last])) last = i;
      if (threads[last] >= kMostThreads) break;
      ++threads[last];
    }
    for (std::size_t i = 0; i < running.size(); ++i) running[i]->groupThreads[rank] = threads[i];
  }
}

}  // namespace

ThreadMemory ThreadMemoryOf(const std::vector<DecoderPlan>& plan, const PlanLimits& limits) {
  std::int64_t used = 0;
  for (const DecoderPlan& d : plan)
    used += limits.decoderBytes + (d.threads - 1) * limits.threadBytes;
  const std::int64_t each = std::max<std::int64_t>(limits.threadBytes, 1);
  ThreadMemory memory;
  memory.spare = static_cast<int>(std::max<std::int64_t>(limits.memory - used, 0) / each);
  memory.perDecoder = static_cast<int>((limits.decoderBytes - limits.batchBytes) / each);
  return memory;
}

bool Widens(const std::vector<DecoderPlan>& plan) {
  return std::any_of(plan.begin(), plan.end(), [](const DecoderPlan& d) {
    return std::any_of(d.groupThreads.begin(), d.groupThreads.end(),
                       [&](int t) { return t > d.threads; });
  });
}

int PlannedSide(int side) { return std::max(side, kLeastPlannedSide); }

StreamShape ShapeOf(const AVCodecParameters& par, bool turned) {
  StreamShape shape;
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(par.codec_id);
  if (par.codec_id == AV_CODEC_ID_H264)
    shape.codec = StreamShape::Codec::kH264;
  else if (par.codec_id == AV_CODEC_ID_HEVC)
    shape.codec = StreamShape::Codec::kHevc;
  // PNG pictures stand alone too, though FFmpeg does not call the codec intra-only.
  else if (par.codec_id == AV_CODEC_ID_PNG ||
           (descriptor && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY)))
    shape.codec = StreamShape::Codec::kIntraOnly;
  shape.level = par.level;
  shape.width = PlannedSide(par.width);
  shape.height = PlannedSide(par.height);
  const int w = shape.width, h = shape.height;
  const AVPixelFormat format =
      par.format >= 0 ? static_cast<AVPixelFormat>(par.format) : AV_PIX_FMT_YUV420P;
  int pixels = av_image_get_buffer_size(format, (w + 31) / 32 * 32, (h + 31) / 32 * 32 + 2, 64);
  if (pixels <= 0) pixels = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, w, h + 2, 64);
  shape.pictureBytes = pixels > 0 ? pixels : static_cast<std::int64_t>(w) * h * 8;
  shape.converted = format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P;
  shape.turned = turned;
  return shape;
}

double BytesPerSecond(const InputBytes& bytes) {
  if (bytes.bitRate > 0) return bytes.bitRate / 8.0;
  if (bytes.size <= 0) return 0;
  if (bytes.durationMs > 0) return bytes.size * 1000.0 / bytes.durationMs;
  if (bytes.keyframes < 2) return 0;
  const double span = bytes.keyframesSeconds * static_cast<double>(bytes.keyframes) /
                      static_cast<double>(bytes.keyframes - 1);
  return span > 0 ? bytes.size / span : 0;
}

std::int64_t BatchBytes(const std::vector<Group>& groups, ReadMode mode, std::size_t points,
                        const InputBytes& bytes) {
  double sum = 0;
  int known = 0;
  for (const Group& g : groups) {
    if (mode == ReadMode::kOnce) break;
    if (g.costUs == INT64_MAX) continue;
    sum += g.seconds;
    ++known;
  }
  const std::int64_t shared =
      bytes.size > 0 ? bytes.size / static_cast<std::int64_t>(std::max<std::size_t>(points, 1))
                     : kHeldBytes;
  std::int64_t batch =
      known > 0 ? static_cast<std::int64_t>(sum / known * BytesPerSecond(bytes)) : shared;
  batch = std::min(batch, kHeldBytes);
  if (bytes.size > 0) batch = std::min(batch, bytes.size);
  return mode == ReadMode::kSeeking ? std::min(batch, kReadWindowBytes) : batch;
}

PlanLimits LimitsFor(const StreamShape& stream, int cores, std::int64_t target,
                     std::int64_t resident) {
  const int w = PlannedSide(stream.width), h = PlannedSide(stream.height);
  const std::int64_t macroblocks = static_cast<std::int64_t>((w + 15) / 16) * ((h + 15) / 16);
  std::int64_t picture = stream.pictureBytes;
  // The level's DPB at this size and the one being decoded.
  int pictures = kOtherPictures + 1;
  switch (stream.codec) {
    case StreamShape::Codec::kH264:
      // Measured: 5 pictures at 1080p level 4.0 (four references, two held back), 5 to 6 at
      // 2160p level 5.1, where the level allows five.
      picture += macroblocks * kH264TableBytes;
      pictures = H264DpbFrames(stream.level, macroblocks) + 1;
      break;
    case StreamShape::Codec::kHevc:
      picture += macroblocks * kHevcTableBytes;
      pictures = HevcDpbFrames(stream.level, static_cast<std::int64_t>(w) * h) + 1;
      break;
    case StreamShape::Codec::kIntraOnly:
      pictures = 2;  // the one being decoded and the one before it
      break;
    case StreamShape::Codec::kOther:
      picture += macroblocks * kH264TableBytes;
      break;
  }
  const std::int64_t copies = (stream.converted ? 1 : 0) + (stream.turned ? 1 : 0);
  PlanLimits limits;
  limits.cores = cores;
  limits.sharedBytes =
      stream.writers * (copies * Yuv420Bytes(w, h) + kHandedFrames * stream.pictureBytes) +
      stream.indexEntries * kIndexEntryBytes;
  limits.memory = std::max<std::int64_t>(0, target - resident - limits.sharedBytes);
  limits.decoderBytes = pictures * picture + stream.batchBytes + kWorkerBytes;
  limits.batchBytes = stream.batchBytes;
  // Frame threads: a second decoder context and a picture more in flight on each side.
  limits.threadBytes = 2 * picture + kThreadContextBytes;
  return limits;
}

std::int64_t PlanPeak(const StreamShape& stream, std::int64_t room) {
  return std::min(
      std::clamp<std::int64_t>(kPeakPictures * stream.pictureBytes, kLeastPeak, kMostPeak), room);
}

int WritersFor(double stillsCost, double wall, std::size_t stills) {
  if (wall <= 0) return 1;  // the work is not known: one writer
  const double wanted = std::ceil(stillsCost / wall);
  return static_cast<int>(
      std::clamp<double>(wanted, 1, static_cast<double>(std::max<std::size_t>(stills, 1))));
}

bool WithinCeiling(const PlanLimits& limits, std::int64_t resident) {
  return resident + limits.sharedBytes + limits.decoderBytes <= kMemoryCeiling;
}

bool OneDecoderFits(const StreamShape& stream, std::int64_t resident) {
  StreamShape alone = stream;
  alone.batchBytes = 0;
  alone.writers = 1;
  return WithinCeiling(LimitsFor(alone, 1, 0, resident), resident);
}

std::int64_t MaxPixels(const StreamShape& stream, const PlanLimits& limits, std::size_t decoders,
                       std::int64_t resident) {
  const std::int64_t pixels =
      static_cast<std::int64_t>(std::max(stream.width, 1)) * std::max(stream.height, 1);
  const std::int64_t each =
      (kMemoryCeiling - resident) / static_cast<std::int64_t>(std::max<std::size_t>(decoders, 1));
  const std::int64_t perDecoder =
      limits.decoderBytes + limits.threadBytes +
      limits.sharedBytes / static_cast<std::int64_t>(std::max<std::size_t>(decoders, 1));
  // Costs grow with the picture's area: the share of the ceiling over the cost of this size.
  const double scale =
      static_cast<double>(each) / static_cast<double>(std::max<std::int64_t>(perDecoder, 1));
  const std::int64_t scratch = (std::max(stream.width, 1) + kScratchLineSlack) * kScratchRows;
  return std::max({pixels, scratch, static_cast<std::int64_t>(pixels * std::max(scale, 1.0))});
}

double Speedup(int threads) { return 1 / (kSerialShare + (1 - kSerialShare) / threads); }

std::int64_t GroupCost(double streamSeconds, double fps, std::int64_t pixels, int stills) {
  const double ns =
      (std::max(streamSeconds, 0.0) * fps * kDecodeNsPerPixel + stills * kStillNsPerPixel) *
      static_cast<double>(pixels);
  return static_cast<std::int64_t>(ns / 1000);
}

double Makespan(const std::vector<DecoderPlan>& plan) {
  double longest = 0;
  for (const DecoderPlan& d : plan) longest = std::max(longest, Wall(d, d.threads));
  return longest;
}

std::vector<DecoderPlan> PlanDecoders(const std::vector<std::int64_t>& costs,
                                      const PlanLimits& limits) {
  std::int64_t longestKnown = 0;
  for (std::int64_t c : costs)
    if (c != INT64_MAX) longestKnown = std::max(longestKnown, c);
  std::vector<double> load;
  for (std::int64_t c : costs)
    load.push_back(
        static_cast<double>(c == INT64_MAX ? std::max<std::int64_t>(longestKnown, 1) : c));
  std::vector<std::size_t> order(costs.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return load[a] > load[b]; });

  const std::int64_t byMemory = limits.decoderBytes > 0 ? limits.memory / limits.decoderBytes : 1;
  const std::size_t most = static_cast<std::size_t>(
      std::max<std::int64_t>(1, std::min({static_cast<std::int64_t>(costs.size()),
                                          static_cast<std::int64_t>(limits.cores), byMemory})));
  std::vector<DecoderPlan> best = Spread(load, order, 1, limits);
  double bestSpan = Makespan(best);
  for (std::size_t decoders = 2; decoders <= most; ++decoders) {
    std::vector<DecoderPlan> plan = Spread(load, order, decoders, limits);
    const double span = Makespan(plan);
    // As fast with more decoders: fewer frame threads, whose work costs CPU.
    if (span <= bestSpan) {
      best = std::move(plan);
      bestSpan = span;
    }
  }
  ShareFreedCores(load, limits, &best);
  return best;
}

StillsPlan PlanFor(const std::vector<Group>& groups, const PlanInput& input) {
  std::vector<std::int64_t> costs;
  double stillsCost = 0;
  bool endsInLast = false;
  for (const Group& g : groups) {
    endsInLast = endsInLast || g.targets.back().last;
    if (input.mode == ReadMode::kOnce) {
      costs.assign(g.targets.size(), INT64_MAX);
      break;
    }
    costs.push_back(g.costUs);
    stillsCost += static_cast<double>(
        GroupCost(0, input.cost.fps, input.cost.pixels, static_cast<int>(g.targets.size())));
  }
  const bool unknown =
      std::all_of(costs.begin(), costs.end(), [](std::int64_t c) { return c == INT64_MAX; });
  StillsPlan plan;
  StreamShape stream = input.stream;
  stream.batchBytes = plan.batchBytes = BatchBytes(groups, input.mode, input.points, input.bytes);
  const std::int64_t target = input.peakBytes > 0 ? input.peakBytes : PlanPeak(stream, input.room);
  // Each writer takes memory from the decoders: the plan and its wall time are those of the
  // writers it has.
  for (stream.writers = 1;;) {
    plan.limits = LimitsFor(stream, input.cores, target, input.resident);
    if (endsInLast && input.cores > 1)
      plan.limits.memory = std::max<std::int64_t>(0, plan.limits.memory - plan.limits.decoderBytes);
    plan.decoders = PlanDecoders(costs, plan.limits);
    const int wanted = WritersFor(stillsCost, unknown ? 0 : Makespan(plan.decoders), input.points);
    if (wanted <= stream.writers) break;
    stream.writers = wanted;
  }
  plan.writers = stream.writers;
  plan.withinCeiling = WithinCeiling(plan.limits, input.resident);
  plan.maxPixels = MaxPixels(stream, plan.limits, plan.decoders.size(), input.resident);
  std::size_t ranks = 0;
  for (const DecoderPlan& d : plan.decoders) ranks = std::max(ranks, d.groups.size());
  for (std::size_t rank = 0; input.mode == ReadMode::kSeeking && rank < ranks; ++rank)
    for (const DecoderPlan& d : plan.decoders)
      if (rank < d.groups.size()) plan.readOrder.push_back(static_cast<int>(d.groups[rank]));
  return plan;
}

std::int64_t ReadBudget(const StillsPlan& plan) {
  return static_cast<std::int64_t>(plan.decoders.size()) * plan.batchBytes;
}

}  // namespace snapshot
