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
}

#include "bounds.h"
#include "exit_codes.h"
#include "ffmpeg_owners.h"
#include "formats.h"
#include "input/input.h"
#include "input/keyframe_index.h"
#include "input/picture.h"
#include "input/read_mode.h"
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

// Whether the demuxer read its index only after the data it points to, from an input read
// once, which cannot go back to that data (an MP4 whose moov comes last, from a server without
// byte ranges): nothing can be read, though the file is whole.
bool IndexPastData(const AVFormatContext* input, ReadMode mode) {
  if (mode == ReadMode::kSeeking) return false;
  const std::int64_t read = avio_tell(input->pb);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVIndexEntry* first = avformat_index_get_entry(input->streams[i], 0);
    if (first && first->pos < read) return true;
  }
  return false;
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
  const ReadMode mode = p.mode = ReadModeOf(input.get());
  if (IndexPastData(input.get(), mode)) {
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
  timeline.untimed = Untimed(input.get());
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
  StreamShape& shape = p.shape = ShapeOf(*st->codecpar, !timeline.orientation.upright());
  for (unsigned i = 0; i < input->nb_streams; ++i)
    shape.indexEntries += avformat_index_get_entries_count(input->streams[i]);
  const std::int64_t resident = p.resident = ResidentBytes();
  if (!OneDecoderFits(shape, resident)) {
    reason = OverCeiling();
    return kExitBadInput;
  }
  // An input read once is read from the start: no seek may move it.
  const KeyframeIndex& index = p.index =
      mode == ReadMode::kSeeking
          ? IndexKeyframes(source, input.get(), stream, OneMoment(targets, timeline))
          : KeyframeIndex{};
  // Keyframes a scan found go into the reader's demuxer too.
  if (index.strategy == KeyframeIndex::Strategy::kToKeyTime)
    shape.indexEntries += static_cast<std::int64_t>(index.keyframes.size());
  const StreamCost& cost =
      p.cost = {av_q2d(FrameRate(st)), static_cast<std::int64_t>(shape.width) * shape.height};
  p.groups = GroupsOf(targets, index, timeline, mode, cost);
  InputBytes& bytes = p.bytes;
  bytes.size = MediaBytes(input.get());
  bytes.bitRate = input->bit_rate;
  bytes.durationMs = durationMs;
  bytes.keyframes = index.keyframes.size();
  if (bytes.keyframes >= 2)
    bytes.keyframesSeconds =
        static_cast<double>(index.keyframes.back().ts - index.keyframes.front().ts) *
        av_q2d(timeline.timeBase);
  // The decoders read the parameters from a copy: the reader's demuxer may update its own.
  p.par.reset(avcodec_parameters_alloc());
  if (!p.par || avcodec_parameters_copy(p.par.get(), st->codecpar) < 0) {
    reason = OverCeiling();
    return kExitBadInput;
  }
  return kExitOk;
}

int PlanStills(const Prepared& p, std::int64_t peakBytes, StillsPlan* plan, std::string* reason) {
  PlanInput input;
  input.stream = p.shape;
  input.mode = p.mode;
  input.points = p.targets.size();
  input.cost = p.cost;
  input.bytes = p.bytes;
  input.cores = UsableCores();
  input.peakBytes = peakBytes;
  input.room = p.resident + AvailableBytes();
  input.resident = p.resident;
  *plan = PlanFor(p.groups, input);
  if (!plan->withinCeiling) {
    *reason = OverCeiling();
    return kExitBadInput;
  }
  return kExitOk;
}

int RunStills(const Request& request, const OutputFolder& folder, Prepared* prepared,
              const StillsPlan& plan, std::vector<PointOutcome>* points) {
  const Prepared& p = *prepared;
  const StagesJob job{request,  folder, p.timeline,  p.mode,  p.index,
                      p.groups, plan,   p.par.get(), p.source};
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
