// What one decoder of a stream costs in memory, and how the groups of one request are spread
// over decoders: which decoder takes which groups, in which order, and on how many threads.
// Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace snapshot {

// The process never plans past this: an input whose single decoder would take it further is
// refused before decoding.
constexpr std::int64_t kMemoryCeiling = 1ll << 30;
// Pictures larger than this are refused while the input is probed (8 bytes a pixel at most:
// one picture of any common format fits the ceiling).
constexpr std::int64_t kProbeMaxPixels = kMemoryCeiling / 8;

// The video stream as the probe found it. REQUIRES: width x height at most kProbeMaxPixels.
struct StreamShape {
  enum class Codec { kH264, kHevc, kIntraOnly, kOther };
  Codec codec = Codec::kOther;
  int level = 0;  // as the container or probe gives it (H.264: 40 for 4.0; HEVC: 30 x level)
  int width = 0;
  int height = 0;
  std::int64_t pictureBytes = 0;  // one decoded picture in the decoder's own aligned buffers
  bool converted = false;         // stills need a 4:2:0 copy of each picture first
  bool turned = false;            // and a turned copy of that
};

struct PlanLimits {
  int cores = 1;                  // threads the process may keep busy
  std::int64_t memory = 0;        // bytes all decoders together may hold
  std::int64_t decoderBytes = 1;  // one single-threaded decoder with its demuxer and writer
  std::int64_t threadBytes = 1;   // what a second decoding thread adds to a decoder
};

struct DecoderPlan {
  int threads = 1;
  std::vector<std::size_t> groups;  // indices into the costs, in the order to decode them
  double load = 0;                  // the costs of its groups together
};

// Cores, the memory all decoders may hold (target less what the process holds already) and what
// a decoder of this stream costs: its pictures (the reference frames, the one being decoded and
// one held for the end, pixels and motion data), its copies for the stills, and the rest.
PlanLimits LimitsFor(const StreamShape& stream, int cores, std::int64_t target,
                     std::int64_t resident);

// Whether one decoder keeps the process within kMemoryCeiling.
bool WithinCeiling(const PlanLimits& limits, std::int64_t resident);

// The largest picture, in pixels, each decoder of plan may be given: a stream that grows past it
// could take the process over the ceiling. At least the stream's own size when WithinCeiling.
std::int64_t MaxPixels(const StreamShape& stream, const PlanLimits& limits, std::size_t decoders,
                       std::int64_t resident);

// A decoder on two frame threads does this much more per second (1080p H.264, measured).
constexpr double kTwoThreadSpeedup = 1.5;

// REQUIRES: costs not empty, each >= 0; INT64_MAX means unknown (as long as the longest known).
// Longest-processing-time-first over as many single-threaded decoders as cores and memory
// allow; where that leaves a decoder more than one group, and cores and memory are left over,
// it gets a second thread. Of the decoder counts, the one with the shortest expected wall time
// wins, then the one spending least on threads, then the one with fewer decoders.
std::vector<DecoderPlan> PlanDecoders(const std::vector<std::int64_t>& costs,
                                      const PlanLimits& limits);

// The expected wall time of a plan, in units of cost.
double Makespan(const std::vector<DecoderPlan>& plan);

}  // namespace snapshot
