#include <windows.h>

#include <string>

#include "input/input_file.h"
#include "wide_path_win32.h"

namespace snapshot {

std::unique_ptr<InputFile> InputFile::Open(const std::string& path, std::string* fault) {
  const std::wstring wide = Wide(path);
  if (wide.empty()) {
    *fault = "is no valid path";
    return nullptr;
  }
  // Others may read and replace it meanwhile; this handle keeps the file that was opened.
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    *fault = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                 ? "does not exist"
                 : "cannot be opened (error " + std::to_string(error) + ")";
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  LARGE_INTEGER size{};
  const bool regular = GetFileType(file) == FILE_TYPE_DISK &&
                       GetFileInformationByHandle(file, &info) &&
                       !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                       GetFileSizeEx(file, &size) && size.QuadPart > 0;
  if (!regular) {
    *fault = GetFileType(file) != FILE_TYPE_DISK ? "is a device or pipe, not a regular file"
             : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "is a directory"
                                                                  : "is empty";
    CloseHandle(file);
    return nullptr;
  }
  return std::unique_ptr<InputFile>(
      new InputFile(reinterpret_cast<std::intptr_t>(file), size.QuadPart));
}

InputFile::~InputFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

std::int64_t InputFile::ReadAt(std::int64_t offset, std::uint8_t* data, std::int64_t size) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xffffffff);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  const DWORD want = static_cast<DWORD>(size > 0x40000000 ? 0x40000000 : size);
  if (ReadFile(reinterpret_cast<HANDLE>(handle_), data, want, &read, &at)) return read;
  return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

}  // namespace snapshot
