#include <windows.h>

#include "output_file.h"
// After windows.h, which it needs.
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwctype>
#include <string>
#include <vector>

#include "wide_path_win32.h"

namespace snapshot {
namespace {

// ".<name>.part-<24 hex digits>"
constexpr wchar_t kPartTag[] = L".part-";
constexpr std::size_t kRandomDigits = 24;
constexpr wchar_t kLockTag[] = L".snapshot-lock";
// A lock that cannot be opened for want of access is retried this often, this many
// milliseconds apart: a lock file a moment after its holder ended is briefly on its way out.
constexpr int kLockDeniedAttempts = 50;
constexpr DWORD kLockRetryMs = 20;

std::wstring Join(const std::string& dir, const std::wstring& name) {
  std::wstring path = Wide(dir);
  if (path.empty()) return path;
  if (path.back() != L'\\' && path.back() != L'/') path += L'\\';
  return path + name;
}

// A name nobody can guess ahead of us, from the system's random generator.
bool RandomSuffix(std::wstring* out) {
  unsigned char bytes[kRandomDigits / 2];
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

bool IsTemporaryName(const std::wstring& name) {
  const std::size_t tag = sizeof kPartTag / sizeof kPartTag[0] - 1;
  if (name.size() < 1 + tag + kRandomDigits || name[0] != L'.') return false;
  const std::size_t digits = name.size() - kRandomDigits;
  if (name.compare(digits - tag, tag, kPartTag) != 0) return false;
  for (std::size_t i = digits; i < name.size(); ++i)
    if (!std::iswxdigit(name[i]) || std::iswupper(name[i])) return false;
  return true;
}

// Creates a file that did not exist, for writing and renaming, shared with nobody: while it is
// open no other process can open or delete it.
HANDLE CreateNew(const std::wstring& path, DWORD flags) {
  return CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, flags, nullptr);
}

// Marks the open file to go when its last handle closes (a killed writer's too), or not.
bool DeleteOnClose(HANDLE file, bool remove) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &info, sizeof info) != 0;
}

// Gives the open file the name target, replacing whatever has it.
bool RenameOver(HANDLE file, const std::wstring& target) {
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(bytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  target.copy(info->FileName, target.size());
  return SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(bytes)) != 0;
}

// Removes temporaries in dir that their writer left: one still open by a live writer is shared
// with nobody, so only a dead writer's can be deleted.
void RemoveStaleTemporaries(const std::string& dir) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(Join(dir, L".*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = entry.cFileName;
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && IsTemporaryName(name))
      DeleteFileW(Join(dir, name).c_str());
  } while (FindNextFileW(find, &entry));
  FindClose(find);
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
  RemoveStaleTemporaries(dir);
  return true;
}

bool WriteWhole(const std::string& dir, const std::string& name,
                const std::function<bool(std::FILE*)>& write) {
  const std::wstring target = Join(dir, Wide(name));
  std::wstring suffix;
  if (target.empty() || !RandomSuffix(&suffix)) return false;
  const std::wstring temp = Join(dir, L"." + Wide(name) + kPartTag + suffix);
  // Not hidden: the attribute would stay with the still after the move.
  HANDLE handle = CreateNew(temp, FILE_ATTRIBUTE_NORMAL);
  if (handle == INVALID_HANDLE_VALUE) return false;
  // Until it is whole the file goes with its handle, however the process ends; where the file
  // system cannot, a named temporary is left to the next process's sweep.
  const bool pending = DeleteOnClose(handle, true);
  // Binary mode: text mode would write every 0x0A of a JPEG as 0x0D 0x0A.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  std::FILE* file = fd < 0 ? nullptr : _fdopen(fd, "wb");
  if (!file) {
    if (fd < 0) {
      CloseHandle(handle);
    } else {
      _close(fd);
    }
    if (!pending) DeleteFileW(temp.c_str());
    return false;
  }
  bool ok = write(file);
  ok = std::fflush(file) == 0 && !std::ferror(file) && ok;
  // Replaces the name, never writes through it: a reader holding the old still keeps it whole.
  ok = ok && (!pending || DeleteOnClose(handle, false)) && RenameOver(handle, target);
  if (!ok) DeleteOnClose(handle, true);
  ok = std::fclose(file) == 0 && ok;
  if (!ok && !pending) DeleteFileW(temp.c_str());
  return ok;
}

bool LockStills(const std::string& dir, const std::string& gcid) {
  const std::wstring path = Join(dir, L"." + Wide(gcid) + kLockTag);
  if (path.empty()) return false;
  for (int denied = 0;;) {
    // Shared with nobody while held; it goes when its handle closes, at the process's end
    // however that comes. The handle is never closed before.
    HANDLE lock = CreateFileW(path.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (lock != INVALID_HANDLE_VALUE) return true;
    const DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION &&
        (error != ERROR_ACCESS_DENIED || ++denied > kLockDeniedAttempts))
      return false;
    Sleep(kLockRetryMs);
  }
}

void RemoveFile(const std::string& dir, const std::string& name) {
  const std::wstring path = Join(dir, Wide(name));
  if (!path.empty()) DeleteFileW(path.c_str());
}

}  // namespace snapshot
