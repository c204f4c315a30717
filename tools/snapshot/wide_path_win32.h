// A UTF-8 path as Windows' wide file calls take it (Windows build only). Narrow paths would be
// read in the ANSI code page, never UTF-8, so every file call of the process is wide.
#pragma once

#include <windows.h>

#include <string>

namespace snapshot {

// Empty for text that is not valid UTF-8.
inline std::wstring Wide(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                    static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      out.data(), n);
  return out;
}

}  // namespace snapshot
