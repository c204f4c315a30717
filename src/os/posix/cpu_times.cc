// GetSystemTimes from the first line of /proc/stat; the mapping is in os/proc_stat.h.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "os/posix/win_error.h"
#include "os/proc_stat.h"
#include "os/system_env.h"

namespace os {

bool SystemEnv::GetSystemTimes(CpuTimes* times) {
  if (!times) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(WinErrorFromErrno(errno));
    return false;
  }
  // The aggregate line comes first and is far shorter than this.
  char text[1024];
  std::size_t length = 0;
  while (length < sizeof(text)) {
    const ssize_t n = ::read(fd, text + length, sizeof(text) - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
    bool lineDone = false;
    for (std::size_t i = length - static_cast<std::size_t>(n); i < length; ++i)
      lineDone = lineDone || text[i] == '\n';
    if (lineDone) break;
  }
  ::close(fd);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0 || !ParseProcStatCpu(text, length, static_cast<std::uint64_t>(hz), times)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  return true;
}

}  // namespace os
