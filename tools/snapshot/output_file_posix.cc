#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace snapshot {

bool DirectoryWritable(const std::string& dir) {
  const std::string probe = dir + "/.snapshot-probe-" + std::to_string(getpid());
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  unlink(probe.c_str());
  return true;
}

bool WriteWhole(const std::string& dir, const std::string& name,
                const std::function<bool(std::FILE*)>& write) {
  const std::string temp = dir + "/." + name + ".part-" + std::to_string(getpid()) + "-" +
                           std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::FILE* file = fdopen(fd, "wb");
  if (!file) {
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  bool ok = write(file);
  ok = std::fclose(file) == 0 && ok;
  ok = ok && rename(temp.c_str(), (dir + "/" + name).c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

}  // namespace snapshot
