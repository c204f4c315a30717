// libFuzzer target: the H.264 and HEVC parameter-set readers. Whatever the bytes (a record as
// a container carries it, or Annex B), they read nothing outside them and give either -1 or a
// picture count a decoder could hold (at most 16).
// Build and run: fuzz/run.sh [SECONDS]
#include <cstdint>
#include <cstdlib>

#include "parameter_sets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int references = snapshot::H264ReferenceFrames(data, size);
  const int buffer = snapshot::HevcPictureBuffer(data, size);
  if (references < -1 || references > 16 || buffer < -1 || buffer > 16) std::abort();
  return 0;
}
