#include "input/orientation.h"

#include <cmath>
#include <cstddef>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/frame.h>
}

namespace snapshot {

Orientation OrientationOf(const std::int32_t* m) {
  if (!m) return {};
  // The tool's angle: clockwise degrees, rounded, in [0, 360).
  double theta = -std::round(av_display_rotation_get(m));
  if (std::isnan(theta)) return {};
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  Orientation o;
  if (std::fabs(theta - 90) < 1.0) {
    // transpose=cclock_flip when the matrix also flips, else transpose=clock.
    o.transpose = true;
    o.reverseRows = !(m[3] > 0);
  } else if (std::fabs(theta - 180) < 1.0) {
    o.reverseColumns = m[0] < 0;  // hflip
    o.reverseRows = m[4] < 0;     // vflip
  } else if (std::fabs(theta - 270) < 1.0) {
    // transpose=clock_flip when the matrix also flips, else transpose=cclock.
    o.transpose = true;
    o.reverseRows = m[3] < 0;
    o.reverseColumns = true;
  } else if (std::fabs(theta) < 1.0) {
    o.reverseRows = m[4] < 0;  // vflip
  }
  return o;
}

void Turn(const AVFrame* in, const Orientation& o, AVFrame* out) {
  for (int plane = 0; plane < 3; ++plane) {
    const int shift = plane == 0 ? 0 : 1;
    const int inW = (in->width + shift) >> shift, inH = (in->height + shift) >> shift;
    const int outW = o.transpose ? inH : inW, outH = o.transpose ? inW : inH;
    const std::uint8_t* src = in->data[plane];
    const std::ptrdiff_t srcStride = in->linesize[plane];
    for (int y = 0; y < outH; ++y) {
      std::uint8_t* row = out->data[plane] + static_cast<std::ptrdiff_t>(y) * out->linesize[plane];
      for (int x = 0; x < outW; ++x) {
        int r = o.transpose ? x : y, c = o.transpose ? y : x;
        if (o.reverseRows) r = inH - 1 - r;
        if (o.reverseColumns) c = inW - 1 - c;
        row[x] = src[r * srcStride + c];
      }
    }
  }
}

}  // namespace snapshot
