// Offset arithmetic of the ring, shared by the writer and the snapshot process. Pure
// functions of the header values; whatever another process stored there, the offsets they
// give always leave a whole block inside bytes 12 to 518,771.
#pragma once

#include <cstdint>

#include "ipc/SnapShotParam.h"

namespace ipc {

// Last byte a block may end on: thirty slots from 12.
constexpr std::int32_t kSlotCount = 30;
constexpr std::int32_t kDataEnd = kHeaderSize + kSlotCount * kBlockSize;  // 518,772

// Where a block goes given a position: a position inside the header goes to 12, and so does
// one whose block would reach the end of the region or pass the thirtieth slot.
inline std::int32_t BlockPosition(std::int32_t position) {
  if (position < kHeaderSize) return kHeaderSize;
  const std::uint32_t end =
      static_cast<std::uint32_t>(position) + static_cast<std::uint32_t>(kBlockSize);
  if (end >= kRingSize || end > static_cast<std::uint32_t>(kDataEnd)) return kHeaderSize;
  return position;
}

// The position after a block placed at blockPosition.
inline std::int32_t NextPosition(std::int32_t blockPosition) {
  const std::int32_t next = blockPosition + kBlockSize;
  return next > static_cast<std::int32_t>(kRingSize) ? kHeaderSize : next;
}

// True when a reader at readOffset has nothing left to take: it stands where the writer
// will write next, or nothing was written since the ring was zero-filled. Raw values are
// compared: a full ring (read 12, write 518,772) is not an empty one.
inline bool RingEmpty(std::int32_t readOffset, std::int32_t writeOffset) {
  return readOffset == writeOffset || writeOffset <= 0;
}

// True when the blocks from readOffset lead to writeOffset within the slots, as in every header
// a writer of ours leaves (once offsets of 0 or below are taken as 12).
inline bool Reaches(std::int32_t readOffset, std::int32_t writeOffset) {
  std::int32_t raw = readOffset;
  for (int n = 0; n < kSlotCount; ++n) {
    if (RingEmpty(raw, writeOffset)) return true;
    raw = NextPosition(BlockPosition(raw));
  }
  return RingEmpty(raw, writeOffset);
}

// The positions of the blocks a reader at readOffset has not passed, oldest first, into out
// (room for kSlotCount); gives their number. Whatever the header holds, at most kSlotCount.
inline int UnreadPositions(std::int32_t readOffset, std::int32_t writeOffset, std::int32_t* out) {
  int n = 0;
  for (std::int32_t raw = readOffset; n < kSlotCount && !RingEmpty(raw, writeOffset);) {
    out[n] = BlockPosition(raw);
    raw = NextPosition(out[n++]);
  }
  return n;
}

}  // namespace ipc
