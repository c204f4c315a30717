#include "input/read_mode.h"

#include "input/input.h"
#include "input/stream_end.h"

namespace snapshot {

ReadMode ReadModeOf(const AVFormatContext* input) {
  return Seekable(input) && !Untimed(input) ? ReadMode::kSeeking : ReadMode::kOnce;
}

}  // namespace snapshot
