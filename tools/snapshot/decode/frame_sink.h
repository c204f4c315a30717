// What the decode stage hands each whole frame at a point to: the stage after it (the writers)
// implements it, so that decoding knows nothing of what becomes of a frame. Thread safety: Take
// is called from every decoder's thread at once.
#pragma once

#include <cstddef>

extern "C" {
#include <libavutil/frame.h>
}

namespace snapshot {

class FrameSink {
 public:
  // Takes a reference to frame as the still of point, or gives the point its verdict.
  // REQUIRES: the point is reached (Verdicts::Reach).
  virtual void Take(const AVFrame* frame, std::size_t point) = 0;

 protected:
  ~FrameSink() = default;
};

}  // namespace snapshot
