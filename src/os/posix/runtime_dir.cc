#include "os/posix/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace os {

std::string SoundRuntimeDir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || dir[0] != '/') return std::string();
  struct stat st {};
  if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 07777) != 0700)
    return std::string();
  return dir;
}

std::string PrivateObjectDir(const std::string& base, std::string* why) {
  const std::string sound = SoundRuntimeDir();
  if (!sound.empty()) return sound;
  const std::string dir = base + "/quorvane-" + std::to_string(geteuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = "the folder " + dir + " cannot be made: " + std::strerror(errno);
    return std::string();
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    *why = "the folder " + dir +
           " is not a private folder of this user's (another user may have made it)";
    return std::string();
  }
  return dir;
}

}  // namespace os
