// Wake-up signals: unnamed manual-reset events.
#include <windows.h>

#include "os/system_env.h"

namespace os {

Handle SystemEnv::CreateSignal() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

std::uint32_t SystemEnv::WaitSignal(Handle signal, std::uint32_t timeoutMs) {
  if (!signal) return kWaitFailed;
  return ::WaitForSingleObject(signal, timeoutMs);
}

void SystemEnv::SetSignal(Handle signal) {
  if (signal) ::SetEvent(signal);
}

void SystemEnv::CloseSignal(Handle signal) {
  if (signal) ::CloseHandle(signal);
}

}  // namespace os
