#include "os/posix/win_error.h"

#include <cerrno>

namespace os {

std::uint32_t WinErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return 0;
    case ENOENT:
      return 2;  // ERROR_FILE_NOT_FOUND
    case ENOTDIR:
      return 3;  // ERROR_PATH_NOT_FOUND
    case EMFILE:
    case ENFILE:
      return 4;  // ERROR_TOO_MANY_OPEN_FILES
    case EACCES:
    case EPERM:
      return 5;  // ERROR_ACCESS_DENIED
    case EBADF:
    case ESRCH:
      return 6;  // ERROR_INVALID_HANDLE
    case ENOMEM:
    case EAGAIN:
      return 8;  // ERROR_NOT_ENOUGH_MEMORY
    case EINVAL:
      return 87;  // ERROR_INVALID_PARAMETER
    case ENOEXEC:
      return 193;  // ERROR_BAD_EXE_FORMAT
    case ENAMETOOLONG:
      return 206;  // ERROR_FILENAME_EXCED_RANGE
    default:
      return 0x20000000u | static_cast<std::uint32_t>(error);
  }
}

}  // namespace os
