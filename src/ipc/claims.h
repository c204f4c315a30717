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

// The protocol's rules, each of which can be left out one at a time by the simulation's own
// test (tests/ipc), which shows that leaving any out loses a request. Every caller of the
// component and the snapshot process keeps them all.
struct ClaimRules {
  bool keepLiveBlocks = true;   // a send never overwrites an unread block whose owner lives
  bool ownHostOnly = true;      // an unnamed block goes only to a process of the host that sent it
  bool nameByStart = true;      // a process is known by its id and start time, not its id alone
  bool withdrawEnded = true;    // blocks of ended owners are withdrawn
  bool passDoneBlocks = true;   // the read offset moves past taken and withdrawn blocks
  bool clearOnlyUnused = true;  // opening clears a ring only when no block in it is wanted
};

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

// What the system says of a process (id and start time): it runs, it has ended, or it cannot
// be asked (another pid namespace, an integrity level that refuses the question). Only an
// ended one gives up its blocks.
enum class Liveness { kAlive, kEnded, kUnknown };

// Who an unread block waits for: its named process, or while none is named its host, which
// is about to start one.
inline ProcessName OwnerOf(const BlockTag& tag) {
  return tag.process != 0 ? ProcessName{tag.process, tag.processStart}
                          : ProcessName{tag.host, tag.hostStart};
}

// A host's send: places the block at the write offset as the fixed layout's writer does (an
// offset of 0 or below taken as 12, the wrap rules of ring.h), with its tag at `place` (from
// TagPlace of the block; -1: untagged). It never overwrites nor passes an unread tagged block
// whose owner (OwnerOf) is not known to have ended: then it changes nothing and gives -1, and
// the send fails. Finding room elsewhere would break the fixed layout's readers, which take
// the blocks from the read offset to the write offset in order. An untagged block names
// nobody and goes as the fixed layout lets it. The read offset moves past the blocks being
// overwritten, and past the oldest one when the write offset would otherwise come to stand
// on it with blocks unread (so a full ring holds 30 unread blocks from 12, 29 from elsewhere:
// 30 would leave the write offset on the read offset), then past any done blocks
// behind them. A read offset that does not lead to the write offset is set to the new block.
// A tag of another block that the new one partly covers is cleared, so that no remains of it
// pass for a request. Gives the block's position.
template <class Alive>
std::int32_t PlaceBlock(std::uint8_t* ring, const SnapShotParam& block, std::int32_t place,
                        const BlockTag& tag, const Alive& alive,
                        const ClaimRules& rules = ClaimRules{}) {
  RingHeader h;
  std::memcpy(&h, ring, sizeof h);
  if (h.writeOffset <= 0) h.writeOffset = kHeaderSize;
  if (h.readOffset <= 0) h.readOffset = kHeaderSize;
  const std::int32_t at = BlockPosition(h.writeOffset);
  const std::int32_t next = NextPosition(at);
  const auto wanted = [&](std::int32_t p) {
    BlockTag old;
    return rules.keepLiveBlocks && UnreadTag(ring, p, &old) &&
           alive(OwnerOf(old)) != Liveness::kEnded;
  };
  std::int32_t candidates[kMaxCandidates];
  int unread = 0;
  const int count = CandidatePositions(ring, candidates, &unread);
  for (int i = 0; i < count; ++i)
    if (Overlaps(candidates[i], at) && wanted(candidates[i])) return -1;
  std::int32_t read = h.readOffset;
  if (!Reaches(h.readOffset, h.writeOffset)) {
    // A header no writer of ours left: its read offset leads nowhere near the blocks.
    read = at;
  } else {
    for (int n = 0; n < kSlotCount && !RingEmpty(read, h.writeOffset); ++n) {
      const std::int32_t front = BlockPosition(read);
      if (!Overlaps(front, at) && next != read) break;
      // Passed, so that the ring does not look empty: a wanted one stays in front instead.
      if (wanted(front)) return -1;
      read = NextPosition(front);
    }
  }
  h.readOffset = read;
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
  // Blocks taken out of order behind a passed one are passed too.
  if (rules.passDoneBlocks) PassDoneBlocks(ring);
  return at;
}

