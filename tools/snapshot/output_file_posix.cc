#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "output_file.h"
#include "temp_file_posix.h"

namespace snapshot {
namespace {

// ".<still>.part-<16 hex digits>"
constexpr char kPartTag[] = ".part-";
constexpr std::size_t kRandomDigits = 16;
// A named temporary untouched this long, and unlocked, has lost its writer: the lock is taken
// right after the name is made.
constexpr std::time_t kStaleSeconds = 2;
constexpr int kNameAttempts = 16;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string RandomDigits() {
  std::uint64_t value = 0;
  if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string digits;
  for (std::size_t i = 0; i < kRandomDigits; ++i) digits += kHex[(value >> (4 * i)) & 15];
  return digits;
}

bool IsTemporaryName(const char* name) {
  const std::size_t length = std::strlen(name);
  const std::size_t tag = sizeof kPartTag - 1;
  if (name[0] != '.' || length < 1 + tag + kRandomDigits) return false;
  const char* digits = name + length - kRandomDigits;
  if (std::strncmp(digits - tag, kPartTag, tag) != 0) return false;
  for (std::size_t i = 0; i < kRandomDigits; ++i)
    if (!digits[i] || !std::strchr("0123456789abcdef", digits[i])) return false;
  return true;
}

// Gives the unnamed file the name; false when the name is taken (linkat never replaces).
bool LinkAs(int fd, int dirFd, const char* name) {
  if (linkat(fd, "", dirFd, name, AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  // AT_EMPTY_PATH wants a capability most users lack; the descriptor's /proc link does not.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return linkat(AT_FDCWD, self.c_str(), dirFd, name, AT_SYMLINK_FOLLOW) == 0;
}

// Gives the unnamed file a fresh name; the name stays ours alone, as linkat never replaces.
bool LinkFresh(int fd, int dirFd, const std::string& name, std::string* tempName) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string digits = RandomDigits();
    if (digits.empty()) return false;
    *tempName = "." + name + kPartTag + digits;
    if (LinkAs(fd, dirFd, tempName->c_str())) return true;
    if (errno != EEXIST) break;
  }
  tempName->clear();
  return false;
}

}  // namespace

int CreateNamedTemporary(int dirFd, const std::string& name, std::string* tempName) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string digits = RandomDigits();
    if (digits.empty()) break;
    *tempName = "." + name + kPartTag + digits;
    const int fd = openat(dirFd, tempName->c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      flock(fd, LOCK_EX);
      return fd;
    }
    if (errno != EEXIST) break;
  }
  tempName->clear();
  return -1;
}

int CreateTemporary(int dirFd, const std::string& name, std::string* tempName) {
  tempName->clear();
  const int fd = openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) {
    flock(fd, LOCK_EX);  // holds once it has a name
    return fd;
  }
  return CreateNamedTemporary(dirFd, name, tempName);
}

void RemoveStaleTemporaries(int dirFd) {
  const int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* dir = fdopendir(listFd);
  if (!dir) {
    close(listFd);
    return;
  }
  const std::time_t now = std::time(nullptr);
  while (dirent* entry = readdir(dir)) {
    if (!IsTemporaryName(entry->d_name)) continue;
    struct stat named {};
    if (fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(named.st_mode) || named.st_uid != geteuid() ||
        now - named.st_mtime < kStaleSeconds)
      continue;
    Fd file(openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (file.get() < 0 || fstat(file.get(), &opened) != 0 || opened.st_ino != named.st_ino ||
        opened.st_dev != named.st_dev || flock(file.get(), LOCK_EX | LOCK_NB) != 0)
      continue;
    unlinkat(dirFd, entry->d_name, 0);
  }
  closedir(dir);
}

bool DirectoryWritable(const std::string& dir) {
  Fd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return false;
  RemoveStaleTemporaries(dirFd.get());
  std::string tempName;
  Fd probe(CreateTemporary(dirFd.get(), "probe", &tempName));
  if (probe.get() < 0) return false;
  if (!tempName.empty()) unlinkat(dirFd.get(), tempName.c_str(), 0);
  return true;
}

bool WriteWhole(const std::string& dir, const std::string& name,
                const std::function<bool(std::FILE*)>& write) {
  Fd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return false;
  std::string tempName;
  const int fd = CreateTemporary(dirFd.get(), name, &tempName);
  if (fd < 0) return false;
  std::FILE* file = fdopen(fd, "wb");
  if (!file) {
    close(fd);
    if (!tempName.empty()) unlinkat(dirFd.get(), tempName.c_str(), 0);
    return false;
  }
  bool ok = write(file);
  ok = std::fflush(file) == 0 && !std::ferror(file) && ok;
  if (ok && tempName.empty()) {
    // A name nothing holds takes the unnamed file at once, so no temporary is ever seen, even
    // by a process killed right here. A taken name is replaced through a fresh temporary.
    if (LinkAs(fd, dirFd.get(), name.c_str())) {
      std::fclose(file);  // flushed above: the still is whole
      return true;
    }
    ok = LinkFresh(fd, dirFd.get(), name, &tempName);
  }
  ok = std::fclose(file) == 0 && ok;
  // The still replaces whatever has its name (a planted link too) and never writes through it.
  ok = ok && renameat(dirFd.get(), tempName.c_str(), dirFd.get(), name.c_str()) == 0;
  if (!ok && !tempName.empty()) unlinkat(dirFd.get(), tempName.c_str(), 0);
  return ok;
}

void RemoveFile(const std::string& dir, const std::string& name) {
  Fd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) unlinkat(dirFd.get(), name.c_str(), 0);
}

}  // namespace snapshot
