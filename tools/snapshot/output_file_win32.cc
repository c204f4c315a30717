#include <windows.h>

#include "output_file.h"
// After windows.h, which it needs.
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

namespace snapshot {
namespace {

// Narrow paths are in the ANSI code page on Windows, never UTF-8: every file call is wide.
std::wstring Wide(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                    static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      out.data(), n);
  return out;
}

std::wstring Join(const std::string& dir, const std::wstring& name) {
  std::wstring path = Wide(dir);
  if (path.empty()) return path;
  if (path.back() != L'\\' && path.back() != L'/') path += L'\\';
  return path + name;
}

// A name nobody can guess ahead of us, from the system's random generator.
bool RandomSuffix(std::wstring* out) {
  unsigned char bytes[12];
  if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return false;
  }
  static const wchar_t kHex[] = L"0123456789abcdef";
  out->clear();
  for (unsigned char b : bytes) {
    *out += kHex[b >> 4];
    *out += kHex[b & 15];
  }
  return true;
}

// Creates a file that did not exist, for writing, shared with nobody.
HANDLE CreateNew(const std::wstring& path, DWORD flags) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, flags, nullptr);
}

}  // namespace

bool DirectoryWritable(const std::string& dir) {
  std::wstring suffix;
  if (!RandomSuffix(&suffix)) return false;
  const std::wstring probe = Join(dir, L".snapshot-probe-" + suffix);
  if (probe.empty()) return false;
  HANDLE file = CreateNew(probe, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

bool WriteWhole(const std::string& dir, const std::string& name,
                const std::function<bool(std::FILE*)>& write) {
  const std::wstring target = Join(dir, Wide(name));
  std::wstring suffix;
  if (target.empty() || !RandomSuffix(&suffix)) return false;
  const std::wstring temp = Join(dir, L"." + Wide(name) + L".part-" + suffix);
  // Not hidden: the attribute would stay with the still after the move.
  HANDLE handle = CreateNew(temp, FILE_ATTRIBUTE_NORMAL);
  if (handle == INVALID_HANDLE_VALUE) return false;
  // Binary mode: text mode would write every 0x0A of a JPEG as 0x0D 0x0A.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  std::FILE* file = fd < 0 ? nullptr : _fdopen(fd, "wb");
  if (!file) {
    if (fd < 0) {
      CloseHandle(handle);
    } else {
      _close(fd);
    }
    DeleteFileW(temp.c_str());
    return false;
  }
  bool ok = write(file);
  ok = std::fclose(file) == 0 && ok;
  // Replaces the name, never writes through it: a reader holding the old still keeps it whole.
  ok = ok && MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
  if (!ok) DeleteFileW(temp.c_str());
  return ok;
}

void RemoveFile(const std::string& dir, const std::string& name) {
  const std::wstring path = Join(dir, Wide(name));
  if (!path.empty()) DeleteFileW(path.c_str());
}

}  // namespace snapshot
