// Writes a decoded frame as a baseline JPEG, full-range YUV 4:2:0 at its own size, 16 rows at a
// time: a writer holds a strip of the picture, not a copy of it, so every decoder can have one.
//
// Thread safety: one thread at a time uses a writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "ffmpeg_owners.h"
#include "input/orientation.h"

namespace snapshot {

class JpegWriter {
 public:
  // Every still turned as orientation says.
  explicit JpegWriter(Orientation orientation = {}) : orientation_(orientation) {}
  JpegWriter(const JpegWriter&) = delete;
  JpegWriter& operator=(const JpegWriter&) = delete;

  // Encodes the frame into file. False if it cannot be encoded or written.
  bool Write(const AVFrame* frame, std::FILE* file);

 private:
  // Frames other than 8-bit YUV 4:2:0 are converted whole first, as swscale does it.
  const AVFrame* AsYuv420(const AVFrame* frame);
  // The 4:2:0 frame turned upright.
  const AVFrame* Upright(const AVFrame* frame);

  const Orientation orientation_;
  std::vector<std::uint8_t> strip_;  // 16 luma rows, then 8 rows each of Cb and Cr
  ScalerPtr sws_;
  FramePtr converted_;
  FramePtr turned_;
};

}  // namespace snapshot
