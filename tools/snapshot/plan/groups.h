// The request's points as targets in the stream's time, and the groups they are decoded in:
// one per keyframe the points decode from, or one for an input read once. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "input/input.h"
#include "input/keyframe_index.h"
#include "input/read_mode.h"
#include "process/request.h"

namespace snapshot {

// One point that is a number: where its still comes from.
struct Target {
  std::size_t point;  // position in the request, names the file
  std::int64_t ts;    // first frame with pts >= ts, in the stream's time base
  bool last;          // past the end: the last frame
};

// Targets decoded from one keyframe, in ascending ts.
struct Group {
  std::vector<Target> targets;
  bool hasKey = false;      // key holds the keyframe they are decoded from
  Keyframe key{0, 0};       //
  bool keepLast = false;    // may run into the end: keep the latest frame for what is left
  std::int64_t costUs = 0;  // one thread's decoding and writing; INT64_MAX if unknown
  double seconds = -1;      // the stream's time from key to the last target; -1 if unknown
};

// One target per point that is a number, in the order given.
std::vector<Target> TargetsOf(const Request& request, const Timeline& timeline);

// Whether the targets lie within a second of each other: one keyframe's worth of decoding.
bool OneMoment(const std::vector<Target>& targets, const Timeline& timeline);

// What decoding the group's stream time and writing its stills costs one thread (µs).
struct StreamCost {
  double fps = 25;
  std::int64_t pixels = 0;
};

// The targets grouped by the keyframe they decode from, longest first; one group in time
// order where the input is read once or no keyframe is known.
std::vector<Group> GroupsOf(const std::vector<Target>& targets, const KeyframeIndex& index,
                            const Timeline& timeline, ReadMode mode, const StreamCost& cost);

}  // namespace snapshot
