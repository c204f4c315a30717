// The task manager: the table of running snapshot processes, request admission and launch,
// the monitor thread and shutdown.
//
// Thread safety: GetInstance, GetSnapShot, ExecuteCore, IsTaskRunning, StartMonitor and Stop
// run on the host's script thread; the monitor thread runs SampleCpuUsage and
// CheckProcessState. The table lock guards the task table; the CPU figures and the stop
// signals are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/IPCParamWrite.h"
#include "os/env.h"
#include "os/lock.h"
#include "task/ScriptString.h"
#include "task/SnapShotResult.h"
#include "task/SnapshotExe.h"
#include "task/TaskTable.h"
#include "trace/EtwLogger.h"

namespace task {

constexpr std::uint32_t kMaxTasks = 6;
// GetSnapShot takes at most this many time points: the parameter block's room.
constexpr std::int32_t kMaxTimePoints = ipc::kMaxTimePoints;
constexpr std::uint32_t kSampleWindowMs = 300;
constexpr std::int64_t kOverloadPercent = 70;
constexpr std::int32_t kOverloadRefusal = 10;
constexpr std::uint32_t kStopWaitMs = 30;
constexpr std::uint32_t kMonitorExitCode = 0xFFFFFFFFu;

class MainEntry {
 public:
  // The construction steps: empty table, lock, channel, idle monitor, then the channel
  // opened. Scripts reach the one object through GetInstance; tests build their own on a test
  // Env.
  MainEntry(os::Env* env, trace::EtwLogger* logger);
  MainEntry(const MainEntry&) = delete;
  MainEntry& operator=(const MainEntry&) = delete;
  ~MainEntry();  // stops and joins every monitor thread; the module never destroys its object

  static MainEntry* GetInstance();

  SnapShotResult GetSnapShot(ScriptString url, ScriptString gcid, ScriptString path,
                             const double* timePoints, std::int32_t count);
  bool ExecuteCore(TaskRecord record, std::u16string gcid);
  bool IsTaskRunning(std::u16string gcid);

  void StartMonitor();
  static unsigned OS_CALLBACK MonitorThreadProc(void* arg);
  // One sample over the window; its wait ends at once when wake is set, and a window cut
  // short that way stores nothing.
  void SampleCpuUsage(os::Handle wake);
  void CheckProcessState();
  void Stop();

  // Ends every monitor thread, also one that an earlier Stop left finishing its last
  // sample, and returns once each has ended: nothing of ours runs on any of them afterwards.
  // For module unload and process exit.
  void JoinMonitors();
  // Closes what the monitor threads held without waiting for them. REQUIRES: none of them
  // runs our code any more, as the loader tells the module at its unload or at process exit.
  void ReleaseEndedMonitors();
  // The module's entry point says so at unload and at process exit, before the exit list runs:
  // the exit list then releases the monitor threads instead of joining them.
  static void NoteMonitorsHaveLeft();

  // The time in milliseconds at ratio (0 < ratio < 1) of the duration the snapshot process
  // left in the ring; 0 when the ratio is out of range or no duration can be read.
  std::int32_t CalcSnapTime(double ratio) { return channel_.CalcSnapTime(ratio); }
  std::int64_t cpuUsage() const { return cpuUsage_.load(std::memory_order_relaxed); }
  std::int32_t overloadCounter() const { return overload_.load(std::memory_order_relaxed); }
  bool monitorHeld() const { return monitor_ != nullptr; }
  // The table size as one whole value, readable without the table lock.
  std::uint32_t taskCount() const;
  // Tests place the counter where they need it.
  void SetOverloadCounterForTest(std::int32_t value) {
    overload_.store(value, std::memory_order_relaxed);
  }

 private:
  // One monitor thread's own stop signal, read by that thread: a restart right after Stop
  // never lets the earlier thread read the new thread's flag. Kept until the thread is known
  // to have ended, so its handle can still be joined.
  struct Monitor {
    MainEntry* entry = nullptr;
    os::Handle thread = nullptr;
    os::Handle wake = nullptr;  // set when the thread is to stop
    std::atomic<bool> running{true};
  };

  // GetSnapShot's steps after supervision, in order: the strings in UTF-16, admission (the
  // refusal, if any), the block (false when the request cannot be stored whole in it), then
  // send and launch. Each refusal writes its one log record.
  struct Request;
  Request Convert(ScriptString url, ScriptString gcid, ScriptString path, const double* timePoints,
                  std::int32_t count) const;
  std::optional<SnapShotResult> Admit(const Request& request);
  bool FillBlock(const Request& request, ipc::SnapShotParam* block);
  SnapShotResult Launch(const ipc::SnapShotParam& block, const std::u16string& gcid);

  // REQUIRES: tableLock_ held. Keep taskCount_ equal to the table's size.
  void Insert(const std::u16string& gcid, const TaskRecord& record);
  TaskTable::iterator Erase(TaskTable::iterator it);
  // Clears the thread's flag and wakes its sample.
  void Signal(Monitor& monitor);
  // Closes the handles of a thread that has ended.
  void Forget(Monitor& monitor);

  TaskTable table_;
  std::atomic<std::uint32_t> taskCount_{0};
  Monitor* monitor_ = nullptr;                      // the current thread's, while one is held
  std::vector<std::unique_ptr<Monitor>> monitors_;  // every thread not known to have ended
  std::atomic<std::int64_t> cpuUsage_{0};
  std::atomic<std::int32_t> overload_{0};
  os::Lock tableLock_;
  os::Env* env_;
  trace::EtwLogger* logger_;
  ipc::IPCParamWrite channel_;
};

}  // namespace task
