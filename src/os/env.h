// The one seam between the component and the operating system. Each subsystem takes an Env*
// and reaches the system only through it; Env::Default() is defined once per platform
// (posix/ or win32/), and tests override single calls through EnvWrapper.
//
// The contract is the Windows behaviour: wait results 0 / 258 / 0xFFFFFFFF, exit code 259
// while a process runs, auto-reset events, last-error codes.
//
// Thread safety: every call may be made from any thread.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace os {

class Env {
 public:
  virtual ~Env() = default;

  // The platform's default environment; lives as long as the process.
  static Env* Default();

  // --- Time and the thread's error code.
  // GetSystemTime then SystemTimeToTzSpecificLocalTime. POSIX: the real-time clock through
  // localtime_r; a leap second reads as second 59.
  virtual SystemTime LocalTime() = 0;
  // Milliseconds, wraps at 2^32. Win32: GetTickCount (since boot, at the timer's 10-16 ms
  // resolution). POSIX: CLOCK_MONOTONIC to the millisecond, from an unspecified origin.
  virtual std::uint32_t TickCount() = 0;
  // POSIX: a signal does not cut the sleep short.
  virtual void SleepMs(std::uint32_t ms) = 0;
  // Idle, kernel (idle included) and user time of all CPUs, in 100 ns units. Win32:
  // GetSystemTimes. POSIX: the first line of /proc/stat, so only at the clock tick's
  // resolution (mapping in os/proc_stat.h); false when that line cannot be read or parsed.
  virtual bool GetSystemTimes(CpuTimes* times) = 0;
  // Win32: the thread's real last-error code. POSIX: a per-thread code that only the calls of
  // this backend set, to the Windows code of the failure (ERROR_ACCESS_DENIED,
  // ERROR_INVALID_HANDLE, ...).
  virtual std::uint32_t GetLastError() = 0;
  virtual void SetLastError(std::uint32_t code) = 0;

  // Writes text to standard output and flushes it.
  virtual void ConsolePrint(const char* text) = 0;

  // --- Classic trace provider. One event class is registered with the control GUID.
  // Win32: the advapi32 calls themselves; the callback arrives on a thread of the system's.
  // POSIX: a per-user session of this component's own (os/trace_session.h): a registration
  // listens for controllers of the same user and calls the callback on its own transport
  // thread, the callback's buffer naming the controller; Unregister ends that thread.
  virtual std::uint32_t RegisterTraceGuids(TraceControlCallback callback, void* context,
                                           const Guid& controlGuid, const Guid& eventClassGuid,
                                           TraceHandle* registrationHandle) = 0;
  virtual std::uint32_t UnregisterTraceGuids(TraceHandle registrationHandle) = 0;
  // POSIX: a controller's id, never reused; one kept after its controller left makes
  // TraceEvent give ERROR_INVALID_HANDLE.
  virtual TraceHandle GetTraceLoggerHandle(void* buffer) = 0;
  virtual std::uint8_t GetTraceEnableLevel(TraceHandle loggerHandle) = 0;
  // record begins with a 48-byte EVENT_TRACE_HEADER whose first field is its size. POSIX:
  // never waits; a record that finds the controller's connection full is lost and answered
  // ERROR_NOT_ENOUGH_MEMORY, as ETW answers when its buffers are full.
  virtual std::uint32_t TraceEvent(TraceHandle loggerHandle, const void* record) = 0;

