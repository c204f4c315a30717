// The monitor thread: CPU-load sampling, the pass over the task table, and shutdown.
#include "task/CpuLoad.h"
#include "task/MainEntry.h"

namespace task {
namespace {

constexpr char16_t kFile[] = u".\\MainEntry";
constexpr char16_t kCheckProcessState[] = u"MainEntry::CheckProcessState";
constexpr char16_t kStop[] = u"MainEntry::Stop";
constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;
// How long a pass or Stop waits, holding no lock, for the processes it killed to die.
constexpr std::uint32_t kKilledReapWaitMs = 50;

}  // namespace

void MainEntry::StartMonitor() {
  if (monitor_) return;
  // Threads that an earlier Stop left finishing and that have ended since need no joining.
  for (auto it = monitors_.begin(); it != monitors_.end();) {
    if (env_->WaitThread((*it)->thread, 0) != os::kWaitObject0) {
      ++it;
      continue;
    }
    Forget(**it);
    it = monitors_.erase(it);
  }
  // Each thread gets a signal of its own, so a thread that an earlier Stop left finishing its
  // last sample never picks up the running flag of this one.
  auto monitor = std::make_unique<Monitor>();
  monitor->entry = this;
  monitor->wake = env_->CreateSignal();
  if (!monitor->wake) return;
  monitor->thread = env_->StartThread(&MainEntry::MonitorThreadProc, monitor.get());
  if (!monitor->thread) {
    env_->CloseSignal(monitor->wake);
    return;
  }
  monitor_ = monitor.get();
  monitors_.push_back(std::move(monitor));
}

unsigned OS_CALLBACK MainEntry::MonitorThreadProc(void* arg) {
  Monitor& monitor = *static_cast<Monitor*>(arg);
  while (monitor.running.load(std::memory_order_relaxed)) {
    monitor.entry->SampleCpuUsage(monitor.wake);
    monitor.entry->CheckProcessState();
  }
  return 0;
}

void MainEntry::SampleCpuUsage(os::Handle wake) {
  os::CpuTimes start{};
  env_->GetSystemTimes(&start);
  if (env_->WaitSignal(wake, kSampleWindowMs) == os::kWaitObject0) return;
  os::CpuTimes end{};
  env_->GetSystemTimes(&end);
  const std::int64_t stored = CpuLoadPercent(start, end);
  cpuUsage_.store(stored, std::memory_order_relaxed);
  std::int32_t counter = overload_.load(std::memory_order_relaxed);
  std::int32_t next;
  do {
    next = stored > kOverloadPercent ? counter + 1 : (counter > 0 ? counter - 1 : 0);
  } while (!overload_.compare_exchange_weak(counter, next, std::memory_order_relaxed));
}

void MainEntry::CheckProcessState() {
  {
    os::LockHolder hold(&tableLock_);
    const std::uint32_t now = env_->TickCount();
    for (auto it = table_.begin(); it != table_.end();) {
      const TaskRecord& record = it->second;
      const std::uint32_t wait = env_->WaitProcess(record.process, 0);
      if (wait != os::kWaitObject0 && wait != os::kWaitFailed &&
          now - record.startTick <= kMaxRunMs) {
        ++it;
        continue;
      }
      logger_->Log(kFile, kCheckProcessState, trace::TRACE_LEVEL_WARNING, 332,
                   u"[Quorvane] Snapshot.exe进程，句柄: %x 执行超时被终止，或异常退出",
                   static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(record.process)));
      env_->TerminateProcess(record.process, kMonitorExitCode);
      env_->CloseProcess(record.process);
      it = Erase(it);
    }
  }
  // Outside the lock: a request never waits for a killed process to die.
  env_->ReapClosedProcesses(kKilledReapWaitMs);
}

void MainEntry::Stop() {
  logger_->Log(kFile, kStop, trace::TRACE_LEVEL_INFORMATION, 157, u"[Quorvane] Stop 函数调用 ");
  if (monitor_) {
    Signal(*monitor_);
    const std::uint32_t wait = env_->WaitThread(monitor_->thread, kStopWaitMs);
    logger_->Log(kFile, kStop, trace::TRACE_LEVEL_INFORMATION, 162,
                 u"[Quorvane] 关闭线程 WaitForSingleObject ret = %d ", wait);
    // A thread still finishing its pass keeps its handle, so that a later start or the unload
    // can join it.
    if (wait == os::kWaitObject0) {
      for (auto it = monitors_.begin(); it != monitors_.end(); ++it) {
        if (it->get() != monitor_) continue;
        Forget(**it);
        monitors_.erase(it);
        break;
      }
    }
    monitor_ = nullptr;
  }
  {
    os::LockHolder hold(&tableLock_);
    logger_->Log(kFile, kStop, trace::TRACE_LEVEL_INFORMATION, 168,
                 u"[Quorvane] 进程队列大小 = %d ", static_cast<std::int32_t>(table_.size()));
    for (auto it = table_.begin(); it != table_.end();) {
      env_->TerminateProcess(it->second.process, 0);
      logger_->Log(kFile, kStop, trace::TRACE_LEVEL_INFORMATION, 174,
                   u"[Quorvane] 关闭Snapshot进程 ID = %d ",
                   static_cast<std::int32_t>(it->second.processId));
      env_->CloseProcess(it->second.process);
      it = Erase(it);
    }
  }
  env_->ReapClosedProcesses(kKilledReapWaitMs);
  cpuUsage_.store(0, std::memory_order_relaxed);
  overload_.store(0, std::memory_order_relaxed);
  channel_.Close();
}

void MainEntry::Signal(Monitor& monitor) {
  monitor.running.store(false, std::memory_order_relaxed);
  env_->SetSignal(monitor.wake);
}

void MainEntry::Forget(Monitor& monitor) {
  env_->CloseThread(monitor.thread);
  env_->CloseSignal(monitor.wake);
}

void MainEntry::JoinMonitors() {
  for (const auto& monitor : monitors_) Signal(*monitor);
  for (const auto& monitor : monitors_) {
    env_->WaitThread(monitor->thread, kWaitForever);
    Forget(*monitor);
  }
  monitors_.clear();
  monitor_ = nullptr;
}

void MainEntry::ReleaseEndedMonitors() {
  for (const auto& monitor : monitors_) Forget(*monitor);
  monitors_.clear();
  monitor_ = nullptr;
}

}  // namespace task
