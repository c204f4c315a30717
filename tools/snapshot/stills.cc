#include "stills.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/imgutils.h>
}

#include "bounds.h"
#include "exit_codes.h"
#include "ffmpeg_owners.h"
#include "formats.h"
#include "input/input.h"
#include "input/keyframe_index.h"
#include "input/picture.h"
#include "input/stream_end.h"
#include "outcome/causes.h"
#include "outcome/result_file.h"
#include "plan/groups.h"
#include "plan/plan.h"
#include "plan/system_limits.h"
#include "stages.h"
#include "write/output_file.h"

namespace snapshot {
namespace {

// The video stream, or -1 (with *reason) if there is none whose picture size is known and
// within what the probe allows and whose decoder is one the process decodes with (formats.txt):
// a picture of unknown size cannot be planned for, a larger one not decoded.
int VideoStream(const AVFormatContext* input, std::string* reason) {
  const int stream = av_find_best_stream(const_cast<AVFormatContext*>(input), AVMEDIA_TYPE_VIDEO,
                                         -1, -1, nullptr, 0);
  if (stream < 0) {
    *reason = "the input has no video stream";
    return -1;
  }
  const AVCodecParameters* par = input->streams[stream]->codecpar;
  const AVCodecDescriptor* codec = avcodec_descriptor_get(par->codec_id);
  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  if (!codec) {
    *reason = "its video is in a codec FFmpeg does not know";
  } else if (!decoder || av_match_list(decoder->name, kDecoders, ',') <= 0) {
    *reason = std::string("its video is ") + (codec->long_name ? codec->long_name : codec->name) +
              ", which this process does not decode";
  } else if (par->width <= 0 || par->height <= 0) {
    *reason =
        "the size of its video's pictures is not known: they are damaged, or past what "
        "the memory ceiling allows";
  } else if (static_cast<std::int64_t>(par->width) * par->height > kProbeMaxPixels) {
    *reason = "its pictures (" + std::to_string(par->width) + "x" + std::to_string(par->height) +
              ") are larger than the memory ceiling allows";
  } else {
    return stream;
  }
  return -1;
}

// Whether the demuxer read its index only after the data it points to, from an input that
// cannot seek back to that data (an MP4 whose moov comes last, from a server without byte
// ranges): nothing can be read, though the file is whole.
bool IndexPastData(const AVFormatContext* input) {
  if (Seekable(input)) return false;
  const std::int64_t read = avio_tell(input->pb);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVIndexEntry* first = avformat_index_get_entry(input->streams[i], 0);
    if (first && first->pos < read) return true;
  }
  return false;
}

// The stream's shape for the memory plan: its pictures at their own size and format, and the
// index the reader's demuxer holds once open.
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
  shape.width = PlannedSide(par->width);
  shape.height = PlannedSide(par->height);
  const int w = shape.width, h = shape.height;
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

// The input's bytes a second: its bit rate, else its size over its duration, else (a recording
// written to a pipe has neither) over the time its keyframes span and one GOP more, the last
// one's; 0 if none is known.
double BytesPerSecond(const AVFormatContext* input, std::int64_t streamBytes,
                      std::int32_t durationMs, const KeyframeIndex& index,
                      const Timeline& timeline) {
  if (input->bit_rate > 0) return input->bit_rate / 8.0;
  if (streamBytes <= 0) return 0;
  if (durationMs > 0) return streamBytes * 1000.0 / durationMs;
  if (index.keyframes.size() < 2) return 0;
  const std::size_t keys = index.keyframes.size();
  const double span = static_cast<double>(index.keyframes.back().ts - index.keyframes.front().ts) *
                      av_q2d(timeline.timeBase) * static_cast<double>(keys) /
                      static_cast<double>(keys - 1);
  return span > 0 ? streamBytes / span : 0;
}

// What the plan needs of the groups: their costs (an input read once: one unknown cost per
// point, as any point may have a GOP of its own), the stills' part of them, and the bytes of
// the mean batch of packets.
struct GroupFigures {
  std::vector<std::int64_t> costs;
  double stillsCost = 0;
  std::int64_t batchBytes = 0;
  bool endsInLast = false;  // a group ends in the last frame
};

GroupFigures FiguresOf(const std::vector<Group>& groups, std::size_t points,
                       const Timeline& timeline, const StreamCost& cost, double bytesPerSecond,
                       std::int64_t streamBytes) {
  GroupFigures f;
  double sum = 0;
  int known = 0;
  for (const Group& g : groups) {
    f.endsInLast = f.endsInLast || g.targets.back().last;
    if (!timeline.seekable) {
      f.costs.assign(g.targets.size(), INT64_MAX);
      break;
    }
    f.costs.push_back(g.costUs);
    const int stills = static_cast<int>(g.targets.size());
    const double still = static_cast<double>(GroupCost(0, cost.fps, cost.pixels, stills));
    f.stillsCost += still;
    if (g.costUs == INT64_MAX) continue;
    const double seconds =
        static_cast<double>(std::max<std::int64_t>(g.targets.back().ts - g.key.ts, 0)) *
        av_q2d(timeline.timeBase);
    sum += seconds;
    ++known;
  }
  // A batch runs from its keyframe to the packet past its last point. Where no group's length
  // is known (an input read once), the points share the stream.
  const auto bounded = [&](std::int64_t b) {
    b = std::min(b, kHeldBytes);
    return streamBytes > 0 ? std::min(b, streamBytes) : b;
  };
  const std::int64_t shared =
      streamBytes > 0 ? streamBytes / static_cast<std::int64_t>(std::max<std::size_t>(points, 1))
                      : kHeldBytes;
  f.batchBytes =
      bounded(known > 0 ? static_cast<std::int64_t>(sum / known * bytesPerSecond) : shared);
  return f;
}

// Every point answered: 0; none: the input's fault or the disk's; else some are missing.
int ExitCodeOf(const std::vector<PointOutcome>& points) {
  std::size_t written = 0, notWritten = 0, numbers = 0;
  for (const PointOutcome& p : points) {
    written += p.status == PointStatus::kWritten ? 1 : 0;
    notWritten += p.status == PointStatus::kNotWritten ? 1 : 0;
    numbers += p.status == PointStatus::kNotANumber ? 0 : 1;
  }
  if (written == points.size()) return kExitOk;
  if (written == 0 && numbers > 0) return notWritten > 0 ? kExitBadOutput : kExitBadInput;
  return kExitStillsMissing;
}

// What kept stills from being written: the points' reasons, the most common first.
std::string CauseOf(const std::vector<PointOutcome>& points) {
  std::vector<std::pair<std::string, int>> counts;
  for (const PointOutcome& p : points) {
    const std::string why = ReasonOf(p);
    if (why.empty() || p.status == PointStatus::kNotANumber) continue;
    auto it =
        std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == why; });
    if (it == counts.end()) {
      counts.emplace_back(why, 1);
    } else {
      ++it->second;
    }
  }
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (counts.empty()) return "a point is not a number";
  std::string cause = counts.front().first;
  for (std::size_t i = 1; i < counts.size(); ++i) cause += "; " + counts[i].first;
  return cause;
}

}  // namespace

