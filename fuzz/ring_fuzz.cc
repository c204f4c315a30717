// libFuzzer target: whatever the header holds, the writer (IPCParamWrite: SendParam,
// AssignParam, WithdrawParams) and the reader (the snapshot process's RingClient) only ever
// touch whole blocks inside bytes 12 to 518,771, and the header's offsets; no block is taken
// twice, and none after it was withdrawn; a send is refused only with an unread request in its way.
// Input: two 32-bit header values, then one byte per operation. After each operation the ring is
// compared with a shadow of what it held before: every byte that changed lies in the header or in
// the one block the operation may touch (a send also clears the tags of blocks its own partly
// covers). An input whose ninth byte is 0xFF instead drives the claim protocol's simulation
// (support/claims_sim.h) with the rest. Build and run: fuzz/run.sh [SECONDS]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "ipc/IPCParamWrite.h"
#include "ipc/block_tag.h"
#include "ipc/claims.h"
#include "ipc/ring.h"
#include "process/ring_client.h"
#include "support/claims_sim.h"
#include "support/fake_ring_env.h"

namespace {

constexpr std::int32_t kLastEnd = 518772;
constexpr std::uint32_t kHost = 4000;
constexpr std::uint32_t kOtherHost = 4100;
constexpr std::uint32_t kFirstChild = 5000;

// The ring in process memory (the tests' own, its event always free), with a shadow of what it
// held before the operation.
struct RingEnv : testing_support::FakeRingEnv {
  std::vector<std::uint8_t> shadow = std::vector<std::uint8_t>(ipc::kRingSize);
};

// Names the failed check's line, for the artifact's triage.
void Check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "ring_fuzz: check at line %d failed\n", line);
  std::abort();
}

// Every byte past the header that differs from the shadow lies inside the block at `at`,
// itself inside the slots; gives false when nothing past the header changed.
bool ChangedOnlyBlockAt(const RingEnv& env, std::int32_t at) {
  const auto mismatch = [&](std::int32_t from, std::int32_t to) {
    return std::memcmp(env.ring.data() + from, env.shadow.data() + from, to - from) != 0;
  };
  if (at < 0) {
    Check(!mismatch(ipc::kHeaderSize, ipc::kRingSize));
    return false;
  }
  Check(at >= ipc::kHeaderSize && at + ipc::kBlockSize <= kLastEnd);
  Check(!mismatch(ipc::kOffsetDuration, at));
  Check(!mismatch(at + ipc::kBlockSize, ipc::kRingSize));
  return mismatch(at, at + ipc::kBlockSize);
}

// A send's changes: its block, and past it only tags of blocks it partly covers, now zero.
void ChangedOnlySentBlockAt(const RingEnv& env, std::int32_t at) {
  Check(at >= ipc::kHeaderSize && at + ipc::kBlockSize <= kLastEnd);
  std::vector<std::pair<std::int32_t, std::int32_t>> tags;
  std::int32_t candidates[ipc::kMaxCandidates];
  int unread = 0;
  const int n = ipc::CandidatePositions(env.shadow.data(), candidates, &unread);
  for (int i = 0; i < n; ++i) {
    const std::int32_t p = candidates[i];
    ipc::BlockTag tag;
    if (p != at && ipc::Overlaps(p, at) && ipc::ReadTag(env.shadow.data() + p, &tag))
      tags.emplace_back(p + ipc::TagPlace(env.shadow.data() + p), ipc::kTagBytes);
  }
  for (std::int32_t i = ipc::kOffsetDuration; i < static_cast<std::int32_t>(ipc::kRingSize); ++i) {
    if (i == at) i += ipc::kBlockSize;
    if (i >= static_cast<std::int32_t>(ipc::kRingSize) || env.ring[i] == env.shadow[i]) continue;
    bool cleared = false;
    for (const auto& t : tags) cleared = cleared || (i >= t.first && i < t.first + t.second);
    Check(cleared && env.ring[i] == 0);
  }
}

