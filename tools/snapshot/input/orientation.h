// How a still is turned to show the way the stream's display matrix says, as the ffmpeg tool
// turns it by default (transpose, hflip and vflip filters). Thread safety: pure functions.
#pragma once

#include <cstdint>

extern "C" {
struct AVFrame;
}

namespace snapshot {

// Output pixel (x, y) is the input's at row r and column c: transposed, r = x and c = y, else
// r = y and c = x, each counted from the far side where reversed.
struct Orientation {
  bool transpose = false;
  bool reverseRows = false;
  bool reverseColumns = false;
  bool upright() const { return !transpose && !reverseRows && !reverseColumns; }
};

// From a 3x3 display matrix (16.16 and 2.30 fixed point); nullptr: upright. Turns other than
// quarter turns are left upright.
Orientation OrientationOf(const std::int32_t* displayMatrix);

// in turned into out, both 8-bit YUV 4:2:0. REQUIRES: out has buffers of the turned size.
void Turn(const AVFrame* in, const Orientation& orientation, AVFrame* out);

}  // namespace snapshot