int PrepareStills(const Request& request, const OutputFolder* folder,
                  const std::function<void(std::int32_t)>& reportDuration, Prepared* prepared,
                  StillsOutcome* outcome) {
  for (double seconds : request.timePoints) {
    PointOutcome point;
    point.requested = seconds;
    point.status = std::isfinite(seconds) ? PointStatus::kPending : PointStatus::kNotANumber;
    outcome->points.push_back(point);
  }
  Prepared& p = *prepared;
  std::string& reason = outcome->reason;
  Source& source = p.source;
  if (!OpenSource(request.url, &source, &reason)) return kExitBadInput;
  p.input = OpenDemuxer(source, &reason);
  InputPtr& input = p.input;
  if (!input) return kExitBadInput;
  if (IndexPastData(input.get())) {
    reason =
        "the input's index comes after its data (an MP4 whose moov is at its end) and the "
        "input cannot seek back to the data (a server without byte ranges)";
    return kExitBadInput;
  }
  // A playlist may open without an entry it names: then that entry is the cause.
  const auto refused = [&] {
    const std::string entry = RefusedEntry(input.get());
    if (!entry.empty()) reason = entry;
    return kExitBadInput;
  };
  if (!Probe(input.get(), kProbeMaxPixels, &reason)) return refused();
  const int stream = VideoStream(input.get(), &reason);
  if (stream < 0) return refused();
  const AVStream* st = input->streams[stream];
  // A duration the container only guesses is read off the packets of a local file; one read
  // is no claim, and none is better than a guess.
  const bool guessed = DurationGuessed(input.get(), st);
  const std::int32_t durationMs = !guessed      ? DurationMs(input.get(), st)
                                  : source.file ? ReadDurationMs(source, input.get(), stream)
                                                : -1;
  outcome->durationMs = durationMs;
  if (durationMs >= 0) reportDuration(durationMs);
  Timeline& timeline = p.timeline = TimelineOf(input.get(), stream, durationMs);
  if (guessed) timeline.claimedEndTs = INT64_MAX;
  if (Untimed(input.get())) {
    timeline.untimed = true;
    timeline.seekable = false;
  }
  if (IsPicture(input->iformat)) {
    outcome->frames = 1;
    timeline.orientation = PictureOrientation(input->iformat->name, SourceBytes(source));
  }
  const bool across = timeline.orientation.transpose;
  outcome->width = across ? st->codecpar->height : st->codecpar->width;
  outcome->height = across ? st->codecpar->width : st->codecpar->height;
  // The pixel aspect as the ffmpeg tool takes it: the container's, else the codec's.
  AVRational sar = av_guess_sample_aspect_ratio(input.get(), input->streams[stream], nullptr);
  if (sar.num > 0 && sar.den > 0 && av_reduce(&sar.num, &sar.den, sar.num, sar.den, 65535)) {
    outcome->aspectNum = across ? sar.den : sar.num;
    outcome->aspectDen = across ? sar.num : sar.den;
  }

  if (request.timePoints.empty()) return kExitOk;
  if (!folder || !folder->Writable(&reason)) return kExitBadOutput;
  const std::vector<Target>& targets = p.targets = TargetsOf(request, timeline);
  if (targets.empty()) return kExitStillsMissing;

  // Even one decoder past the ceiling: refused before the index is copied or anything decoded.
  StreamShape& shape = p.shape = ShapeOf(input.get(), st->codecpar, timeline.orientation);
  const std::int64_t resident = p.resident = ResidentBytes();
  if (!WithinCeiling(LimitsFor(shape, 1, 0, resident), resident)) {
    reason = OverCeiling();
    return kExitBadInput;
  }
  // An input that cannot seek is read once from the start: no seek may move it.
  const KeyframeIndex& index = p.index =
      timeline.seekable ? IndexKeyframes(source, input.get(), stream, OneMoment(targets, timeline))
                        : KeyframeIndex{};
  // Keyframes a scan found go into the reader's demuxer too.
  if (index.strategy == KeyframeIndex::Strategy::kToKeyTime)
    shape.indexEntries += static_cast<std::int64_t>(index.keyframes.size());
  const StreamCost& cost =
      p.cost = {av_q2d(FrameRate(st)), static_cast<std::int64_t>(shape.width) * shape.height};
  p.groups = GroupsOf(targets, index, timeline, cost);
  const std::int64_t streamBytes = p.streamBytes = input->pb ? avio_size(input->pb) : -1;
  p.bytesPerSecond = BytesPerSecond(input.get(), streamBytes, durationMs, index, timeline);
  // The decoders read the parameters from a copy: the reader's demuxer may update its own.
  p.par.reset(avcodec_parameters_alloc());
  if (!p.par || avcodec_parameters_copy(p.par.get(), st->codecpar) < 0) {
    reason = OverCeiling();
    return kExitBadInput;
  }
  return kExitOk;
}

