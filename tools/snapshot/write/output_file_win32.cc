#include <windows.h>

#include "write/output_file.h"
// After windows.h, which it needs.
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "wide_path_win32.h"

namespace snapshot {
namespace {

// ".<name>.part-<24 hex digits>"
constexpr wchar_t kPartTag[] = L".part-";
constexpr std::size_t kRandomDigits = 24;
// A lock that cannot be opened for want of access is retried this often, and every wait
// for it this many milliseconds apart: a lock file a moment after its holder ended is briefly on
// its way out.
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
bool RenameOver(HANDLE file, const std::wstring& target, Existing existing) {
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(bytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = existing == Existing::kReplace ? TRUE : FALSE;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  target.copy(info->FileName, target.size());
  return SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(bytes)) != 0;
}

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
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

std::unique_ptr<OutputFolder> OutputFolder::Open(const std::string& dir, std::string* reason) {
  const std::wstring wide = Wide(dir);
  const DWORD attributes =
      wide.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::unique_ptr<OutputFolder>(new OutputFolder(-1, dir));
  const std::string quoted = "the output folder \"" + dir + "\" ";
  if (dir.empty()) {
    *reason = "the output folder is empty";
  } else if (attributes != INVALID_FILE_ATTRIBUTES) {
    *reason = quoted + "is not a directory";
  } else {
    const DWORD error = GetLastError();
    *reason = quoted + (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                            ? "does not exist"
                            : "cannot be opened (error " + std::to_string(error) + ")");
  }
  return nullptr;
}

OutputFolder::~OutputFolder() = default;

bool OutputFolder::Writable(std::string* reason) const {
  std::wstring suffix;
  const std::wstring probe =
      RandomSuffix(&suffix) ? Join(path_, L".snapshot-probe-" + suffix) : std::wstring();
  HANDLE file = probe.empty() ? INVALID_HANDLE_VALUE
                              : CreateNew(probe, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE);
  if (file == INVALID_HANDLE_VALUE) {
    *reason = "the output folder \"" + path_ + "\" cannot be written (error " +
              std::to_string(GetLastError()) + ")";
    return false;
  }
  CloseHandle(file);
  return true;
}

void OutputFolder::SweepTemporaries() const { RemoveStaleTemporaries(path_); }

bool OutputFolder::WriteWhole(const std::string& name, const std::function<bool(std::FILE*)>& write,
                              Existing existing) const {
  const std::wstring target = Join(path_, Wide(name));
  std::wstring suffix;
  if (target.empty() || !RandomSuffix(&suffix)) return false;
  const std::wstring temp = Join(path_, L"." + Wide(name) + kPartTag + suffix);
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
  ok = ok && (!pending || DeleteOnClose(handle, false)) && RenameOver(handle, target, existing);
  if (!ok) DeleteOnClose(handle, true);
  ok = std::fclose(file) == 0 && ok;
  if (!ok && !pending) DeleteFileW(temp.c_str());
  return ok;
}

bool OutputFolder::Remove(const std::string& name, std::string* reason) const {
  const std::wstring path = Join(path_, Wide(name));
  if (path.empty()) return true;
  if (DeleteFileW(path.c_str())) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND) return true;
  *reason =
      "\"" + name + "\" in the output folder cannot be replaced: " +
      (IsDirectory(path) ? std::string("it is a directory") : "error " + std::to_string(error));
  return false;
}

StillsLock::~StillsLock() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

std::unique_ptr<StillsLock> LockStills(const OutputFolder& folder, const std::string& gcid,
                                       std::chrono::steady_clock::time_point deadline,
                                       std::string* reason) {
  const std::string name = "." + gcid + ".snapshot-lock";
  const std::wstring path = Join(folder.path_, Wide(name));
  for (int denied = 0;;) {
    // Shared with nobody while held; it goes when its handle closes, at the process's end
    // however that comes.
    HANDLE lock = path.empty()
                      ? INVALID_HANDLE_VALUE
                      : CreateFileW(path.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (lock != INVALID_HANDLE_VALUE)
      return std::unique_ptr<StillsLock>(new StillsLock(reinterpret_cast<std::intptr_t>(lock), {}));
    const DWORD error = GetLastError();
    if (IsDirectory(path)) {
      *reason = "\"" + name + "\", the lock's name in the output folder, is a directory";
      return nullptr;
    }
    if (error != ERROR_SHARING_VIOLATION &&
        (error != ERROR_ACCESS_DENIED || ++denied > kLockDeniedAttempts)) {
      *reason = "the lock \"" + name + "\" in the output folder cannot be taken (error " +
                std::to_string(error) + ")";
      return nullptr;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      *reason = kLockWaitPassed;
      return nullptr;
    }
    Sleep(kLockRetryMs);
  }
}

}  // namespace snapshot
