#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "input_file.h"

namespace snapshot {
namespace {

// File systems whose files are the kernel's own: reading them blocks, never ends or takes
// what was meant for another reader (/proc/kmsg), though they pass for regular files.
bool KernelFileSystem(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return true;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::unique_ptr<InputFile> InputFile::Open(const std::string& path) {
  // Non-blocking, so a fifo or a device swapped in for the file cannot hold the open.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  if (!regular || KernelFileSystem(fd)) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<InputFile>(new InputFile(fd, st.st_size));
}

InputFile::~InputFile() { close(static_cast<int>(handle_)); }

std::int64_t InputFile::ReadAt(std::int64_t offset, std::uint8_t* data, std::int64_t size) const {
  for (;;) {
    const ssize_t n = pread(static_cast<int>(handle_), data, static_cast<std::size_t>(size),
                            static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace snapshot
