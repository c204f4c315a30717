// libFuzzer target: whatever the header holds, the writer (IPCParamWrite::SendParam,
// WithdrawParam) and the reader (the snapshot process's RingClient) only ever touch whole blocks
// inside bytes 12 to 518,771. Input: two 32-bit header values, then one byte per operation.
// Build and run: fuzz/run.sh [SECONDS]
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ipc/IPCParamWrite.h"
#include "ipc/ring.h"
#include "ring_client.h"

namespace {

// The ring in process memory; the event always free.
class RingEnv : public os::EnvWrapper {
 public:
  RingEnv() : os::EnvWrapper(nullptr), ring(ipc::kRingSize) {}
  os::Handle CreateSharedMemory(const char16_t*, std::uint32_t) override { return &token_; }
  os::Handle OpenSharedMemory(const char16_t*, std::uint32_t) override { return &token_; }
  void* MapView(os::Handle, std::uint32_t) override { return ring.data(); }
  void UnmapView(void*, std::uint32_t) override {}
  void CloseSharedMemory(os::Handle) override {}
  os::Handle CreateNamedEvent(const char16_t*) override { return &token_; }
  os::Handle OpenNamedEvent(const char16_t*) override { return &token_; }
  std::uint32_t WaitEvent(os::Handle, std::uint32_t) override { return 0; }
  void SetEvent(os::Handle) override {}
  void CloseEvent(os::Handle) override {}
  bool IsNameCurrent(os::Handle) override { return true; }
  std::vector<std::uint8_t> ring;

 private:
  int token_ = 0;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  RingEnv env;
  trace::EtwLogger logger(&env);  // never enabled: logs nothing
  ipc::IPCParamWrite channel(&env, &logger);
  snapshot::RingClient reader(&env);
  Check(channel.Open() && reader.Open());
  for (std::size_t i = 12; i < env.ring.size(); ++i) env.ring[i] = static_cast<std::uint8_t>(i);
  std::memcpy(env.ring.data(), data, 8);  // read and write offsets as given

  auto block = std::make_unique<ipc::SnapShotParam>();
  std::memset(block.get(), 0xEE, sizeof *block);
  auto taken = std::make_unique<ipc::SnapShotParam>();
  std::int32_t last = -1;
  for (std::size_t i = 8; i < size; ++i) {
    const std::vector<std::uint8_t> before = env.ring;
    std::int32_t at = -1;
    switch (data[i] % 4) {
      case 0:  // a send
        Check(channel.SendParam(*block, &at));
        Check(at >= 12 && at + ipc::kBlockSize <= 518772);
        Check(std::memcmp(env.ring.data() + at, block.get(), ipc::kBlockSize) == 0);
        Check(std::memcmp(env.ring.data() + 12, before.data() + 12, at - 12) == 0);
        Check(std::memcmp(env.ring.data() + at + ipc::kBlockSize,
                          before.data() + at + ipc::kBlockSize,
                          ipc::kRingSize - at - ipc::kBlockSize) == 0);
        last = at;
        break;
      case 1:  // a snapshot process takes the oldest block
        if (reader.TakeOldest(taken.get()) == snapshot::TakeResult::kTaken) {
          std::int32_t read;
          std::memcpy(&read, env.ring.data(), sizeof read);
          at = read - ipc::kBlockSize;
          Check(at >= 12 && at + ipc::kBlockSize <= 518772);
          Check(std::memcmp(taken.get(), env.ring.data() + at, ipc::kBlockSize) == 0);
        }
        Check(std::memcmp(env.ring.data() + 4, before.data() + 4, ipc::kRingSize - 4) == 0);
        break;
      case 2:  // a launch failed: the last send is taken back
        if (channel.WithdrawParam(last)) {
          Check(last >= 12 && last + ipc::kBlockSize <= 518772);
          Check(std::memcmp(env.ring.data() + 12, before.data() + 12, last - 12) == 0);
          Check(std::memcmp(env.ring.data() + last + ipc::kBlockSize,
                            before.data() + last + ipc::kBlockSize,
                            ipc::kRingSize - last - ipc::kBlockSize) == 0);
        } else {
          Check(std::memcmp(env.ring.data() + 4, before.data() + 4, ipc::kRingSize - 4) == 0);
        }
        break;
      default: {  // another party scribbles on the header
        const std::size_t field = (data[i] >> 2) % 3;
        const std::int32_t value = static_cast<std::int32_t>(data[i]) * 4099 - 300000;
        std::memcpy(env.ring.data() + 4 * field, &value, sizeof value);
        break;
      }
    }
  }
  channel.Close();
  return 0;
}