  // --- Named objects of the session. Win32: kernel objects in the session's namespace, alive
  // while any handle is. POSIX: files of mode 0600 in the user's runtime directory (or
  // /dev/shm with the uid in the name), opened without following links; an existing one is
  // used only if it is a regular file of this user that grants nobody else access and has
  // the expected size, and otherwise the call fails with ERROR_ACCESS_DENIED. A file
  // outlives its users, so its name stays after the last close.
  //
  // Creates the named mapping, or opens it if it exists, its content kept. Null on failure.
  // The last-error code is ERROR_ALREADY_EXISTS when another process holds the mapping, and
  // something else when the caller is its only user. Win32: an existing mapping is opened at
  // its own size. POSIX: a size of 0 is refused (ERROR_INVALID_PARAMETER); a file no other
  // process holds keeps what an earlier user left in it, for the caller to judge.
  virtual Handle CreateSharedMemory(const char16_t* name, std::uint32_t size) = 0;
  // Opens an existing mapping; never creates one. Null on failure. POSIX: refuses an object
  // of another size or owner, as above. Win32: ignores size; MapView fails later if the
  // mapping is smaller.
  virtual Handle OpenSharedMemory(const char16_t* name, std::uint32_t size) = 0;
  // The first size bytes. POSIX: a size of 0 or above the object's is refused
  // (ERROR_INVALID_PARAMETER).
  virtual void* MapView(Handle mapping, std::uint32_t size) = 0;
  // size must be the one mapped: POSIX unmaps that many bytes, Win32 ignores it.
  virtual void UnmapView(void* view, std::uint32_t size) = 0;
  virtual void CloseSharedMemory(Handle mapping) = 0;
  // Auto-reset, initially signalled; an existing event keeps its state. Null on failure.
  // POSIX: a one-word file that waiters sleep on with a shared futex.
  virtual Handle CreateNamedEvent(const char16_t* name) = 0;
  // Win32: with EVENT_MODIFY_STATE | SYNCHRONIZE access only.
  virtual Handle OpenNamedEvent(const char16_t* name) = 0;
  // 0xFFFFFFFF for a null or unknown handle. POSIX sets ERROR_INVALID_HANDLE then; Win32 leaves
  // the last-error code alone for a null handle.
  virtual std::uint32_t WaitEvent(Handle event, std::uint32_t timeoutMs) = 0;
  virtual void SetEvent(Handle event) = 0;
  virtual void CloseEvent(Handle event) = 0;
  // True while the object's name still leads to this very object. A Windows name lives as
  // long as any handle to its object, so there it always does; on POSIX the file can be
  // removed or replaced under a running process.
  virtual bool IsNameCurrent(Handle object) = 0;

  // --- Processes. Created without a window or arguments.
  // Null on failure, with the last-error code set. The process inherits the `keep` handles
  // (named objects) and no other, so that those objects outlive its creator until it has
  // opened them by name itself. Win32: through the handle list of an extended startup info.
  // POSIX: named objects are files that outlive their users anyway; nothing is inherited. Win32:
  // CreateProcessA with CREATE_NO_WINDOW. POSIX: posix_spawn with standard streams on /dev/null,
  // every other descriptor closed, signal mask and dispositions reset; needs Linux 5.4 (pidfd).
  virtual Handle CreateProcess(const char* path, std::uint32_t* processId, const Handle* keep,
                               int keepCount) = 0;
  virtual std::uint32_t WaitProcess(Handle process, std::uint32_t timeoutMs) = 0;
  // 259 while the process runs. POSIX: an 8-bit exit status, so no real process ends with 259
  // or 0xC0000008; one killed by TerminateProcess gives the code given there, one killed by
  // any other signal 128 + the signal; under a host that ignores SIGCHLD the status is lost
  // and reads as 0.
  virtual bool GetExitCodeProcess(Handle process, std::uint32_t* exitCode) = 0;
  virtual std::uint32_t GetProcessId(Handle process) = 0;
  // This process's id, as its creator's CreateProcess reported it.
  virtual std::uint32_t CurrentProcessId() = 0;
  // The id of the process that created this one. POSIX: getppid, so once the creator has
  // ended it names whoever adopted the process. Win32: the creator's id that the system
  // recorded at creation (it stays after the creator ends).
  virtual std::uint32_t ParentProcessId() = 0;
  // When the process with this id started, in the system's own units (Linux: clock ticks
  // since boot, field 22 of /proc/<id>/stat; Windows: the creation time of GetProcessTimes), 0
  // when no such process runs (the last-error code then ERROR_INVALID_PARAMETER) or it cannot
  // be asked (another code: ERROR_ACCESS_DENIED, ...). With the id it names one process for
  // good: an id the system hands out again comes with a later start.
  virtual std::uint64_t ProcessStartTime(std::uint32_t processId) = 0;
  // How long ago this process was created, in ms, by the clock the system records creation
  // in (Linux: the boot-time clock; Windows: the system time, so a step of that clock since
  // moves it); 0 if it cannot be read or the clock stepped back past the creation.
  virtual std::uint32_t ProcessAgeMs() = 0;
  // POSIX: SIGKILL through the pidfd; a second call on the same process does not change the
  // code.
  virtual void TerminateProcess(Handle process, std::uint32_t exitCode) = 0;
  // Never waits. On POSIX a terminated process that has not died yet is reaped later: by the
  // next process call after it dies, or by ReapClosedProcesses.
  virtual void CloseProcess(Handle process) = 0;
  // Waits up to timeoutMs for processes that were terminated before their handles were closed,
  // and reaps them, so none is left a zombie. Call it holding no lock that others wait for.
  // Windows keeps no zombies: nothing to do there.
  virtual void ReapClosedProcesses(std::uint32_t timeoutMs) = 0;

