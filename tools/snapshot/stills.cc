#include "stills.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include "decoder.h"
#include "exit_codes.h"
#include "ffmpeg_owners.h"
#include "input.h"
#include "keyframe_index.h"
#include "output_file.h"
#include "parameter_sets.h"
#include "plan.h"
#include "system_limits.h"

namespace snapshot {
namespace {

// The process stays under 300 MiB at its peak, with room to spare for what the estimate
// leaves out.
constexpr std::int64_t kPeakTarget = 288ll << 20;
// No single allocation of FFmpeg's may be larger.
constexpr std::size_t kLargestAllocation = static_cast<std::size_t>(kMemoryCeiling / 2);
// Frame threads may add this share of the work's CPU, or a quarter of a second where that is
// more: enough for two or three threads on every decoder where few GOPs hold all the points
// (threading costs at least 15 %), never the 50 % of threads on every core.
constexpr double kThreadCpuShare = 0.2;
constexpr std::int64_t kThreadCpuFloorUs = 250000;

// The video stream, or -1 if there is none whose picture size is known and within what the
// probe allows: a picture of unknown size cannot be planned for, a larger one not decoded.
int VideoStream(const AVFormatContext* input) {
  const int stream = av_find_best_stream(const_cast<AVFormatContext*>(input), AVMEDIA_TYPE_VIDEO,
                                         -1, -1, nullptr, 0);
  if (stream < 0) return -1;
  const AVCodecParameters* par = input->streams[stream]->codecpar;
  const bool sized = par->width > 0 && par->height > 0 &&
                     static_cast<std::int64_t>(par->width) * par->height <= kProbeMaxPixels;
  return sized ? stream : -1;
}

// One target per point that is a number, in the order given.
std::vector<Target> TargetsOf(const Request& request, const Timeline& timeline) {
  std::vector<Target> targets;
  for (std::size_t i = 0; i < request.timePoints.size(); ++i) {
    double seconds = request.timePoints[i];
    if (!std::isfinite(seconds)) continue;  // no moment: no still
    if (seconds < 0) seconds = 0;
    const bool huge = seconds > 1e9;
    const std::int64_t us = huge ? 0 : std::llround(seconds * 1e6);
    const std::int64_t ts = av_rescale_q(timeline.startUs + us, AV_TIME_BASE_Q, timeline.timeBase);
    const bool last = huge || ts > timeline.endTs;
    targets.push_back(Target{i, last ? INT64_MAX : ts, last, 0});
  }
  return targets;
}

std::vector<Target*> InTimeOrder(std::vector<Target>* targets) {
  std::vector<Target*> order;
  for (Target& t : *targets) order.push_back(&t);
  std::stable_sort(order.begin(), order.end(), [](const Target* a, const Target* b) {
    if (a->last != b->last) return b->last;
    return a->ts < b->ts;
  });
  return order;
}

// An input that cannot seek is read once: every target in one group, in time order.
std::vector<Group> OneGroup(std::vector<Target>* targets) {
  Group group;
  group.targets = InTimeOrder(targets);
  group.keepLast = true;
  return {group};
}

// Targets in ts order, grouped by the keyframe they are decoded from.
std::vector<Group> PlanGroups(AVStream* st, std::vector<Target>* targets) {
  const std::vector<Target*> order = InTimeOrder(targets);
  std::vector<Group> groups;
  for (Target* t : order) {
    const AVIndexEntry* entry = avformat_index_get_entry_from_timestamp(
        st, t->last ? INT64_MAX / 2 : t->ts, AVSEEK_FLAG_BACKWARD);
    t->key = entry ? entry->timestamp : INT64_MIN;
    if (groups.empty() || groups.back().targets.back()->key != t->key ||
        groups.back().targets.back()->last != t->last)
      groups.emplace_back();
    groups.back().targets.push_back(t);
  }
  const AVIndexEntry* lastKey =
      avformat_index_get_entry_from_timestamp(st, INT64_MAX / 2, AVSEEK_FLAG_BACKWARD);
  for (Group& g : groups) {
    const Target* first = g.targets.front();
    const Target* final = g.targets.back();
    g.keepLast =
        final->last || final->key == INT64_MIN || !lastKey || final->key >= lastKey->timestamp;
    g.cost = (final->last || first->key == INT64_MIN) ? INT64_MAX : final->ts - first->key;
  }
  // Longest first, so the long GOPs do not end up last on a busy worker.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.cost > b.cost; });
  return groups;
}

// What each group costs a decoder on one thread, in microseconds.
std::vector<std::int64_t> Costs(const std::vector<Group>& groups, const AVStream* st) {
  const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : AVRational{25, 1};
  const std::int64_t pixels = static_cast<std::int64_t>(std::max(st->codecpar->width, 16)) *
                              std::max(st->codecpar->height, 16);
  std::vector<std::int64_t> costs;
  for (const Group& g : groups)
    costs.push_back(g.cost == INT64_MAX
                        ? INT64_MAX
                        : GroupCost(std::max<std::int64_t>(g.cost, 0) * av_q2d(st->time_base),
                                    av_q2d(rate), pixels, static_cast<int>(g.targets.size())));
  return costs;
}

// The stream's shape for the memory plan: its pictures at their own size and format.
StreamShape ShapeOf(const AVFormatContext* input, const AVCodecParameters* par,
                    const Orientation& orientation) {
  StreamShape shape;
  for (unsigned i = 0; i < input->nb_streams; ++i)
    shape.indexEntries += avformat_index_get_entries_count(input->streams[i]);
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(par->codec_id);
  if (par->codec_id == AV_CODEC_ID_H264)
    shape.codec = StreamShape::Codec::kH264;
  else if (par->codec_id == AV_CODEC_ID_HEVC)
    shape.codec = StreamShape::Codec::kHevc;
  else if (descriptor && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY))
    shape.codec = StreamShape::Codec::kIntraOnly;
  shape.level = par->level;
  const std::size_t extradata = par->extradata_size > 0 ? par->extradata_size : 0;
  if (shape.codec == StreamShape::Codec::kH264) {
    const int references = H264ReferenceFrames(par->extradata, extradata);
    if (references >= 0) shape.dpbFrames = references + std::clamp(par->video_delay, 0, 16);
  } else if (shape.codec == StreamShape::Codec::kHevc) {
    shape.dpbFrames = HevcPictureBuffer(par->extradata, extradata);
  }
  shape.width = par->width;
  shape.height = par->height;
  const int w = std::max(par->width, 16), h = std::max(par->height, 16);
  const AVPixelFormat format =
      par->format >= 0 ? static_cast<AVPixelFormat>(par->format) : AV_PIX_FMT_YUV420P;
  // The decoder's buffers: rows aligned to 32 plus two.
  int pixels = av_image_get_buffer_size(format, (w + 31) / 32 * 32, (h + 31) / 32 * 32 + 2, 64);
  if (pixels <= 0) pixels = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, w, h + 2, 64);
  shape.pictureBytes = pixels > 0 ? pixels : static_cast<std::int64_t>(w) * h * 8;
  shape.converted = format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P;
  shape.turned = !orientation.upright();
  return shape;
}

