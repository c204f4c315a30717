// Plain value types shared by the platform layer and the subsystems. Layouts match the
// Windows structures they stand for, so records and shared memory are the same bytes on
// every target.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define OS_CALLBACK __stdcall
#else
#define OS_CALLBACK
#endif

namespace os {

// Opaque OS handle; null is empty. Win32: the HANDLE itself. POSIX: a backend object.
using Handle = void*;

// TRACEHANDLE.
using TraceHandle = std::uint64_t;

struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16, "GUID layout");

inline bool operator==(const Guid& a, const Guid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.data4[i] != b.data4[i]) return false;
  return true;
}

// SYSTEMTIME: eight unsigned 16-bit fields.
struct SystemTime {
  std::uint16_t year;
  std::uint16_t month;
  std::uint16_t dayOfWeek;
  std::uint16_t day;
  std::uint16_t hour;
  std::uint16_t minute;
  std::uint16_t second;
  std::uint16_t milliseconds;
};
static_assert(sizeof(SystemTime) == 16, "SYSTEMTIME layout");

// FILETIME: a 64-bit count of 100 ns units as two 32-bit halves.
struct FileTime {
  std::uint32_t low;
  std::uint32_t high;
};

struct CpuTimes {
  FileTime idle;
  FileTime kernel;  // includes idle time, as Windows reports it
  FileTime user;
};

// WMIDPREQUEST: request code, context, buffer size, buffer.
using TraceControlCallback = std::uint32_t(OS_CALLBACK*)(std::uint32_t requestCode, void* context,
                                                         std::uint32_t* bufferSize, void* buffer);

// _beginthreadex's procedure.
using ThreadProc = unsigned(OS_CALLBACK*)(void* arg);

// Windows status and wait codes the component relies on.
constexpr std::uint32_t kErrorSuccess = 0;
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorAlreadyExists = 183;
constexpr std::uint32_t kWaitObject0 = 0;
constexpr std::uint32_t kWaitTimeout = 258;
constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;
constexpr std::uint32_t kStillActive = 259;
constexpr std::uint32_t kStatusInvalidHandle = 0xC0000008u;
constexpr std::uint32_t kWmiEnableEvents = 4;
constexpr std::uint32_t kWmiDisableEvents = 5;
constexpr TraceHandle kInvalidTraceHandle = ~TraceHandle{0};

// MAX_PATH: the executable path buffer of the launch.
constexpr std::uint32_t kMaxPath = 260;

#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
constexpr const char* kExecutableSuffix = ".exe";
#else
constexpr char kPathSeparator = '/';
constexpr const char* kExecutableSuffix = "";
#endif

}  // namespace os
