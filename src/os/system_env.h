// The platform's Env, declared once: the build picks the backend that defines its members,
// posix/ (an emulation of the Windows contract) or win32/ (a thin pass-through), one file per
// service.
#pragma once

#if defined(_WIN32)
// <windows.h>, <shlwapi.h> and <evntrace.h> map these names to their W forms; the Env members
// keep their own names in every file that includes this header after them.
#undef CreateProcess
#undef PathAppend
#undef RegisterTraceGuids
#endif

#include "os/env.h"

namespace os {

class SystemEnv final : public Env {
 public:
  SystemTime LocalTime() override;
  std::uint32_t TickCount() override;
  void SleepMs(std::uint32_t ms) override;
  bool GetSystemTimes(CpuTimes* times) override;
  std::uint32_t GetLastError() override;
  void SetLastError(std::uint32_t code) override;
  void ConsolePrint(const char* text) override;
  std::uint32_t RegisterTraceGuids(TraceControlCallback callback, void* context,
                                   const Guid& controlGuid, const Guid& eventClassGuid,
                                   TraceHandle* registrationHandle) override;
  std::uint32_t UnregisterTraceGuids(TraceHandle registrationHandle) override;
  TraceHandle GetTraceLoggerHandle(void* buffer) override;
  std::uint8_t GetTraceEnableLevel(TraceHandle loggerHandle) override;
  std::uint32_t TraceEvent(TraceHandle loggerHandle, const void* record) override;
  Handle CreateSharedMemory(const char16_t* name, std::uint32_t size) override;
  Handle OpenSharedMemory(const char16_t* name, std::uint32_t size) override;
  void* MapView(Handle mapping, std::uint32_t size) override;
  void UnmapView(void* view, std::uint32_t size) override;
  void CloseSharedMemory(Handle mapping) override;
  Handle CreateNamedEvent(const char16_t* name) override;
  Handle OpenNamedEvent(const char16_t* name) override;
  std::uint32_t WaitEvent(Handle event, std::uint32_t timeoutMs) override;
  void SetEvent(Handle event) override;
  void CloseEvent(Handle event) override;
  bool IsNameCurrent(Handle object) override;
  Handle CreateProcess(const char* path, std::uint32_t* processId, const Handle* keep,
                       int keepCount) override;
  std::uint32_t WaitProcess(Handle process, std::uint32_t timeoutMs) override;
  bool GetExitCodeProcess(Handle process, std::uint32_t* exitCode) override;
  std::uint32_t GetProcessId(Handle process) override;
  std::uint32_t CurrentProcessId() override;
  std::uint32_t ParentProcessId() override;
  std::uint64_t ProcessStartTime(std::uint32_t processId) override;
  std::uint32_t ProcessAgeMs() override;
  void TerminateProcess(Handle process, std::uint32_t exitCode) override;
  void CloseProcess(Handle process) override;
  void ReapClosedProcesses(std::uint32_t timeoutMs) override;
  Handle StartThread(ThreadProc proc, void* arg) override;
  std::uint32_t WaitThread(Handle thread, std::uint32_t timeoutMs) override;
  void CloseThread(Handle thread) override;
  Handle CreateSignal() override;
  std::uint32_t WaitSignal(Handle signal, std::uint32_t timeoutMs) override;
  void SetSignal(Handle signal) override;
  void CloseSignal(Handle signal) override;
  bool GetHostExecutablePath(char* buf, std::uint32_t size) override;
  bool PathAppend(char* path, const char* more) override;
  bool FileExists(const char* path) override;
  int Utf8ToUtf16(const char* bytes, int length, char16_t* out, int outUnits) override;
  int AnsiToUtf16(const char* bytes, int length, char16_t* out, int outUnits) override;
};

}  // namespace os
