#include "stills.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include "causes.h"
#include "decoders.h"
#include "exit_codes.h"
#include "ffmpeg_log.h"
#include "ffmpeg_owners.h"
#include "groups.h"
#include "input.h"
#include "keyframe_index.h"
#include "output_file.h"
#include "plan.h"
#include "result_file.h"
#include "system_limits.h"

namespace snapshot {
namespace {

// No single allocation of FFmpeg's may be larger.
constexpr std::size_t kLargestAllocation = static_cast<std::size_t>(kMemoryCeiling / 2);

// The video stream, or -1 (with *reason) if there is none whose picture size is known and
// within what the probe allows and whose decoder is built in: a picture of unknown size cannot
// be planned for, a larger one not decoded.
int VideoStream(const AVFormatContext* input, std::string* reason) {
  const int stream = av_find_best_stream(const_cast<AVFormatContext*>(input), AVMEDIA_TYPE_VIDEO,
                                         -1, -1, nullptr, 0);
  if (stream < 0) {
    *reason = "the input has no video stream";
    return -1;
  }
  const AVCodecParameters* par = input->streams[stream]->codecpar;
  const AVCodecDescriptor* codec = avcodec_descriptor_get(par->codec_id);
  const std::string name = codec ? codec->name : "an unknown codec";
  if (!avcodec_find_decoder(par->codec_id)) {
    *reason = "no decoder for its video (" + name + ") is built in";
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
  if (!input->pb || (input->pb->seekable & AVIO_SEEKABLE_NORMAL)) return false;
  const std::int64_t read = avio_tell(input->pb);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVIndexEntry* first = avformat_index_get_entry(input->streams[i], 0);
    if (first && first->pos < read) return true;
  }
  return false;
}

// The stream's shape for the memory plan: its pictures at their own size and format, and the
// index every decoder's demuxer holds once open.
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

std::vector<std::int64_t> CostsOf(const std::vector<Group>& groups) {
  std::vector<std::int64_t> costs;
  for (const Group& g : groups) costs.push_back(g.costUs);
  return costs;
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

// The pipeline: open once, probe, index, targets, groups, plan, decode and write. Gives the
// exit code; where it fails, its cause goes into outcome's reason.
int Stills(const Request& request, const OutputFolder* folder,
           const std::function<void(std::int32_t)>& reportDuration, StillsOutcome* outcome) {
  std::string& reason = outcome->reason;
  Source source;
  if (!OpenSource(request.url, &source, &reason)) return kExitBadInput;
  InputPtr input = OpenDemuxer(source, &reason);
  if (!input) return kExitBadInput;
  if (IndexPastData(input.get())) {
    reason =
        "the input's index comes after its data (an MP4 whose moov is at its end) and the "
        "input cannot seek back to the data (a server without byte ranges)";
    return kExitBadInput;
  }
  if (!Probe(input.get(), kProbeMaxPixels, &reason)) return kExitBadInput;
  const int stream = VideoStream(input.get(), &reason);
  if (stream < 0) return kExitBadInput;
  const AVStream* st = input->streams[stream];
  const std::int32_t durationMs = DurationMs(input.get(), st);
  outcome->durationMs = durationMs;
  if (durationMs >= 0) reportDuration(durationMs);
  const Timeline timeline = TimelineOf(input.get(), stream, durationMs);
  const bool across = timeline.orientation.transpose;
  outcome->width = across ? st->codecpar->height : st->codecpar->width;
  outcome->height = across ? st->codecpar->width : st->codecpar->height;

  if (request.timePoints.empty()) return kExitOk;
  if (!folder || !folder->Writable(&reason)) return kExitBadOutput;
  const std::vector<Target> targets = TargetsOf(request, timeline);
  if (targets.empty()) return kExitStillsMissing;

  // Even one decoder past the ceiling (its demuxer's index alone, say): refused before the
  // index is copied or anything decoded.
  StreamShape shape = ShapeOf(input.get(), st->codecpar, timeline.orientation);
  const std::int64_t resident = ResidentBytes();
  if (!WithinCeiling(LimitsFor(shape, 1, 0, resident), resident)) {
    reason = OverCeiling();
    return kExitBadInput;
  }
  const KeyframeIndex index =
      IndexKeyframes(source, input.get(), stream, OneMoment(targets, timeline));
  // Keyframes a scan found go into every decoder's demuxer too.
  if (index.seek == KeyframeIndex::Seek::kToKeyTime)
    shape.indexEntries += static_cast<std::int64_t>(index.keyframes.size());
  const PlanLimits limits = LimitsFor(shape, UsableCores(), PeakTarget(PlanPeak(shape)), resident);
  if (!WithinCeiling(limits, resident)) {
    reason = OverCeiling();
    return kExitBadInput;
  }
  const std::int64_t pixels =
      static_cast<std::int64_t>(std::max(shape.width, 16)) * std::max(shape.height, 16);
  const std::vector<Group> groups =
      GroupsOf(targets, index, timeline, StreamCost{av_q2d(FrameRate(st)), pixels});
  const std::vector<DecoderPlan> plan = PlanDecoders(CostsOf(groups), limits);
  // The decoders read the parameters from a copy: the first takes the probed input away.
  ParametersPtr par(avcodec_parameters_alloc());
  if (!par || avcodec_parameters_copy(par.get(), st->codecpar) < 0) {
    reason = OverCeiling();
    return kExitBadInput;
  }
  const DecodeJob job{request,
                      *folder,
                      timeline,
                      index,
                      par.get(),
                      groups,
                      MaxPixels(shape, limits, plan.size(), resident)};
  const auto openOwn = [&source] { return OpenDemuxer(source); };
  RunDecoders(job, plan, std::move(input), openOwn, outcome);
  const int code = ExitCodeOf(outcome->points);
  if (code != kExitOk) reason = CauseOf(outcome->points);
  return code;
}

}  // namespace

StillsOutcome TakeStills(const Request& request, const OutputFolder* folder,
                         const std::function<void(std::int32_t)>& reportDuration) {
  LogWatch::Install();
  av_max_alloc(kLargestAllocation);
  StillsOutcome outcome;
  for (double seconds : request.timePoints) {
    PointOutcome point;
    point.requested = seconds;
    point.status = std::isfinite(seconds) ? PointStatus::kNotDecoded : PointStatus::kNotANumber;
    outcome.points.push_back(point);
  }
  outcome.exitCode = Stills(request, folder, reportDuration, &outcome);
  return outcome;
}

}  // namespace snapshot
