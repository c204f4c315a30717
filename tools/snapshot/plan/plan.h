// How the groups of one request are spread over decoders, and what a decoder of the stream
// costs in memory: the plan's constants and its pure functions, all here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bounds.h"
#include "input/read_mode.h"
#include "plan/groups.h"

struct AVCodecParameters;

namespace snapshot {

// The video stream as the probe found it, and what the stages hold besides the decoders.
// REQUIRES: width x height at most kProbeMaxPixels.
struct StreamShape {
  enum class Codec { kH264, kHevc, kIntraOnly, kOther };
  Codec codec = Codec::kOther;
  int level = 0;   // as the container or probe gives it (H.264: 40 for 4.0; HEVC: 30 x level)
  int width = 0;   // at least kLeastPlannedSide
  int height = 0;  //
  std::int64_t pictureBytes = 0;  // one decoded picture in the decoder's own aligned buffers
  bool converted = false;         // stills need a 4:2:0 copy of each picture first
  bool turned = false;            // and a turned copy of that
  std::int64_t indexEntries = 0;  // of all the input's streams, in the reader's one demuxer
  // The packets of the batches the reader hands the decoders: a mean one for each decoder, the
  // reader's budget, which it waits for wherever it is in a batch.
  std::int64_t batchBytes = 0;
  int writers = 1;  // the write stage's writers
};

// The picture sides memory is planned for.
int PlannedSide(int side);

// The stream's shape as the probe found it, without the index (indexEntries 0): its codec,
// its pictures at the planned sides in the decoder's own buffers (rows aligned to 32 plus two,
// in its pixel format; 8-bit 4:2:0 where that is not known) and whether the stills need a 4:2:0
// copy of them. turned: the stills are turned.
StreamShape ShapeOf(const AVCodecParameters& par, bool turned);

// What is known of the input's bytes.
struct InputBytes {
  std::int64_t size = -1;        // the whole input's; -1 where not known
  std::int64_t bitRate = 0;      // the container's, in bits a second; 0 where not known
  std::int32_t durationMs = -1;  // -1 where not known
  std::size_t keyframes = 0;     // in the keyframe index
  double keyframesSeconds = 0;   // from the index's first keyframe to its last
};

// The input's bytes a second: its bit rate, else its size over its duration, else (a recording
// written to a pipe has neither) over the time its keyframes span and one mean GOP more (the
// last keyframe's, whose end is not known); 0 if none is known.
double BytesPerSecond(const InputBytes& bytes);

// The mean batch of packets one decoder is handed: a batch runs from its keyframe to the packet
// past its last point, so the input's bytes a second over the mean seconds of the groups whose
// length is known; where none is (an input read once), the input's size over the points, or
// kHeldBytes where the size is not known. At most kHeldBytes and the input's size; on an input
// read by seeking, at most kReadWindowBytes, the window a batch holds at a time.
std::int64_t BatchBytes(const std::vector<Group>& groups, ReadMode mode, std::size_t points,
                        const InputBytes& bytes);

struct PlanLimits {
  int cores = 1;                  // threads the process may keep busy
  std::int64_t memory = 0;        // bytes all decoders together may hold
  std::int64_t decoderBytes = 1;  // one single-threaded decoder with its batch
  std::int64_t batchBytes = 0;    // of that, its batch: the reader's, held to the end
  std::int64_t threadBytes = 1;   // what each further frame thread adds to a decoder
  std::int64_t sharedBytes = 0;   // held once, whatever the decoders: writers, index
};

struct DecoderPlan {
  int threads = 1;                  // for its first group
  std::vector<std::size_t> groups;  // indices into the costs, in the order to decode them
  std::vector<int> groupThreads;    // for each of its groups: later ones may have more
  double load = 0;                  // the costs of its groups together, on one thread
};

// Frame threads past a plan's first ones, in threads' memory: what the plan leaves unused, and
// what each decoder gives back once done with its groups (its codec; its batch is the reader's).
struct ThreadMemory {
  int spare = 0;
  int perDecoder = 0;
};
ThreadMemory ThreadMemoryOf(const std::vector<DecoderPlan>& plan, const PlanLimits& limits);
// Whether a decoder of plan opens its codec again on more threads for a later group.
bool Widens(const std::vector<DecoderPlan>& plan);

// The peak the process plans for on this stream, with what it holds already: 48 of its
// pictures (about what one decoder on every core of a large machine holds, as `ffmpeg`'s own
// frame threads do), at least 288 MiB, at most seven eighths of the ceiling (the rest is left for
// what the estimate does not see) and at most room, what the machine lets the process reach.
// The plan spends only what the groups and cores can use.
std::int64_t PlanPeak(const StreamShape& stream, std::int64_t room);

// Cores, the memory all decoders may hold (target less what the process holds already and what
// the other stages hold) and what a decoder of this stream costs: its pictures (the level's
// reference frames, the one being decoded and one held for the end, pixels and motion data), its
// batch of packets and the rest. The writers hold each a 4:2:0 copy where the stills need a
// conversion and another where they are turned, and the frames handed to them, two each.
PlanLimits LimitsFor(const StreamShape& stream, int cores, std::int64_t target,
                     std::int64_t resident);

// The writers beside the decoders: enough to write the stills (their costs of GroupCost) within
// wall, the decoders' expected wall time (Makespan), at least one, at most one a still; one where
// the wall time is unknown. A memory-bound plan runs longer than its cores' share of the work, so
// its writers are fewer than the stills' share of the cores, and leave it more memory.
int WritersFor(double stillsCost, double wall, std::size_t stills);

// Whether one decoder keeps the process within kMemoryCeiling.
bool WithinCeiling(const PlanLimits& limits, std::int64_t resident);

// Whether one decoder of the stream without its batch, beside one writer, keeps the process
// within kMemoryCeiling: a stream that does not is refused before anything is indexed or decoded.
bool OneDecoderFits(const StreamShape& stream, std::int64_t resident);

// The largest picture, in pixels, each decoder of plan may be given: a stream that grows past it
// could take the process over the ceiling. At least the stream's own size when WithinCeiling,
// and what FFmpeg's decoders check their scratch buffers of the stream's width against.
std::int64_t MaxPixels(const StreamShape& stream, const PlanLimits& limits, std::size_t decoders,
                       std::int64_t resident);

// Frame threads, measured with this decoder on 1080p H.264, non-reference frames before a
// point skipped: a third of the work does not spread over threads (2 threads 1.5x as fast,
// 8 threads 2.4 to 2.9x). FFmpeg allows 16.
constexpr double kSerialShare = 1.0 / 3;
constexpr int kMostThreads = 16;
double Speedup(int threads);

// What one group costs a decoder on one thread, in microseconds: decoding streamSeconds of
// frames (fps a second, of pixels each) and writing stills. Measured on one core at 1080p
// (H.264, non-reference frames before a point skipped): 2.2 ns per pixel of each frame of
// stream time, 4.8 ns per pixel of each still (conversion and JPEG).
std::int64_t GroupCost(double streamSeconds, double fps, std::int64_t pixels, int stills);

// REQUIRES: costs not empty, each >= 0; INT64_MAX means unknown (as long as the longest known).
// For each number of decoders that cores, groups and memory allow: the groups longest first,
// each to the decoder with the least load; then spare cores one by one as frame threads to the
// decoder that would finish last, while memory lasts; those that do not shorten the wall time
// are not started. The shortest wall time wins, with the fewest frame threads (the most
// decoders) among equals. Each decoder's later groups then take the cores and memory of the
// decoders done by then (groupThreads): the decoders with a group at a rank share the cores,
// the spare ones one by one to the one that would finish last.
std::vector<DecoderPlan> PlanDecoders(const std::vector<std::int64_t>& costs,
                                      const PlanLimits& limits);

// The expected wall time of a plan, in units of cost.
double Makespan(const std::vector<DecoderPlan>& plan);

// What the plan of one request is made from besides its groups.
struct PlanInput {
  StreamShape stream;  // ShapeOf's with its index; the plan sets its batch and writers
  ReadMode mode = ReadMode::kSeeking;
  std::size_t points = 0;  // the targets
  StreamCost cost;         // of the groups' stills
  InputBytes bytes;
  int cores = 1;
  std::int64_t peakBytes = 0;  // the peak given; 0: PlanPeak's
  std::int64_t room = 0;       // what the machine lets the process reach, for PlanPeak
  std::int64_t resident = 0;   // what the process holds already
};

// The decoders and writers the stages run.
struct StillsPlan {
  std::vector<DecoderPlan> decoders;  // each with its groups (an input that seeks)
  std::vector<int> readOrder;         // the groups in the order to read them; none: read once
  std::int64_t maxPixels = 0;         // the largest picture a decoder may decode
  int writers = 1;
  std::int64_t batchBytes = 0;  // one decoder's mean batch of packets
  PlanLimits limits;            // with the writers the plan has
  bool withinCeiling = true;    // false: refused, even one decoder would pass kMemoryCeiling
};

// The plan of a request: BatchBytes; the peak (the one given, else PlanPeak); PlanDecoders on the
// groups' costs (an input read once: one unknown cost a point, as any point may have a GOP of
// its own) within LimitsFor that peak, less one single-threaded decoder where a group ends in
// the last frame and there are cores for more than one (it runs beside the threaded one); with
// one writer, and again with WritersFor's where the stills' costs want more within the plan's
// wall time (unknown where no group's cost is known: one). The read order gives each decoder's
// first group, then each one's second, and so on, so that no decoder waits behind another's
// batches for its own.
StillsPlan PlanFor(const std::vector<Group>& groups, const PlanInput& input);

// The bytes of packets the reader may hold at once: a mean batch for each decoder of the plan.
std::int64_t ReadBudget(const StillsPlan& plan);

}  // namespace snapshot
