// The mark a block carries of the host that wrote it and of what became of it, in bytes the
// fixed layout leaves zero: the last 36 bytes of the first string field whose NUL leaves room
// for them (URL, then path, then gcid). A reader of the fixed layout stops at each string's
// NUL and never sees it; a block of a writer that does not mark has zeros there.
//
// A block no longer wanted (taken out of order, or withdrawn with its task) is emptied: all
// zero but its tag, at the end of the URL field. A reader of the fixed layout that reaches one
// finds an empty URL, not a request to carry out a second time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ipc/SnapShotParam.h"
#include "ipc/ring.h"

namespace ipc {

// "QVT2": a tag that names processes by id and start time.
constexpr std::uint32_t kTagMagic = 0x32545651;

enum class BlockState : std::uint32_t { kUnread = 1, kTaken = 2, kWithdrawn = 3 };

// A process as the system knows it: its id, which the system hands out again once the process
// has ended, and the time it started (os::Env::ProcessStartTime), which no later holder of the
// id shares. A start of 0 names no process.
struct ProcessName {
  std::uint32_t id = 0;
  std::uint64_t start = 0;
};

inline bool SameProcess(const ProcessName& a, std::uint32_t id, std::uint64_t start) {
  return a.start != 0 && a.id == id && a.start == start;
}

// Packed to 4 so that the 32-bit module and the 64-bit snapshot process lay it out alike.
#pragma pack(push, 4)
struct BlockTag {
  std::uint32_t magic;
  std::uint32_t host;     // the writing host's process id (0: a reader marked an untagged block)
  std::uint32_t seq;      // that host's count of blocks sent, from 1
  std::uint32_t process;  // unread: the process started for it, 0 until known; else its taker
  BlockState state;
  std::uint64_t hostStart;     // the host's start time
  std::uint64_t processStart;  // with process, its start time; 0 while none is named
};
#pragma pack(pop)
constexpr std::int32_t kTagBytes = 36;
static_assert(sizeof(BlockTag) == kTagBytes, "tag size");

// One block a host sent: where it went and its sequence number (0: sent without a tag).
struct BlockRef {
  std::int32_t position = -1;
  std::uint32_t seq = 0;
};

// Where an emptied block keeps its tag.
constexpr std::int32_t kEmptiedTagPlace = static_cast<std::int32_t>(kUrlUnits * 2) - kTagBytes;

// The index of the first NUL unit among the first `units` of a UTF-16 field, or `units`.
// Searched byte-wise with memchr (fast on long strings without one), then checked as a unit.
inline std::size_t FirstNul(const std::uint8_t* field, std::size_t units) {
  const std::size_t bytes = 2 * units;
  for (std::size_t at = 0; at < bytes;) {
    const void* zero = std::memchr(field + at, 0, bytes - at);
    if (!zero) break;
    const std::size_t z = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - field);
    const std::size_t unit = z / 2;
    if (field[2 * unit] == 0 && field[2 * unit + 1] == 0) return unit;
    at = 2 * unit + 2;
  }
  return units;
}

// The tag's place in a block: the end of the first string field whose NUL comes before it;
// -1 when every field is too full.
inline std::int32_t TagPlace(const std::uint8_t* block) {
  struct Field {
    std::size_t offset, units;
  };
  static constexpr Field kFields[] = {{offsetof(SnapShotParam, url), kUrlUnits},
                                      {offsetof(SnapShotParam, path), kPathUnits},
                                      {offsetof(SnapShotParam, gcid), kGcidUnits}};
  constexpr std::size_t kTagUnits = kTagBytes / 2;
  for (const Field& f : kFields) {
    if (FirstNul(block + f.offset, f.units - kTagUnits) < f.units - kTagUnits)
      return static_cast<std::int32_t>(f.offset + 2 * (f.units - kTagUnits));
  }
  return -1;
}

// Whether strings of these lengths (in units, no NUL inside) leave a field room for a tag.
inline bool HasTagRoom(std::size_t urlUnits, std::size_t pathUnits, std::size_t gcidUnits) {
  constexpr std::size_t kTagUnits = kTagBytes / 2;
  return urlUnits + kTagUnits < kUrlUnits || pathUnits + kTagUnits < kPathUnits ||
         gcidUnits + kTagUnits < kGcidUnits;
}

// The block's tag into *tag; false when it carries none.
inline bool ReadTag(const std::uint8_t* block, BlockTag* tag) {
  const std::int32_t place = TagPlace(block);
  if (place < 0) return false;
  std::memcpy(tag, block + place, sizeof *tag);
  return tag->magic == kTagMagic;
}

inline void WriteTag(std::uint8_t* block, const BlockTag& tag) {
  const std::int32_t place = TagPlace(block);
  if (place >= 0) std::memcpy(block + place, &tag, sizeof tag);
}

// Empties the block and leaves its tag with the new state and process.
inline void MarkDone(std::uint8_t* block, BlockTag tag, BlockState state,
                     const ProcessName& process) {
  tag.state = state;
  tag.process = process.id;
  tag.processStart = process.start;
  std::memset(block, 0, kBlockSize);
  std::memcpy(block + kEmptiedTagPlace, &tag, sizeof tag);
}

// Moves the ring's read offset past every leading block that is taken or withdrawn, so that a
// reader of the fixed layout finds a wanted block there unless one was taken out of order
// behind it (then an emptied block, which it cannot mistake for a request). REQUIRES: the
// event held.
inline void PassDoneBlocks(std::uint8_t* ring) {
  RingHeader h;
  std::memcpy(&h, ring, sizeof h);
  std::int32_t raw = h.readOffset;
  for (int n = 0; n < kSlotCount && !RingEmpty(raw, h.writeOffset); ++n) {
    const std::int32_t at = BlockPosition(raw);
    BlockTag tag;
    if (!ReadTag(ring + at, &tag) || tag.state == BlockState::kUnread) break;
    raw = NextPosition(at);
  }
  if (raw != h.readOffset) std::memcpy(ring + kOffsetReadOffset, &raw, sizeof raw);
}

}  // namespace ipc
