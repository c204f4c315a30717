// Construction, the task table and the duplicate test.
#include "task/MainEntry.h"

namespace task {

MainEntry::MainEntry(os::Env* env, trace::EtwLogger* logger)
    : env_(env), logger_(logger), channel_(env, logger) {
  channel_.Open();
}

MainEntry::~MainEntry() { JoinMonitors(); }

bool MainEntry::IsTaskRunning(std::u16string gcid) {
  ipc::BlockRef ended;
  {
    os::LockHolder hold(&tableLock_);
    const auto it = table_.find(gcid);
    if (it == table_.end()) return false;
    const TaskRecord& record = it->second;
    if (!record.process || record.processId == 0) return false;
    const std::uint32_t id = env_->GetProcessId(record.process);
    std::uint32_t exitCode = os::kStillActive;
    env_->GetExitCodeProcess(record.process, &exitCode);
    if (exitCode != os::kStatusInvalidHandle) return id == record.processId;
    env_->CloseProcess(record.process);
    ended = record.block;
    Erase(it);
  }
  // Outside the table lock, as in the monitor pass: a block its process never took goes too.
  channel_.WithdrawParams(&ended, 1);
  return false;
}

std::uint32_t MainEntry::taskCount() const { return taskCount_.load(std::memory_order_relaxed); }

void MainEntry::Insert(const std::u16string& gcid, const TaskRecord& record) {
  table_.emplace(gcid, record);
  taskCount_.store(static_cast<std::uint32_t>(table_.size()), std::memory_order_relaxed);
}

TaskTable::iterator MainEntry::Erase(TaskTable::iterator it) {
  it = table_.erase(it);
  taskCount_.store(static_cast<std::uint32_t>(table_.size()), std::memory_order_relaxed);
  return it;
}

}  // namespace task
