// Processes: thin pass-through to the Win32 calls.
#include <windows.h>

#include <vector>

#include "os/system_env.h"

namespace os {

namespace {

// An attribute list naming the handles a child inherits, and nothing else it inherits.
class InheritList {
 public:
  InheritList(const Handle* keep, int count) : handles_(keep, keep + count) {
    if (handles_.empty()) return;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list);
      return;
    }
    list_ = list;
    // Inheritable only for the one CreateProcess: another thread's launch with inheritance
    // but no list of its own would take them as well.
    for (HANDLE h : handles_) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  ~InheritList() {
    for (HANDLE h : handles_) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Handle SystemEnv::CreateProcess(const char* path, std::uint32_t* processId, const Handle* keep,
                                int keepCount) {
  STARTUPINFOEXA startup;
  ZeroMemory(&startup, sizeof(startup));
  startup.StartupInfo.cb = sizeof(startup);
  const InheritList inherit(keep, keep ? keepCount : 0);
  startup.lpAttributeList = inherit.list();
  const BOOL inherits = inherit.list() ? TRUE : FALSE;
  PROCESS_INFORMATION info;
  ZeroMemory(&info, sizeof(info));
  const DWORD flags = CREATE_NO_WINDOW | (inherits ? EXTENDED_STARTUPINFO_PRESENT : 0);
  if (!::CreateProcessA(path, nullptr, nullptr, nullptr, inherits, flags, nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
    return nullptr;  // the last-error code is the system's
  }
  ::CloseHandle(info.hThread);
  if (processId) *processId = info.dwProcessId;
  return info.hProcess;
}

std::uint32_t SystemEnv::WaitProcess(Handle process, std::uint32_t timeoutMs) {
  return ::WaitForSingleObject(process, timeoutMs);
}

bool SystemEnv::GetExitCodeProcess(Handle process, std::uint32_t* exitCode) {
  DWORD code = 0;
  if (!exitCode || !::GetExitCodeProcess(process, &code)) return false;
  *exitCode = code;
  return true;
}

std::uint32_t SystemEnv::GetProcessId(Handle process) { return ::GetProcessId(process); }

void SystemEnv::TerminateProcess(Handle process, std::uint32_t exitCode) {
  ::TerminateProcess(process, exitCode);
}

void SystemEnv::CloseProcess(Handle process) {
  if (process) ::CloseHandle(process);
}

// A closed handle leaves nothing behind on Windows.
void SystemEnv::ReapClosedProcesses(std::uint32_t /*timeoutMs*/) {}

}  // namespace os
