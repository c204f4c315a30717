// A test Env for the task manager: driven time and CPU readings, scripted processes and real
// threads, over the support library's in-memory ring and log capture.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/SnapShotParam.h"
#include "os/env.h"
#include "support/fake_ring_env.h"
#include "support/text.h"

namespace task_test {

struct FakeProcess {
  std::uint32_t pid = 0;
  bool running = true;
  std::uint32_t exitCode = os::kStillActive;
  bool waitFails = false;
  bool closed = false;
  int terminations = 0;
  std::uint32_t terminatedWith = 0;
};

class FakeEnv : public testing_support::FakeRingEnv {
 public:
  // --- time and CPU
  std::atomic<std::uint32_t> tick{1000};
  std::uint32_t TickCount() override { return tick.load(); }
  void SleepMs(std::uint32_t ms) override {
    // Threads in these tests must not spin, but no test waits the full window.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms > 2 ? 2 : ms));
  }
  // Readings handed out in order; when none are queued the last one repeats.
  void QueueCpu(const os::CpuTimes& t) {
    std::lock_guard<std::mutex> hold(mu);
    cpu.push_back(t);
  }
  bool GetSystemTimes(os::CpuTimes* t) override {
    std::lock_guard<std::mutex> hold(mu);
    if (!cpu.empty()) {
      last = cpu.front();
      cpu.pop_front();
    }
    *t = last;
    return true;
  }

  // --- the sample's wait: cut short as the sleeps are, unless a test asks for whole windows;
  // every result is kept
  std::atomic<bool> wholeWindows{false};
  std::atomic<int> samplesWaiting{0};
  std::uint32_t WaitSignal(os::Handle signal, std::uint32_t ms) override {
    ++samplesWaiting;
    const std::uint32_t result =
        os::EnvWrapper::WaitSignal(signal, wholeWindows || ms <= 2 ? ms : 2);
    --samplesWaiting;
    std::lock_guard<std::mutex> hold(mu);
    signalWaits.push_back(result);
    return result;
  }
  std::vector<std::uint32_t> SignalWaits() {
    std::lock_guard<std::mutex> hold(mu);
    return signalWaits;
  }

  // --- trace: no provider of the system's; the capture keeps every line
  std::uint32_t RegisterTraceGuids(os::TraceControlCallback, void*, const os::Guid&,
                                   const os::Guid&, os::TraceHandle* h) override {
    *h = 1;
    return 0;
  }
  std::uint32_t UnregisterTraceGuids(os::TraceHandle) override { return 0; }

  // --- scripted processes
  bool snapshotExists = true;
  bool createFails = false;
  // A host directory in the platform's own form.
  static std::string HostDir() { return os::kPathSeparator == '/' ? "/opt/host/" : "C:\\host\\"; }
  std::string hostPath = HostDir() + "app";
  std::vector<std::unique_ptr<FakeProcess>> processes;
  std::string launchedPath;
  std::vector<os::Handle> keptHandles;  // what the last launch was to inherit
  bool GetHostExecutablePath(char* buf, std::uint32_t size) override {
    std::snprintf(buf, size, "%s", hostPath.c_str());
    return true;
  }
  bool PathAppend(char* path, const char* more) override {
    std::strcat(path, more);
    return true;
  }
  bool FileExists(const char*) override { return snapshotExists; }
  // The system's code page: Latin-1, which agrees with 1252 on the letters the tests use.
  int AnsiToUtf16(const char* bytes, int length, char16_t* out, int outUnits) override {
    const std::size_t n = length < 0 ? std::strlen(bytes) + 1 : static_cast<std::size_t>(length);
    if (n > static_cast<std::size_t>(outUnits)) return 0;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(bytes[i]);
    return static_cast<int>(n);
  }
  os::Handle CreateProcess(const char* path, std::uint32_t* pid, const os::Handle* keep,
                           int keepCount) override {
    keptHandles.assign(keep, keep + keepCount);
    if (createFails) {
      SetLastError(5);
      return nullptr;
    }
    launchedPath = path;
    processes.push_back(std::make_unique<FakeProcess>());
    processes.back()->pid = 4000 + static_cast<std::uint32_t>(processes.size());
    *pid = processes.back()->pid;
    return processes.back().get();
  }
  static FakeProcess* P(os::Handle h) { return static_cast<FakeProcess*>(h); }
  std::uint32_t WaitProcess(os::Handle h, std::uint32_t) override {
    if (P(h)->waitFails) return os::kWaitFailed;
    return P(h)->running ? os::kWaitTimeout : os::kWaitObject0;
  }
  bool GetExitCodeProcess(os::Handle h, std::uint32_t* code) override {
    *code = P(h)->exitCode;
    return true;
  }
  std::uint32_t GetProcessId(os::Handle h) override { return P(h)->pid; }
  void TerminateProcess(os::Handle h, std::uint32_t code) override {
    ++P(h)->terminations;
    if (!P(h)->running) return;
    P(h)->running = false;
    P(h)->exitCode = P(h)->terminatedWith = code;
  }
  void CloseProcess(os::Handle h) override { P(h)->closed = true; }

  // --- real threads, counted; a thread's last steps after its procedure can be made slow
  std::atomic<int> liveThreads{0};
  std::atomic<int> threadWaits{0};
  std::atomic<int> threadCloses{0};
  std::atomic<std::uint32_t> threadExitMs{0};
  // Holds every thread after its procedure until cleared: a timed wait on it times out.
  std::atomic<bool> holdThreadExits{false};
  // Makes every wait on a thread last until the thread has ended (10 s at most), as if its
  // time-out had not passed yet.
  std::atomic<bool> threadWaitsOutlastThreads{false};
  bool threadFails = false;
  struct Thread {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::vector<std::unique_ptr<Thread>> threads;
  os::Handle StartThread(os::ThreadProc proc, void* arg) override {
    if (threadFails) return nullptr;
    threads.push_back(std::make_unique<Thread>());
    Thread* t = threads.back().get();
    ++liveThreads;
    t->thread = std::thread([this, t, proc, arg] {
      proc(arg);
      std::this_thread::sleep_for(std::chrono::milliseconds(threadExitMs.load()));
      while (holdThreadExits.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --liveThreads;
      t->done = true;
    });
    return t;
  }
  std::uint32_t WaitThread(os::Handle h, std::uint32_t ms) override {
    ++threadWaits;
    auto* t = static_cast<Thread*>(h);
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(threadWaitsOutlastThreads ? 10000 : ms);
    while (!t->done) {
      if (std::chrono::steady_clock::now() >= end) return os::kWaitTimeout;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return os::kWaitObject0;
  }
  void CloseThread(os::Handle) override { ++threadCloses; }
  ~FakeEnv() override {
    holdThreadExits = false;
    for (auto& t : threads)
      if (t->thread.joinable()) t->thread.join();
  }

 private:
  std::mutex mu;
  std::deque<os::CpuTimes> cpu;
  os::CpuTimes last{};
  std::vector<std::uint32_t> signalWaits;
};

// A logger on the fake env, enabled at level 5 so every line of the component passes.
inline void Enable(trace::EtwLogger* logger) {
  int buffer = 0;
  trace::EtwLogger::ControlCallback(os::kWmiEnableEvents, logger, nullptr, &buffer);
}

using testing_support::Utf16;

}  // namespace task_test
