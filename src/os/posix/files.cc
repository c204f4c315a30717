// The host executable's path, path joining, file existence and UTF-8 conversion.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "os/posix/win_error.h"
#include "os/system_env.h"
#include "os/utf8_decode.h"

namespace os {
namespace {

constexpr std::uint32_t kErrorInsufficientBuffer = 122;

}  // namespace

bool SystemEnv::GetHostExecutablePath(char* buf, std::uint32_t size) {
  if (!buf || size == 0) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const ssize_t n = ::readlink("/proc/self/exe", buf, size - 1);
  if (n <= 0) {
    SetLastError(WinErrorFromErrno(errno));
    buf[0] = '\0';
    return false;
  }
  if (static_cast<std::uint32_t>(n) >= size - 1) {  // may have been cut short
    SetLastError(kErrorInsufficientBuffer);
    buf[0] = '\0';
    return false;
  }
  buf[n] = '\0';
  return true;
}

// Joins with exactly one '/' between the parts: leading separators of more are skipped and
// none is added after a path that already ends in one. No "." or ".." folding. A result that
// does not fit kMaxPath bytes with its NUL leaves path empty and gives false, so that a caller
// who ignores the result tests an empty path rather than the bare directory.
bool SystemEnv::PathAppend(char* path, const char* more) {
  if (!path || !more) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  while (*more == '/') ++more;
  const std::size_t head = ::strnlen(path, kMaxPath);
  if (head == kMaxPath) {
    path[0] = '\0';
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  if (*more == '\0') return true;
  const bool needSeparator = head > 0 && path[head - 1] != '/';
  const std::size_t tail = std::strlen(more);
  if (head + (needSeparator ? 1 : 0) + tail + 1 > kMaxPath) {
    path[0] = '\0';
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  std::size_t at = head;
  if (needSeparator) path[at++] = '/';
  std::memcpy(path + at, more, tail + 1);
  return true;
}

bool SystemEnv::FileExists(const char* path) {
  struct stat info {};
  if (!path || ::stat(path, &info) != 0) {
    SetLastError(path ? WinErrorFromErrno(errno) : kErrorInvalidParameter);
    return false;
  }
  return true;
}

// MultiByteToWideChar(CP_UTF8, 0, ...): a negative length means NUL-terminated, the NUL
// included; outUnits 0 asks for the size needed; a result that does not fit gives 0.
int SystemEnv::Utf8ToUtf16(const char* bytes, int length, char16_t* out, int outUnits) {
  if (!bytes || length == 0 || outUnits < 0 || (!out && outUnits > 0)) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  const std::size_t n = length < 0 ? std::strlen(bytes) + 1 : static_cast<std::size_t>(length);
  const std::size_t needed = DecodeUtf8ToUtf16(bytes, n, out, static_cast<std::size_t>(outUnits));
  if (needed > static_cast<std::size_t>(INT_MAX)) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  if (outUnits == 0) return static_cast<int>(needed);
  if (needed > static_cast<std::size_t>(outUnits)) {
    SetLastError(kErrorInsufficientBuffer);
    return 0;
  }
  return static_cast<int>(needed);
}

int SystemEnv::AnsiToUtf16(const char* bytes, int length, char16_t* out, int outUnits) {
  return Utf8ToUtf16(bytes, length, out, outUnits);
}

}  // namespace os
