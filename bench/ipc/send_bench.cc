// SendParam per call (a block of no NULs and a request's usual one) against what it cannot avoid:
// one 17,292-byte copy plus one uncontended wait and set of the event. Uses the session's real
// ring: run by hand, not under ctest. Usage: build/<dir>/bin/ipc_bench
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipc/IPCParamWrite.h"
#include "os/env.h"
#include "trace/EtwLogger.h"

namespace {

// A block with no NUL anywhere (the longest search for the tag's place, and no room for it),
// or a request as scripts make them: a short URL, path and gcid, so a tagged block.
void SendParam(benchmark::State& state, bool shortStrings) {
  os::Env* env = os::Env::Default();
  trace::EtwLogger logger(env);
  ipc::IPCParamWrite channel(env, &logger);
  if (!channel.Open()) {
    state.SkipWithError("no ring");
    return;
  }
  auto block = std::make_unique<ipc::SnapShotParam>();
  std::memset(block.get(), shortStrings ? 0 : 0x5A, sizeof *block);
  if (shortStrings) {
    std::memcpy(block->url, u"/videos/sample.mp4", sizeof u"/videos/sample.mp4");
    std::memcpy(block->path, u"/tmp/stills", sizeof u"/tmp/stills");
    std::memcpy(block->gcid, u"sample", sizeof u"sample");
    block->count = 3;
  }
  for (auto _ : state) benchmark::DoNotOptimize(channel.SendParam(*block));
  channel.Close();
}
void BM_SendParam(benchmark::State& state) { SendParam(state, false); }
void BM_SendParamShortStrings(benchmark::State& state) { SendParam(state, true); }
BENCHMARK(BM_SendParam);
BENCHMARK(BM_SendParamShortStrings);

void BM_CopyWaitSet(benchmark::State& state) {
  os::Env* env = os::Env::Default();
  const std::u16string name = u"QuorvaneBenchEvent";
  os::Handle event = env->CreateNamedEvent(name.c_str());
  if (!event) {
    state.SkipWithError("no event");
    return;
  }
  // A ring-sized target, walked slot by slot like the sends, so caches behave alike.
  std::vector<unsigned char> ring(ipc::kRingSize);
  auto block = std::make_unique<ipc::SnapShotParam>();
  std::memset(block.get(), 0x5A, sizeof *block);
  std::size_t at = 12;
  for (auto _ : state) {
    benchmark::DoNotOptimize(env->WaitEvent(event, 200));
    std::memcpy(ring.data() + at, block.get(), ipc::kBlockSize);
    benchmark::ClobberMemory();
    env->SetEvent(event);
    at += ipc::kBlockSize;
    if (at + ipc::kBlockSize > 518772) at = 12;
  }
  env->CloseEvent(event);
}
BENCHMARK(BM_CopyWaitSet);

}  // namespace

BENCHMARK_MAIN();
