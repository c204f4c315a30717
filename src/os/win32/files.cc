// The host executable's path, PathAppendA, file attributes and UTF-8 conversion.
#include <shlwapi.h>
#include <windows.h>

#include "os/system_env.h"

namespace os {

bool SystemEnv::GetHostExecutablePath(char* buf, std::uint32_t size) {
  if (!buf || size == 0) return false;
  const DWORD n = ::GetModuleFileNameA(nullptr, buf, size);
  if (n == 0 || n >= size) {  // n == size: cut short
    buf[0] = '\0';
    return false;
  }
  return true;
}

bool SystemEnv::PathAppend(char* path, const char* more) {
  return ::PathAppendA(path, more) != FALSE;
}

bool SystemEnv::FileExists(const char* path) {
  return ::GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

int SystemEnv::Utf8ToUtf16(const char* bytes, int length, char16_t* out, int outUnits) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t");
  return ::MultiByteToWideChar(CP_UTF8, 0, bytes, length, reinterpret_cast<wchar_t*>(out),
                               outUnits);
}

int SystemEnv::AnsiToUtf16(const char* bytes, int length, char16_t* out, int outUnits) {
  return ::MultiByteToWideChar(CP_ACP, 0, bytes, length, reinterpret_cast<wchar_t*>(out), outUnits);
}

}  // namespace os
