// Clock, sleep, the thread's error code and the console.
#include <windows.h>

#include <cstdio>

#include "os/system_env.h"

namespace os {

Env* Env::Default() {
  static SystemEnv env;
  return &env;
}

SystemTime SystemEnv::LocalTime() {
  SYSTEMTIME utc = {};
  ::GetSystemTime(&utc);
  SYSTEMTIME local = {};
  ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
  return {local.wYear, local.wMonth,  local.wDayOfWeek, local.wDay,
          local.wHour, local.wMinute, local.wSecond,    local.wMilliseconds};
}

std::uint32_t SystemEnv::TickCount() { return ::GetTickCount(); }

void SystemEnv::SleepMs(std::uint32_t ms) { ::Sleep(ms); }

std::uint32_t SystemEnv::GetLastError() { return ::GetLastError(); }

void SystemEnv::SetLastError(std::uint32_t code) { ::SetLastError(code); }

void SystemEnv::ConsolePrint(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace os
