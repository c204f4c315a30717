// Who may take which block: the claim protocol between the hosts that write the ring and the
// snapshot processes that take from it, as pure functions over the ring's 524,288 bytes. The
// callers hold the event around each call; nothing here waits, allocates or reads the clock.
//
// The read offset is only a hint for readers of the fixed layout: a reader of ours looks for
// its tagged block among the unread blocks and in every slot, so a block nobody will take (its
// host and process ended, or a writer that does not tag left it) never hides a later one, and a
// block the writer had to move the read offset past is still found until it is overwritten.
#pragma once

#include <cstdint>
#include <cstring>

#include "ipc/SnapShotParam.h"
#include "ipc/block_tag.h"
#include "ipc/ring.h"

namespace ipc {

// Room for CandidatePositions' answer.
constexpr int kMaxCandidates = 2 * kSlotCount;

inline bool Overlaps(std::int32_t a, std::int32_t b) {
  return (a > b ? a - b : b - a) < kBlockSize;
}

// The positions where a block of ours can be: the unread ones, oldest first (*unread of them),
// then every slot not among them. Gives their number.
inline int CandidatePositions(const std::uint8_t* ring, std::int32_t* out, int* unread) {
  RingHeader h;
  std::memcpy(&h, ring, sizeof h);
  int n = UnreadPositions(h.readOffset, h.writeOffset, out);
  *unread = n;
  for (int k = 0; k < kSlotCount; ++k) {
    const std::int32_t slot = kHeaderSize + k * kBlockSize;
    bool listed = false;
    for (int i = 0; i < *unread && !listed; ++i) listed = out[i] == slot;
    if (!listed) out[n++] = slot;
  }
  return n;
}

// The tag of an unread block at `at` into *tag; false for an untagged or done block.
inline bool UnreadTag(const std::uint8_t* ring, std::int32_t at, BlockTag* tag) {
  return ReadTag(ring + at, tag) && tag->state == BlockState::kUnread;
}

// A host's send: places the block at the write offset as the fixed layout's writer does (an
// offset of 0 or below taken as 12, the wrap rules of ring.h), with its tag at `place` (from
// TagPlace of the block; -1: untagged). The read offset never stays behind a block being
// overwritten, nor where the write offset will then stand while blocks remain unread: it moves
// past the oldest blocks, which the next sends overwrite anyway. A read offset that does not
// lead to the write offset is set to the new block. A tag of another block that
// the new one partly covers is cleared, so that no remains of it pass for a request. Gives the
// block's position.
inline std::int32_t PlaceBlock(std::uint8_t* ring, const SnapShotParam& block, std::int32_t place,
                               const BlockTag& tag) {
  RingHeader h;
  std::memcpy(&h, ring, sizeof h);
  if (h.writeOffset <= 0) h.writeOffset = kHeaderSize;
  if (h.readOffset <= 0) h.readOffset = kHeaderSize;
  const std::int32_t at = BlockPosition(h.writeOffset);
  const std::int32_t next = NextPosition(at);
  if (!Reaches(h.readOffset, h.writeOffset)) {
    // A header no writer of ours left: its read offset leads nowhere near the blocks.
    h.readOffset = at;
  } else {
    for (int n = 0; n < kSlotCount && !RingEmpty(h.readOffset, h.writeOffset); ++n) {
      const std::int32_t front = BlockPosition(h.readOffset);
      if (!Overlaps(front, at) && next != h.readOffset) break;
      h.readOffset = NextPosition(front);
    }
  }
  std::int32_t candidates[kMaxCandidates];
  int unread = 0;
  const int count = CandidatePositions(ring, candidates, &unread);
  for (int i = 0; i < count; ++i) {
    const std::int32_t p = candidates[i];
    const std::int32_t tagAt = TagPlace(ring + p);
    BlockTag old;
    if (p != at && Overlaps(p, at) && ReadTag(ring + p, &old))
      std::memset(ring + p + tagAt, 0, kTagBytes);
  }
  std::memcpy(ring + at, &block, kBlockSize);
  if (place >= 0) std::memcpy(ring + at + place, &tag, sizeof tag);
  h.writeOffset = next;
  std::memcpy(ring, &h, sizeof h);
  return at;
}

// The block for the process `self`, whose creator is `parent` (as the process sees it now),
// -1 when there is none: the unread block named for it (id and start time, whichever host
// wrote it, so that a process whose host has ended still takes its own), else its host's
// oldest unread block not yet named for any process and sent before it started (a process
// whose own block is gone never takes the one its host sent for a later process). Only when no
// unread block carries a tag, as from a writer that does not tag, the oldest unread block.
inline std::int32_t FindOwnBlock(const std::uint8_t* ring, const ProcessName& self,
                                 const ProcessName& parent) {
  std::int32_t candidates[kMaxCandidates];
  int unread = 0;
  const int count = CandidatePositions(ring, candidates, &unread);
  std::int32_t unnamed = -1;
  std::uint32_t unnamedSeq = 0;
  std::int32_t untagged = -1;
  bool anyTagged = false;
  for (int i = 0; i < count; ++i) {
    const std::int32_t at = candidates[i];
    BlockTag tag;
    if (!ReadTag(ring + at, &tag)) {
      if (i < unread && untagged < 0) untagged = at;
      continue;
    }
    if (tag.state != BlockState::kUnread) continue;
    if (i < unread) anyTagged = true;
    if (tag.process != 0) {
      if (SameProcess(self, tag.process, tag.processStart)) return at;
      continue;
    }
    // The oldest by the host's own count, which wraps.
    if (SameProcess(parent, tag.host, tag.hostStart) && self.start >= tag.processStart &&
        (unnamed < 0 || static_cast<std::int32_t>(tag.seq - unnamedSeq) < 0)) {
      unnamed = at;
      unnamedSeq = tag.seq;
    }
  }
  if (unnamed >= 0) return unnamed;
  return anyTagged ? -1 : untagged;
}

// The reader's take: copies its block (FindOwnBlock) into *out, empties it, marked taken by
// self, and moves the read offset past the leading done blocks. False when it has none.
inline bool TakeOwnBlock(std::uint8_t* ring, const ProcessName& self, const ProcessName& parent,
                         SnapShotParam* out) {
  const std::int32_t at = FindOwnBlock(ring, self, parent);
  if (at < 0) return false;
  std::memcpy(out, ring + at, kBlockSize);
  BlockTag tag;
  // An untagged block gets a tag of no host, so that the read offset can pass it.
  if (!ReadTag(ring + at, &tag)) tag = BlockTag{kTagMagic, 0, 0, 0, {}, 0, 0};
  MarkDone(ring + at, tag, BlockState::kTaken, self);
  PassDoneBlocks(ring);
  return true;
}

// Whether `sent` is still host's own unread block; its tag into *tag.
inline bool StillUnread(const std::uint8_t* ring, const ProcessName& host, const BlockRef& sent,
                        BlockTag* tag) {
  if (sent.seq == 0 || BlockPosition(sent.position) != sent.position) return false;
  return UnreadTag(ring, sent.position, tag) && SameProcess(host, tag->host, tag->hostStart) &&
         tag->seq == sent.seq;
}

// The host names the process started for its block `sent`, unless it was taken meanwhile.
inline void NameProcess(std::uint8_t* ring, const ProcessName& host, const BlockRef& sent,
                        const ProcessName& process) {
  BlockTag tag;
  if (!StillUnread(ring, host, sent, &tag) || tag.process != 0) return;
  tag.process = process.id;
  tag.processStart = process.start;
  WriteTag(ring + sent.position, tag);
}

// Marks withdrawn each of host's blocks in sent that no reader has taken, then moves the read
// offset past the leading done blocks. Gives how many it withdrew.
inline int WithdrawBlocks(std::uint8_t* ring, const ProcessName& host, const BlockRef* sent,
                          int count) {
  int withdrawn = 0;
  for (int i = 0; i < count; ++i) {
    BlockTag tag;
    if (!StillUnread(ring, host, sent[i], &tag)) continue;
    MarkDone(ring + sent[i].position, tag, BlockState::kWithdrawn,
             ProcessName{tag.process, tag.processStart});
    ++withdrawn;
  }
  if (withdrawn > 0) PassDoneBlocks(ring);
  return withdrawn;
}

// Marks withdrawn every unread tagged block that nobody can take any more: its named process
// has ended, or none is named and its host has ended. alive(ProcessName) tells whether that
// very process (id and start time) still runs. Gives how many it withdrew.
template <class Alive>
int WithdrawEnded(std::uint8_t* ring, const Alive& alive) {
  std::int32_t candidates[kMaxCandidates];
  int unread = 0;
  const int count = CandidatePositions(ring, candidates, &unread);
  int withdrawn = 0;
  for (int i = 0; i < count; ++i) {
    BlockTag tag;
    if (!UnreadTag(ring, candidates[i], &tag)) continue;
    const ProcessName owner = tag.process != 0 ? ProcessName{tag.process, tag.processStart}
                                               : ProcessName{tag.host, tag.hostStart};
    if (alive(owner)) continue;
    MarkDone(ring + candidates[i], tag, BlockState::kWithdrawn,
             ProcessName{tag.process, tag.processStart});
    ++withdrawn;
  }
  if (withdrawn > 0) PassDoneBlocks(ring);
  return withdrawn;
}

}  // namespace ipc
