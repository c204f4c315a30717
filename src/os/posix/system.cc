// Clock, sleep, the thread's error code and the console.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "os/system_env.h"

namespace os {
namespace {

thread_local std::uint32_t t_lastError = 0;

}  // namespace

Env* Env::Default() {
  static SystemEnv env;
  return &env;
}

SystemTime SystemEnv::LocalTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  return {static_cast<std::uint16_t>(local.tm_year + 1900),
          static_cast<std::uint16_t>(local.tm_mon + 1),
          static_cast<std::uint16_t>(local.tm_wday),
          static_cast<std::uint16_t>(local.tm_mday),
          static_cast<std::uint16_t>(local.tm_hour),
          static_cast<std::uint16_t>(local.tm_min),
          static_cast<std::uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec),
          static_cast<std::uint16_t>(now.tv_nsec / 1000000)};
}

std::uint32_t SystemEnv::TickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                  static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

void SystemEnv::SleepMs(std::uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::uint32_t SystemEnv::GetLastError() { return t_lastError; }

void SystemEnv::SetLastError(std::uint32_t code) { t_lastError = code; }

void SystemEnv::ConsolePrint(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace os