// Decoders: as many as cores and memory allow, the groups spread over them longest first; one
// decoder for an input that cannot seek. The first takes over the probed input, the others
// open their own.
void RunDecoders(const Request& request, InputPtr probed, const Timeline& timeline,
                 const std::vector<Keyframe>& keyframes, const AVCodecParameters* par,
                 std::vector<Group>* groups, const std::vector<DecoderPlan>& plan,
                 std::int64_t maxPixels) {
  auto work = [&](const DecoderPlan& d, InputPtr input) {
    Decoder decoder(request, timeline, d.threads, maxPixels);
    if (!decoder.Open(std::move(input), par)) return;
    for (std::size_t g : d.groups) decoder.Run(&(*groups)[g]);
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < plan.size(); ++i)
    threads.emplace_back([&, i] {
      InputPtr own = OpenInput(request.url);
      if (own) AddKeyframes(keyframes, own.get(), timeline.stream);
      work(plan[i], std::move(own));
    });
  work(plan[0], std::move(probed));
  for (std::thread& t : threads) t.join();
}

// Every point answered: 0; none: the input's fault or the disk's; else some are missing.
int ExitCodeOf(const std::vector<Target>& targets, std::size_t points) {
  std::size_t written = 0, writeFailures = 0;
  for (const Target& t : targets) {
    written += t.done ? 1 : 0;
    writeFailures += t.writeFailed ? 1 : 0;
  }
  if (written == points) return kExitOk;
  if (written == 0 && !targets.empty()) return writeFailures > 0 ? kExitBadOutput : kExitBadInput;
  return kExitStillsMissing;
}

