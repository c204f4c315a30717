// Placeholder until processes, threads, CPU times, files and text land.
#include "os/posix/posix_env.h"

namespace os {

bool PosixEnv::GetSystemTimes(CpuTimes*) { return false; }
Handle PosixEnv::CreateProcess(const char*, std::uint32_t*) { return nullptr; }
std::uint32_t PosixEnv::WaitProcess(Handle, std::uint32_t) { return kWaitFailed; }
bool PosixEnv::GetExitCodeProcess(Handle, std::uint32_t*) { return false; }
std::uint32_t PosixEnv::GetProcessId(Handle) { return 0; }
void PosixEnv::TerminateProcess(Handle, std::uint32_t) {}
void PosixEnv::CloseProcess(Handle) {}
Handle PosixEnv::StartThread(ThreadProc, void*) { return nullptr; }
std::uint32_t PosixEnv::WaitThread(Handle, std::uint32_t) { return kWaitFailed; }
void PosixEnv::CloseThread(Handle) {}
bool PosixEnv::GetHostExecutablePath(char*, std::uint32_t) { return false; }
bool PosixEnv::PathAppend(char*, const char*) { return false; }
bool PosixEnv::FileAttributesReadable(const char*) { return false; }
int PosixEnv::Utf8ToUtf16(const char*, int, char16_t*, int) { return 0; }

}  // namespace os
