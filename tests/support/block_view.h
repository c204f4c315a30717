// A block in the ring as a reader of the fixed layout sees it: the tag's bytes, which lie past
// a string's NUL, are zero to it as to a writer that does not tag.
#pragma once

#include <cstdint>
#include <cstring>

#include "ipc/block_tag.h"

namespace testing_support {

inline ipc::SnapShotParam WithoutTag(const std::uint8_t* block) {
  ipc::SnapShotParam copy;
  std::memcpy(&copy, block, sizeof copy);
  auto* bytes = reinterpret_cast<std::uint8_t*>(&copy);
  const std::int32_t place = ipc::TagPlace(bytes);
  if (place >= 0) std::memset(bytes + place, 0, ipc::kTagBytes);
  return copy;
}

inline bool SameFixedLayout(const std::uint8_t* ringBlock, const ipc::SnapShotParam& sent) {
  const ipc::SnapShotParam seen = WithoutTag(ringBlock);
  return std::memcmp(&seen, &sent, sizeof seen) == 0;
}

}  // namespace testing_support