// The block for the process `self`, whose creator is `parent` (as the process sees it now),
// -1 when there is none: the unread block named for it (id and start time, whichever host
// wrote it, so that a process whose host has ended still takes its own), else its host's
// oldest unread block not yet named for any process (a host names each process right after
// starting it and sends its next block only then, so that block is this process's own; no
// clock is compared: a clock stepped back cannot hide it). Only when no unread block carries a
// tag, as from a writer that does not tag, the oldest unread block.
inline std::int32_t FindOwnBlock(const std::uint8_t* ring, const ProcessName& self,
                                 const ProcessName& parent,
                                 const ClaimRules& rules = ClaimRules{}) {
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
      if (rules.nameByStart ? SameProcess(self, tag.process, tag.processStart)
                            : self.id == tag.process)
        return at;
      continue;
    }
    // The oldest by the host's own count, which wraps.
    if ((!rules.ownHostOnly || SameProcess(parent, tag.host, tag.hostStart)) &&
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
                         SnapShotParam* out, const ClaimRules& rules = ClaimRules{}) {
  const std::int32_t at = FindOwnBlock(ring, self, parent, rules);
  if (at < 0) return false;
  std::memcpy(out, ring + at, kBlockSize);
  BlockTag tag;
  // An untagged block gets a tag of no host, so that the read offset can pass it.
  if (!ReadTag(ring + at, &tag)) tag = BlockTag{kTagMagic, 0, 0, 0, {}, 0, 0};
  MarkDone(ring + at, tag, BlockState::kTaken, self);
  if (rules.passDoneBlocks) PassDoneBlocks(ring);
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
                          int count, const ClaimRules& rules = ClaimRules{}) {
  int withdrawn = 0;
  for (int i = 0; i < count; ++i) {
    BlockTag tag;
    if (!StillUnread(ring, host, sent[i], &tag)) continue;
    MarkDone(ring + sent[i].position, tag, BlockState::kWithdrawn,
             ProcessName{tag.process, tag.processStart});
    ++withdrawn;
  }
  if (withdrawn > 0 && rules.passDoneBlocks) PassDoneBlocks(ring);
  return withdrawn;
}

// Marks withdrawn every unread tagged block that nobody can take any more: its owner (OwnerOf)
// is known to have ended. alive(ProcessName) tells what the system says of that very process
// (id and start time); one it cannot tell of keeps its blocks. Gives how many it withdrew.
template <class Alive>
int WithdrawEnded(std::uint8_t* ring, const Alive& alive, const ClaimRules& rules = ClaimRules{}) {
  if (!rules.withdrawEnded) return 0;
  std::int32_t candidates[kMaxCandidates];
  int unread = 0;
  const int count = CandidatePositions(ring, candidates, &unread);
  int withdrawn = 0;
  for (int i = 0; i < count; ++i) {
    BlockTag tag;
    if (!UnreadTag(ring, candidates[i], &tag)) continue;
    if (alive(OwnerOf(tag)) != Liveness::kEnded) continue;
    MarkDone(ring + candidates[i], tag, BlockState::kWithdrawn,
             ProcessName{tag.process, tag.processStart});
    ++withdrawn;
  }
  if (withdrawn > 0 && rules.passDoneBlocks) PassDoneBlocks(ring);
  return withdrawn;
}

// The first opener of a ring nobody else holds (a new one, or one whose users all ended or
// have not opened it yet): withdraws what no one can take any more (WithdrawEnded), then
// clears the whole ring, header included, unless an unread tagged block still waits for its
// owner; such a ring is kept as it is, for the processes of a host that was killed before
// they took their blocks. Untagged blocks name nobody (the fixed layout's own writers clear
// the ring at every open). Gives whether it cleared the ring.
template <class Alive>
bool ClearUnusedRing(std::uint8_t* ring, const Alive& alive,
                     const ClaimRules& rules = ClaimRules{}) {
  WithdrawEnded(ring, alive, rules);
  std::int32_t candidates[kMaxCandidates];
  int unread = 0;
  const int count = CandidatePositions(ring, candidates, &unread);
  for (int i = 0; rules.clearOnlyUnused && i < count; ++i) {
    BlockTag tag;
    if (UnreadTag(ring, candidates[i], &tag)) return false;
  }
  std::memset(ring, 0, kRingSize);
  return true;
}

}  // namespace ipc
