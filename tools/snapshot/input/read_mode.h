// How the input is read, chosen once when it is opened and handed to every stage.
#pragma once

namespace snapshot {

enum class ReadMode {
  kSeeking,  // each group from its own keyframe
  kOnce,     // from the start, once: an input that cannot seek, or whose times a seek loses
};

}  // namespace snapshot
