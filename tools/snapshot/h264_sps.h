// The one figure of an H.264 sequence parameter set the memory plan needs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace snapshot {

// max_num_ref_frames of the first sequence parameter set in a stream's extradata (avcC, as MP4
// and Matroska carry it, or Annex B start codes, as MPEG-TS gives it); -1 if there is none or
// it cannot be read.
int H264ReferenceFrames(const std::uint8_t* extradata, std::size_t size);

}  // namespace snapshot