  // --- Threads. A closed handle of a running thread lets the thread run on. The module cannot
  // be unloaded under a thread started here: on Windows the thread holds the module until it
  // has left its code; on POSIX the module's exit list joins its threads.
  virtual Handle StartThread(ThreadProc proc, void* arg) = 0;
  // POSIX: a 0 means the thread has been joined, so it has fully left, as on Windows.
  virtual std::uint32_t WaitThread(Handle thread, std::uint32_t timeoutMs) = 0;
  virtual void CloseThread(Handle thread) = 0;

  // --- Wake-up signals: private to the process, manual-reset, not set when made. One thread
  // sleeps on a signal for at most a time-out; another sets it to wake that thread at once.
  // Win32: unnamed events. POSIX: a flag and a condition variable.
  virtual Handle CreateSignal() = 0;  // null on failure
  // 0 once the signal is set, 258 when timeoutMs passed first, 0xFFFFFFFF for a bad handle.
  virtual std::uint32_t WaitSignal(Handle signal, std::uint32_t timeoutMs) = 0;
  virtual void SetSignal(Handle signal) = 0;
  virtual void CloseSignal(Handle signal) = 0;

  // --- Files and text.
  // The host executable's full path into buf (kMaxPath bytes); false if it cannot be had or
  // was cut short. Win32: GetModuleFileNameA. POSIX: /proc/self/exe.
  virtual bool GetHostExecutablePath(char* buf, std::uint32_t size) = 0;
  // PathAppendA: joins more onto path (kMaxPath bytes) with one separator. POSIX: no "." or
  // ".." folding, and a result that does not fit leaves path empty and gives false.
  virtual bool PathAppend(char* path, const char* more) = 0;
  // Whether anything is at path, a directory included. Win32: GetFileAttributesA !=
  // INVALID_FILE_ATTRIBUTES. POSIX: stat, which follows links.
  virtual bool FileExists(const char* path) = 0;
  // MultiByteToWideChar(65001, 0, ...): units written, 0 on failure. POSIX: the decoder of
  // os/utf8_decode.h, which replaces ill-formed input as Windows does.
  virtual int Utf8ToUtf16(const char* bytes, int length, char16_t* out, int outUnits) = 0;
  // MultiByteToWideChar(CP_ACP, 0, ...): the narrow strings of the system's A calls, such as
  // GetHostExecutablePath's. POSIX: those are UTF-8, so as Utf8ToUtf16.
  virtual int AnsiToUtf16(const char* bytes, int length, char16_t* out, int outUnits) = 0;
};

