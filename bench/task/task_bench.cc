// GetSnapShot from the call to result 106, against a bare spawn of the same executable.
// The stand-in snapshot process is /bin/true under the name the task manager looks for.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "os/env.h"
#include "task/MainEntry.h"

namespace {

class BenchEnv : public os::EnvWrapper {
 public:
  explicit BenchEnv(std::string host) : EnvWrapper(os::Env::Default()), host_(std::move(host)) {}
  bool GetHostExecutablePath(char* buf, std::uint32_t size) override {
    std::snprintf(buf, size, "%s", host_.c_str());
    return true;
  }
  // No monitor thread: the benchmark reaps between iterations, off the clock.
  os::Handle StartThread(os::ThreadProc, void*) override { return nullptr; }

 private:
  std::string host_;
};

std::string MakeHostDir() {
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/quorvane-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    if (symlink("/bin/true", (dir + "/Snapshot").c_str()) != 0) std::abort();
  }
  return dir;
}

void BM_GetSnapShotToStarted(benchmark::State& state) {
  BenchEnv env(MakeHostDir() + "/host");
  trace::EtwLogger logger(&env);  // not registered: every log call ends at the gate
  task::MainEntry entry(&env, &logger);
  const double point = 1.0;
  for (auto _ : state) {
    if (entry.GetSnapShot("file:///v.mp4", "bench", "/tmp", &point, 1) != task::Started)
      state.SkipWithError("not started");
    state.PauseTiming();
    while (entry.taskCount() > 0) entry.CheckProcessState();
    state.ResumeTiming();
  }
  entry.Stop();
}
BENCHMARK(BM_GetSnapShotToStarted)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_BareSpawn(benchmark::State& state) {
  os::Env* env = os::Env::Default();
  const std::string exe = MakeHostDir() + "/Snapshot";
  for (auto _ : state) {
    std::uint32_t pid = 0;
    os::Handle h = env->CreateProcess(exe.c_str(), &pid, nullptr, 0);
    if (!h) state.SkipWithError("spawn failed");
    state.PauseTiming();
    env->WaitProcess(h, 10000);
    env->CloseProcess(h);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareSpawn)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
