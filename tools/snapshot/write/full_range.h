// Studio-range 8-bit YUV to the full range a JPEG holds, value for value as swscale converts it
// (so the stills match the ffmpeg CLI's). Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace snapshot {

// Full-range value of each studio-range luma (Y) or chroma (Cb, Cr) value.
struct FullRangeTables {
  std::uint8_t luma[256];
  std::uint8_t chroma[256];
};

// Built once; safe to share between threads.
const FullRangeTables& FullRange();

// out[i] = table[in[i]] for n samples.
void MapSamples(const std::uint8_t* table, const std::uint8_t* in, std::uint8_t* out,
                std::size_t n);

}  // namespace snapshot
