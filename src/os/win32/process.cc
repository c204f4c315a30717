// Placeholder until processes, threads, CPU times, files and text land.
#include "os/win32/win32_env.h"

namespace os {

bool Win32Env::GetSystemTimes(CpuTimes*) { return false; }
Handle Win32Env::CreateProcess(const char*, std::uint32_t*) { return nullptr; }
std::uint32_t Win32Env::WaitProcess(Handle, std::uint32_t) { return kWaitFailed; }
bool Win32Env::GetExitCodeProcess(Handle, std::uint32_t*) { return false; }
std::uint32_t Win32Env::GetProcessId(Handle) { return 0; }
void Win32Env::TerminateProcess(Handle, std::uint32_t) {}
void Win32Env::CloseProcess(Handle) {}
Handle Win32Env::StartThread(ThreadProc, void*) { return nullptr; }
std::uint32_t Win32Env::WaitThread(Handle, std::uint32_t) { return kWaitFailed; }
void Win32Env::CloseThread(Handle) {}
bool Win32Env::GetHostExecutablePath(char*, std::uint32_t) { return false; }
bool Win32Env::PathAppend(char*, const char*) { return false; }
bool Win32Env::FileAttributesReadable(const char*) { return false; }
int Win32Env::Utf8ToUtf16(const char*, int, char16_t*, int) { return 0; }

}  // namespace os
