#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "input/input_file.h"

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

std::unique_ptr<InputFile> InputFile::Open(const std::string& path, std::string* fault) {
  // Non-blocking, so a fifo or a device swapped in for the file cannot hold the open.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *fault = errno == ENOENT ? "does not exist"
                             : std::string("cannot be opened: ") + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *fault = std::string("cannot be read: ") + std::strerror(errno);
  } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    *fault = "is a fifo or socket, not a regular file";
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    *fault = "is a device, not a regular file";
  } else if (S_ISDIR(st.st_mode)) {
    *fault = "is a directory";
  } else if (!S_ISREG(st.st_mode)) {
    *fault = "is not a regular file";
  } else if (KernelFileSystem(fd)) {
    *fault =
        "is a file of the kernel's own file systems (proc, sys and the like), not a "
        "regular file";
  } else if (st.st_size == 0) {
    *fault = "is empty";
  } else {
    return std::unique_ptr<InputFile>(new InputFile(fd, st.st_size));
  }
  close(fd);
  return nullptr;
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