// Each point as the request gave it: no moment to take, or not (yet) decoded.
StillsOutcome OutcomeOf(const Request& request) {
  StillsOutcome outcome;
  for (double seconds : request.timePoints) {
    PointOutcome point;
    point.requested = seconds;
    point.status = std::isfinite(seconds) ? PointStatus::kNotDecoded : PointStatus::kNotANumber;
    outcome.points.push_back(point);
  }
  return outcome;
}

StillsOutcome Ended(StillsOutcome outcome, int exitCode) {
  outcome.exitCode = exitCode;
  return outcome;
}

void RecordTargets(const std::vector<Target>& targets, StillsOutcome* outcome) {
  for (const Target& t : targets) {
    PointOutcome& point = outcome->points[t.index];
    if (t.done) {
      point.status = PointStatus::kWritten;
      point.frameSeconds = t.frameSeconds;
    } else if (t.writeFailed) {
      point.status = PointStatus::kNotWritten;
    } else if (t.pastData) {
      point.status = PointStatus::kPastData;
    }
  }
}

}  // namespace

StillsOutcome TakeStills(const Request& request,
                         const std::function<void(std::int32_t)>& reportDuration) {
  StillsOutcome outcome = OutcomeOf(request);
  av_log_set_level(AV_LOG_QUIET);
  av_max_alloc(kLargestAllocation);
  if (!IsRemote(request.url) && !IsRegularFile(request.url)) return Ended(outcome, kExitBadInput);
  InputPtr input = OpenInput(request.url);
  if (!input || !Probe(input.get(), kProbeMaxPixels)) return Ended(outcome, kExitBadInput);
  const int stream = VideoStream(input.get());
  if (stream < 0) return Ended(outcome, kExitBadInput);
  AVStream* st = input->streams[stream];
  const std::int32_t durationMs = DurationMs(input.get(), st);
  if (durationMs >= 0) reportDuration(durationMs);
  outcome.durationMs = durationMs;

  if (request.timePoints.empty()) return Ended(outcome, kExitOk);
  if (request.path.empty() || !DirectoryWritable(request.path))
    return Ended(outcome, kExitBadOutput);
  Timeline timeline = TimelineOf(input.get(), stream, durationMs);
  std::vector<Target> targets = TargetsOf(request, timeline);
  if (targets.empty()) return Ended(outcome, kExitStillsMissing);

  // Even one decoder past the ceiling: refused before any decoding.
  const StreamShape shape = ShapeOf(input.get(), st->codecpar, timeline.orientation);
  outcome.width = timeline.orientation.transpose ? shape.height : shape.width;
  outcome.height = timeline.orientation.transpose ? shape.width : shape.height;
  const std::int64_t resident = ResidentBytes();
  PlanLimits limits = LimitsFor(shape, UsableCores(), PeakTarget(kPeakTarget), resident);
  if (!WithinCeiling(limits, resident)) return Ended(outcome, kExitBadInput);
  limits.threadCpuShare = kThreadCpuShare;
  limits.threadCpuFloor = kThreadCpuFloorUs;
  limits.threadStart = ThreadStartCost(static_cast<std::int64_t>(std::max(shape.width, 16)) *
                                       std::max(shape.height, 16));
  const std::vector<Keyframe> keyframes = CompleteKeyframeIndex(input.get(), stream, request.url);
  timeline.seekToKey = !keyframes.empty();
  std::vector<Group> groups = timeline.seekable ? PlanGroups(st, &targets) : OneGroup(&targets);
  const std::vector<DecoderPlan> plan = timeline.seekable
                                            ? PlanDecoders(Costs(groups, st), limits)
                                            : std::vector<DecoderPlan>{DecoderPlan{1, {0}, 0}};
  // The decoders read the parameters from a copy: the first takes the probed input away.
  ParametersPtr par(avcodec_parameters_alloc());
  if (!par || avcodec_parameters_copy(par.get(), st->codecpar) < 0)
    return Ended(outcome, kExitBadInput);
  RunDecoders(request, std::move(input), timeline, keyframes, par.get(), &groups, plan,
              MaxPixels(shape, limits, plan.size(), resident));
  RecordTargets(targets, &outcome);
  return Ended(outcome, ExitCodeOf(targets, request.timePoints.size()));
}

}  // namespace snapshot