int PlanStills(const Prepared& p, std::int64_t peakBytes, StillsPlan* stillsPlan,
               std::string* reason) {
  const Timeline& timeline = p.timeline;
  const std::vector<Target>& targets = p.targets;
  const std::int64_t resident = p.resident;
  StreamShape shape = p.shape;
  const GroupFigures figures =
      FiguresOf(p.groups, targets.size(), timeline, p.cost, p.bytesPerSecond, p.streamBytes);
  const int cores = UsableCores();
  // An input that seeks holds a window of each batch at a time.
  shape.batchBytes =
      timeline.seekable ? std::min(figures.batchBytes, kReadWindowBytes) : figures.batchBytes;
  const std::int64_t target =
      peakBytes > 0 ? peakBytes : PlanPeak(shape, resident + AvailableBytes());
  // The plan with one writer, and again with more where its wall time wants them (each takes
  // memory from the decoders, so the plan and its wall time are those of the writers it has).
  PlanLimits limits;
  std::vector<DecoderPlan>& plan = stillsPlan->decoders;
  for (shape.writers = 1;;) {
    limits = LimitsFor(shape, cores, target, resident);
    // A batch that ends in the last frame runs on a codec of one thread beside the threaded one.
    if (figures.endsInLast && cores > 1)
      limits.memory = std::max<std::int64_t>(0, limits.memory - limits.decoderBytes);
    plan = PlanDecoders(figures.costs, limits);
    // Where no group's cost is known, the plan's wall time is no measure of the stills' share.
    const bool unknown = std::all_of(figures.costs.begin(), figures.costs.end(),
                                     [](std::int64_t c) { return c == INT64_MAX; });
    const int wanted = WritersFor(figures.stillsCost, unknown ? 0 : Makespan(plan), targets.size());
    if (wanted <= shape.writers) break;
    shape.writers = wanted;
  }
  if (!WithinCeiling(limits, resident)) {
    *reason = OverCeiling();
    return kExitBadInput;
  }

  // The groups in the order the decoders want them: each one's first, then each one's second,
  // and so on, so that no decoder waits behind another's batches for its own.
  // (An input read once has no groups to order: its plan is one cost a point.)
  std::vector<int>& readOrder = stillsPlan->readOrder;
  std::size_t ranks = 0;
  for (const DecoderPlan& d : plan) ranks = std::max(ranks, d.groups.size());
  for (std::size_t rank = 0; timeline.seekable && rank < ranks; ++rank)
    for (const DecoderPlan& d : plan)
      if (rank < d.groups.size()) readOrder.push_back(static_cast<int>(d.groups[rank]));
  stillsPlan->maxPixels = MaxPixels(shape, limits, plan.size(), resident);
  stillsPlan->writers = shape.writers;
  stillsPlan->batchBytes = shape.batchBytes;
  return kExitOk;
}

