#include "write/full_range.h"

#include <algorithm>

namespace snapshot {
namespace {

// swscale works on 15-bit samples (8-bit << 7), scales them to full range in fixed point and
// rounds back to 8 bits.
std::uint8_t Round15(int v) { return static_cast<std::uint8_t>(std::clamp((v + 64) >> 7, 0, 255)); }

FullRangeTables Build() {
  FullRangeTables t{};
  for (int v = 0; v < 256; ++v) {
    t.luma[v] = Round15((std::min(v << 7, 30189) * 19077 - 39057361) >> 14);
    t.chroma[v] = Round15((std::min(v << 7, 30775) * 4663 - 9289992) >> 12);
  }
  return t;
}

}  // namespace

const FullRangeTables& FullRange() {
  static const FullRangeTables tables = Build();
  return tables;
}

void MapSamples(const std::uint8_t* table, const std::uint8_t* in, std::uint8_t* out,
                std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = table[in[i]];
}

}  // namespace snapshot
