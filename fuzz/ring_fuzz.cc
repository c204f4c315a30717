// libFuzzer target: whatever the header holds, the writer (IPCParamWrite::SendParam,
// WithdrawParam) and the reader (the snapshot process's RingClient) only ever touch whole blocks
// inside bytes 12 to 518,771. Input: two 32-bit header values, then one byte per operation.
// Each operation is checked on the window it can touch (the block and 64 bytes either side,
// and the header) against a shadow of the ring, so an input costs a few block copies and one
// clearing of the ring.
// Build and run: fuzz/run.sh [SECONDS]
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ipc/IPCParamWrite.h"
#include "ipc/ring.h"
#include "ring_client.h"
#include "support/fake_ring_env.h"

namespace {

constexpr std::int32_t kGuard = 64;
constexpr std::int32_t kLastEnd = 518772;

// The ring in process memory (the tests' own, its event always free), with a shadow of what it
// should hold.
struct RingEnv : testing_support::FakeRingEnv {
  std::vector<std::uint8_t> shadow = std::vector<std::uint8_t>(ipc::kRingSize);
};

void Check(bool ok) {
  if (!ok) std::abort();
}

// The block at `at` and its guard bytes, and the header, are as the shadow says.
void CheckWindow(const RingEnv& env, std::int32_t at) {
  Check(std::memcmp(env.ring.data(), env.shadow.data(), ipc::kHeaderSize) == 0);
  const std::int32_t from = std::max(at - kGuard, 0);
  const std::int32_t to = std::min<std::int32_t>(at + ipc::kBlockSize + kGuard, ipc::kRingSize);
  Check(std::memcmp(env.ring.data() + from, env.shadow.data() + from, to - from) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  static RingEnv* env = new RingEnv;
  static const auto block = [] {
    auto b = std::make_unique<ipc::SnapShotParam>();
    std::memset(b.get(), 0xEE, sizeof *b);
    return b;
  }();
  static const auto taken = std::make_unique<ipc::SnapShotParam>();
  trace::EtwLogger logger(env);  // never enabled: logs nothing
  ipc::IPCParamWrite channel(env, &logger);
  snapshot::RingClient reader(env);
  // A ring nobody holds comes zero-filled, as the system's does.
  std::fill(env->ring.begin(), env->ring.end(), 0);
  env->order.clear();
  Check(channel.Open() && reader.Open());
  std::fill(env->shadow.begin(), env->shadow.end(), 0);
  std::memcpy(env->ring.data(), data, 8);  // read and write offsets as given
  std::memcpy(env->shadow.data(), data, 8);

  std::int32_t last = -1;
  for (std::size_t i = 8; i < size; ++i) {
    std::int32_t at = -1;
    switch (data[i] % 4) {
      case 0:  // a send
        Check(channel.SendParam(*block, &at));
        Check(at >= ipc::kHeaderSize && at + ipc::kBlockSize <= kLastEnd);
        std::memcpy(env->shadow.data() + at, block.get(), ipc::kBlockSize);
        {
          // The write offset moves; the read offset only from 0 or below to 12.
          std::int32_t before, after;
          std::memcpy(&before, env->shadow.data(), 4);
          std::memcpy(&after, env->ring.data(), 4);
          Check(after == before || (before <= 0 && after == ipc::kHeaderSize));
          std::memcpy(env->shadow.data(), env->ring.data(), 8);
        }
        CheckWindow(*env, at);
        last = at;
        break;
      case 1: {  // a snapshot process takes the oldest block
        if (reader.TakeOldest(taken.get()) == snapshot::TakeResult::kTaken) {
          std::int32_t read;
          std::memcpy(&read, env->ring.data(), sizeof read);
          at = read - ipc::kBlockSize;
          Check(at >= ipc::kHeaderSize && at + ipc::kBlockSize <= kLastEnd);
          Check(std::memcmp(taken.get(), env->ring.data() + at, ipc::kBlockSize) == 0);
        }
        std::memcpy(env->shadow.data(), env->ring.data(), 4);  // the read offset is its own
        CheckWindow(*env, at < 0 ? ipc::kHeaderSize : at);
        break;
      }
      case 2:  // a launch failed: the last send is taken back
        if (channel.WithdrawParam(last)) {
          Check(last >= ipc::kHeaderSize && last + ipc::kBlockSize <= kLastEnd);
          std::memset(env->shadow.data() + last, 0, ipc::kBlockSize);
          std::memcpy(env->shadow.data() + 4, env->ring.data() + 4, 4);
          CheckWindow(*env, last);
        } else {
          CheckWindow(*env, last < 0 ? ipc::kHeaderSize : last);
        }
        break;
      default: {  // another party scribbles on the header
        const std::size_t field = (data[i] >> 2) % 3;
        const std::int32_t value = static_cast<std::int32_t>(data[i]) * 4099 - 300000;
        std::memcpy(env->ring.data() + 4 * field, &value, sizeof value);
        std::memcpy(env->shadow.data() + 4 * field, &value, sizeof value);
        break;
      }
    }
  }
  channel.Close();
  return 0;
}
