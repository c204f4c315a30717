// Spreads the groups of one request over decoders: which decoder takes which groups, in which
// order, and on how many threads. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace snapshot {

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
