// What a stream's own parameter sets say of the pictures its decoder holds, for the memory plan.
// Each reads the first sequence parameter set of the extradata, in the container's record (avcC,
// hvcC: MP4, Matroska) or between Annex B start codes (MPEG-TS); -1 if there is none or it
// cannot be read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace snapshot {

// H.264: max_num_ref_frames.
int H264ReferenceFrames(const std::uint8_t* extradata, std::size_t size);

// HEVC: the decoded picture buffer of the highest sub-layer (sps_max_dec_pic_buffering).
int HevcPictureBuffer(const std::uint8_t* extradata, std::size_t size);

}  // namespace snapshot