int RunStills(const Request& request, const OutputFolder& folder, Prepared* prepared,
              const StillsPlan& plan, std::vector<PointOutcome>* points) {
  const Prepared& p = *prepared;
  const StagesJob job{request,        folder,        p.timeline,      p.index,
                      p.groups,       plan.decoders, plan.readOrder,  p.par.get(),
                      plan.maxPixels, plan.writers,  plan.batchBytes, p.source};
  RunStages(job, prepared->input.get(), points);
  return ExitCodeOf(*points);
}

StillsOutcome TakeStills(const Request& request, const OutputFolder* folder, std::int64_t peakBytes,
                         const std::function<void(std::int32_t)>& reportDuration) {
  StillsOutcome outcome;
  Prepared prepared;
  StillsPlan plan;
  outcome.exitCode = PrepareStills(request, folder, reportDuration, &prepared, &outcome);
  // A request without points asks for the duration alone.
  if (outcome.exitCode == kExitOk && !request.timePoints.empty()) {
    outcome.exitCode = PlanStills(prepared, peakBytes, &plan, &outcome.reason);
    if (outcome.exitCode == kExitOk)
      outcome.exitCode = RunStills(request, *folder, &prepared, plan, &outcome.points);
  }
  // What no stage gave a verdict was not decoded.
  for (PointOutcome& p : outcome.points)
    if (p.status == PointStatus::kPending) p.status = PointStatus::kNotDecoded;
  // The cause of missing stills is theirs, once every point has its verdict.
  if (outcome.exitCode == kExitStillsMissing ||
      (outcome.reason.empty() && outcome.exitCode != kExitOk))
    outcome.reason = CauseOf(outcome.points);
  return outcome;
}

}  // namespace snapshot