// Forwards every call to a target; tests derive from it and override single calls.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  SystemTime LocalTime() override { return target_->LocalTime(); }
  std::uint32_t TickCount() override { return target_->TickCount(); }
  void SleepMs(std::uint32_t ms) override { target_->SleepMs(ms); }
  bool GetSystemTimes(CpuTimes* t) override { return target_->GetSystemTimes(t); }
  std::uint32_t GetLastError() override { return target_->GetLastError(); }
  void SetLastError(std::uint32_t c) override { target_->SetLastError(c); }
  void ConsolePrint(const char* text) override { target_->ConsolePrint(text); }

  std::uint32_t RegisterTraceGuids(TraceControlCallback cb, void* ctx, const Guid& control,
                                   const Guid& eventClass, TraceHandle* reg) override {
    return target_->RegisterTraceGuids(cb, ctx, control, eventClass, reg);
  }
  std::uint32_t UnregisterTraceGuids(TraceHandle reg) override {
    return target_->UnregisterTraceGuids(reg);
  }
  TraceHandle GetTraceLoggerHandle(void* buffer) override {
    return target_->GetTraceLoggerHandle(buffer);
  }
  std::uint8_t GetTraceEnableLevel(TraceHandle h) override {
    return target_->GetTraceEnableLevel(h);
  }
  std::uint32_t TraceEvent(TraceHandle h, const void* record) override {
    return target_->TraceEvent(h, record);
  }

  Handle CreateSharedMemory(const char16_t* name, std::uint32_t size) override {
    return target_->CreateSharedMemory(name, size);
  }
  Handle OpenSharedMemory(const char16_t* name, std::uint32_t size) override {
    return target_->OpenSharedMemory(name, size);
  }
  void* MapView(Handle m, std::uint32_t size) override { return target_->MapView(m, size); }
  void UnmapView(void* v, std::uint32_t size) override { target_->UnmapView(v, size); }
  void CloseSharedMemory(Handle m) override { target_->CloseSharedMemory(m); }
  Handle CreateNamedEvent(const char16_t* name) override { return target_->CreateNamedEvent(name); }
  Handle OpenNamedEvent(const char16_t* name) override { return target_->OpenNamedEvent(name); }
  std::uint32_t WaitEvent(Handle e, std::uint32_t ms) override { return target_->WaitEvent(e, ms); }
  void SetEvent(Handle e) override { target_->SetEvent(e); }
  void CloseEvent(Handle e) override { target_->CloseEvent(e); }
  bool IsNameCurrent(Handle object) override { return target_->IsNameCurrent(object); }

  Handle CreateProcess(const char* path, std::uint32_t* pid, const Handle* keep,
                       int keepCount) override {
    return target_->CreateProcess(path, pid, keep, keepCount);
  }
  std::uint32_t WaitProcess(Handle p, std::uint32_t ms) override {
    return target_->WaitProcess(p, ms);
  }
  bool GetExitCodeProcess(Handle p, std::uint32_t* code) override {
    return target_->GetExitCodeProcess(p, code);
  }
  std::uint32_t GetProcessId(Handle p) override { return target_->GetProcessId(p); }
  std::uint32_t CurrentProcessId() override { return target_->CurrentProcessId(); }
  std::uint32_t ParentProcessId() override { return target_->ParentProcessId(); }
  std::uint64_t ProcessStartTime(std::uint32_t id) override {
    return target_->ProcessStartTime(id);
  }
  std::uint32_t ProcessAgeMs() override { return target_->ProcessAgeMs(); }
  void TerminateProcess(Handle p, std::uint32_t code) override {
    target_->TerminateProcess(p, code);
  }
  void CloseProcess(Handle p) override { target_->CloseProcess(p); }
  void ReapClosedProcesses(std::uint32_t ms) override { target_->ReapClosedProcesses(ms); }

  Handle StartThread(ThreadProc proc, void* arg) override {
    return target_->StartThread(proc, arg);
  }
  std::uint32_t WaitThread(Handle t, std::uint32_t ms) override {
    return target_->WaitThread(t, ms);
  }
  void CloseThread(Handle t) override { target_->CloseThread(t); }

  Handle CreateSignal() override { return target_->CreateSignal(); }
  std::uint32_t WaitSignal(Handle s, std::uint32_t ms) override {
    return target_->WaitSignal(s, ms);
  }
  void SetSignal(Handle s) override { target_->SetSignal(s); }
  void CloseSignal(Handle s) override { target_->CloseSignal(s); }

  bool GetHostExecutablePath(char* buf, std::uint32_t size) override {
    return target_->GetHostExecutablePath(buf, size);
  }
  bool PathAppend(char* path, const char* more) override { return target_->PathAppend(path, more); }
  bool FileExists(const char* path) override { return target_->FileExists(path); }
  int Utf8ToUtf16(const char* b, int len, char16_t* out, int outUnits) override {
    return target_->Utf8ToUtf16(b, len, out, outUnits);
  }
  int AnsiToUtf16(const char* b, int len, char16_t* out, int outUnits) override {
    return target_->AnsiToUtf16(b, len, out, outUnits);
  }

 private:
  Env* target_;
};

}  // namespace os