// The offsets the operation may move: the write offset only for a send, the read offset only
// forward from where it was (or from 0 or below to 12 at a send).
void CheckHeader(const RingEnv& env, bool send) {
  std::int32_t before[2], after[2];
  std::memcpy(before, env.shadow.data(), sizeof before);
  std::memcpy(after, env.ring.data(), sizeof after);
  if (!send) Check(after[1] == before[1]);
  if (send) {
    // The block just sent is the newest unread one, whatever the read offset was.
    std::int32_t unread[ipc::kSlotCount];
    const int n = ipc::UnreadPositions(after[0], after[1], unread);
    Check(n > 0 && ipc::NextPosition(unread[n - 1]) == after[1]);
    return;
  }
  if (after[0] == before[0]) return;
  // Moved: past blocks that were there to pass.
  std::int32_t unread[ipc::kSlotCount];
  const int n = ipc::UnreadPositions(before[0], before[1], unread);
  bool reached = false;
  for (int i = 0; i < n && !reached; ++i) reached = ipc::NextPosition(unread[i]) == after[0];
  Check(reached);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  if (size > 8 && data[8] == 0xFF) {
    testing_support::ClaimsSimulation sim;
    testing_support::ByteSource source(data + 9, size - 9);
    const std::string failure = sim.Run(&source, 1 << 20);
    if (!failure.empty()) std::fprintf(stderr, "ring_fuzz: simulation: %s\n", failure.c_str());
    Check(failure.empty());
    return 0;
  }
  static RingEnv* env = new RingEnv;
  // A block with room for a tag, and one with none (as from a writer whose fields are full).
  static const auto tagged = [] {
    auto b = std::make_unique<ipc::SnapShotParam>();
    std::memset(b.get(), 0, sizeof *b);
    std::memcpy(b->url, u"file.mp4", sizeof u"file.mp4");
    b->gcid[0] = u'g';
    b->count = 1;
    return b;
  }();
  static const auto untagged = [] {
    auto b = std::make_unique<ipc::SnapShotParam>();
    std::memset(b.get(), 0xEE, sizeof *b);
    return b;
  }();
  static const auto taken = std::make_unique<ipc::SnapShotParam>();
  trace::EtwLogger logger(env);  // never enabled: logs nothing
  env->processId = kHost;
  ipc::IPCParamWrite channel(env, &logger);
  snapshot::RingClient reader(env);
  // A ring nobody holds comes zero-filled, as the system's does.
  std::fill(env->ring.begin(), env->ring.end(), 0);
  env->order.clear();
  Check(channel.Open() && reader.Open());
  std::memcpy(env->ring.data(), data, 8);  // read and write offsets as given
  env->shadow = env->ring;

  std::vector<ipc::BlockRef> sent;
  std::set<std::uint32_t> takenSeqs, withdrawnSeqs;
  for (std::size_t i = 8; i < size; ++i) {
    const std::uint8_t op = data[i];
    const std::uint32_t child = kFirstChild + (op >> 3) % 4;
    const ipc::BlockRef pick = sent.empty() ? ipc::BlockRef{} : sent[(op >> 3) % sent.size()];
    switch (op % 6) {
      case 0:    // a send
      case 1: {  // one with no room for a tag
        ipc::BlockRef ref;
        if (!channel.SendParam(op % 6 == 0 ? *tagged : *untagged, &ref)) {
          // Refused only with an unread request in the way, and then untouched.
          std::int32_t candidates[ipc::kMaxCandidates];
          int unread = 0;
          const int n = ipc::CandidatePositions(env->ring.data(), candidates, &unread);
          bool inTheWay = false;
          for (int k = 0; k < n; ++k) {
            ipc::BlockTag tag;
            inTheWay = inTheWay || ipc::UnreadTag(env->ring.data(), candidates[k], &tag);
          }
          Check(inTheWay && env->ring == env->shadow);
          break;
        }
        ChangedOnlySentBlockAt(*env, ref.position);
        Check((ref.seq != 0) == (op % 6 == 0));
        CheckHeader(*env, true);
        if (ref.seq != 0) sent.push_back(ref);
        break;
      }
      case 2: {  // a snapshot process of this host or another takes its block
        env->parentProcessId = (op & 8) ? kOtherHost : kHost;
        env->processId = child;
        const bool took = reader.Take(taken.get()) == snapshot::TakeResult::kTaken;
        env->processId = kHost;
        std::int32_t candidates[ipc::kMaxCandidates];
        int unread = 0;
        const int n = ipc::CandidatePositions(env->shadow.data(), candidates, &unread);
        std::int32_t at = -1;
        for (int k = 0; took && k < n && at < 0; ++k) {
          if (std::memcmp(taken.get(), env->shadow.data() + candidates[k], ipc::kBlockSize) == 0)
            at = candidates[k];
        }
        Check(took == (at >= 0));
        Check(ChangedOnlyBlockAt(*env, at) == took);
        CheckHeader(*env, false);
        ipc::BlockTag tag;
        if (took && ipc::ReadTag(reinterpret_cast<const std::uint8_t*>(taken.get()), &tag)) {
          Check(tag.state == ipc::BlockState::kUnread);
          Check(tag.host == env->parentProcessId || tag.process == child);
          if (tag.host == kHost) {
            Check(takenSeqs.insert(tag.seq).second);   // never taken twice
            Check(withdrawnSeqs.count(tag.seq) == 0);  // nor after its withdrawal
          }
        }
        break;
      }
      case 3:  // the host names the process started for a block
        channel.AssignParam(pick, child);
        if (pick.seq == 0) {
          ChangedOnlyBlockAt(*env, -1);
        } else if (ChangedOnlyBlockAt(*env, pick.position)) {
          // Only the tag's own bytes.
          const std::uint8_t* now = env->ring.data() + pick.position;
          const std::uint8_t* was = env->shadow.data() + pick.position;
          const std::int32_t place = ipc::TagPlace(was);
          const std::int32_t end = place + ipc::kTagBytes;
          Check(place >= 0 && std::memcmp(now, was, place) == 0 &&
                std::memcmp(now + end, was + end, ipc::kBlockSize - end) == 0);
        }
        CheckHeader(*env, false);
        break;
      case 4:  // the host ends a task: its block is withdrawn unless taken
        if (channel.WithdrawParams(&pick, 1) == 1) {
          Check(ChangedOnlyBlockAt(*env, pick.position));
          Check(takenSeqs.count(pick.seq) == 0);
          withdrawnSeqs.insert(pick.seq);
        } else {
          ChangedOnlyBlockAt(*env, -1);
        }
        CheckHeader(*env, false);
        break;
      default: {  // another party scribbles on the header
        const std::size_t field = (op >> 2) % 3;
        const std::int32_t value = static_cast<std::int32_t>(op) * 4099 - 300000;
        std::memcpy(env->ring.data() + 4 * field, &value, sizeof value);
        break;
      }
    }
    env->shadow = env->ring;
  }
  channel.Close();
  return 0;
}
