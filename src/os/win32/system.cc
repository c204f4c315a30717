// Clock, sleep, the thread's error code and the console.
#include <windows.h>

#include <cstdio>

#include "os/win32/win32_env.h"

namespace os {

Env* Env::Default() {
  static Win32Env env;
  return &env;
}

SystemTime Win32Env::LocalTime() {
  SYSTEMTIME utc = {};
  ::GetSystemTime(&utc);
  SYSTEMTIME local = {};
  ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
  return {local.wYear, local.wMonth,  local.wDayOfWeek, local.wDay,
          local.wHour, local.wMinute, local.wSecond,    local.wMilliseconds};
}

std::uint32_t Win32Env::TickCount() { return ::GetTickCount(); }

void Win32Env::SleepMs(std::uint32_t ms) { ::Sleep(ms); }

std::uint32_t Win32Env::GetLastError() { return ::GetLastError(); }

void Win32Env::SetLastError(std::uint32_t code) { ::SetLastError(code); }

void Win32Env::ConsolePrint(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace os
