#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/posix/runtime_dir.h"
#include "write/output_file.h"
#include "write/temp_file_posix.h"

namespace snapshot {
namespace {

// ".<still>.part-<16 hex digits>"
constexpr char kPartTag[] = ".part-";
// The lock of a gcid's stills: a file of this name, then the folder's device and inode and the
// gcid's hash, among the user's own named objects (out of other users' reach, so none of them
// can hold it), never in the folder; flock'ed, so it goes with its holder.
constexpr char kLockPrefix[] = "quorvane-stills-lock-";
// How often a process waiting for a gcid's lock tries again.
constexpr auto kLockRetry = std::chrono::milliseconds(10);
// Links followed on the way to the output folder, as the kernel's own limit.
constexpr int kMostLinks = 40;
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
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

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

// Whether the kernel's protected_symlinks would follow link, found in a directory parent: in a
// sticky, world-writable directory only a link of the follower or of the directory's owner.
bool MayFollow(const struct stat& parent, const struct stat& link) {
  const mode_t shared = S_ISVTX | S_IWOTH;
  return link.st_uid == geteuid() || (parent.st_mode & shared) != shared ||
         link.st_uid == parent.st_uid;
}

// Pushes the components of path onto pending, the first on top.
void PushComponents(const std::string& path, std::vector<std::string>* pending) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  pending->insert(pending->end(), parts.rbegin(), parts.rend());
}

// Opens the directory at path one component at a time, each by the descriptor of the one before
// and never through a link protected_symlinks would refuse, whatever the system's own setting.
// -1 (errno set) on failure.
int OpenFolder(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::vector<std::string> pending;
  PushComponents(path, &pending);
  Fd current(open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  int links = 0;
  while (current.get() >= 0 && !pending.empty()) {
    const std::string part = pending.back();
    pending.pop_back();
    if (part == ".") continue;
    Fd next(openat(current.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {
    }, parent{};
    if (next.get() < 0 || fstat(next.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      if (fstat(current.get(), &parent) != 0) return -1;
      if (!MayFollow(parent, st)) {
        errno = EACCES;
        return -1;
      }
      char target[PATH_MAX];
      const ssize_t n = readlinkat(next.get(), "", target, sizeof target);
      if (++links > kMostLinks || n <= 0 || n >= static_cast<ssize_t>(sizeof target)) {
        errno = ELOOP;
        return -1;
      }
      const std::string text(target, static_cast<std::size_t>(n));
      PushComponents(text, &pending);
      if (text[0] == '/') current = Fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    current = std::move(next);
  }
  return current.get() < 0 ? -1 : openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
    if (file.get() < 0 || fstat(file.get(), &opened) != 0 || !SameFile(opened, named) ||
        flock(file.get(), LOCK_EX | LOCK_NB) != 0)
      continue;
    unlinkat(dirFd, entry->d_name, 0);
  }
  closedir(dir);
}

std::unique_ptr<OutputFolder> OutputFolder::Open(const std::string& dir, std::string* reason) {
  const int fd = OpenFolder(dir);
  if (fd >= 0) return std::unique_ptr<OutputFolder>(new OutputFolder(fd, dir));
  const int error = errno;
  const std::string quoted = "the output folder \"" + dir + "\" ";
  if (dir.empty()) {
    *reason = "the output folder is empty";
  } else if (error == ENOENT) {
    *reason = quoted + "does not exist";
  } else if (error == ENOTDIR) {
    *reason = quoted + "is not a directory";
  } else if (error == EACCES) {
    *reason = quoted +
              "cannot be opened: no permission, or a link another user owns in a "
              "shared directory on its way";
  } else {
    *reason = quoted + "cannot be opened: " + std::strerror(error);
  }
  return nullptr;
}

OutputFolder::~OutputFolder() { close(static_cast<int>(handle_)); }

bool OutputFolder::Writable(std::string* reason) const {
  std::string tempName;
  Fd probe(CreateTemporary(static_cast<int>(handle_), "probe", &tempName));
  if (probe.get() < 0) {
    *reason = "the output folder \"" + path_ + "\" cannot be written: " + std::strerror(errno);
    return false;
  }
  if (!tempName.empty()) unlinkat(static_cast<int>(handle_), tempName.c_str(), 0);
  return true;
}

void OutputFolder::SweepTemporaries() const { RemoveStaleTemporaries(static_cast<int>(handle_)); }

bool OutputFolder::WriteWhole(const std::string& name, const std::function<bool(std::FILE*)>& write,
                              Existing existing) const {
  const int dirFd = static_cast<int>(handle_);
  std::string tempName;
  const int fd = CreateTemporary(dirFd, name, &tempName);
  if (fd < 0) return false;
  std::FILE* file = fdopen(fd, "wb");
  if (!file) {
    close(fd);
    if (!tempName.empty()) unlinkat(dirFd, tempName.c_str(), 0);
    return false;
  }
  bool ok = write(file);
  ok = std::fflush(file) == 0 && !std::ferror(file) && ok;
  if (ok && tempName.empty()) {
    // A name nothing holds takes the unnamed file at once, so no temporary is ever seen, even
    // by a process killed right here. A taken name is replaced through a fresh temporary.
    if (LinkAs(fd, dirFd, name.c_str())) {
      std::fclose(file);  // flushed above: the file is whole
      return true;
    }
    ok = existing == Existing::kReplace && LinkFresh(fd, dirFd, name, &tempName);
  }
  ok = std::fclose(file) == 0 && ok;
  // The file replaces whatever has its name (a planted link too) and never writes through it;
  // with kKeep it takes the name only while nothing holds it, as a link never replaces.
  if (existing == Existing::kKeep) {
    ok = ok && linkat(dirFd, tempName.c_str(), dirFd, name.c_str(), 0) == 0;
    if (!tempName.empty()) unlinkat(dirFd, tempName.c_str(), 0);
    return ok;
  }
  ok = ok && renameat(dirFd, tempName.c_str(), dirFd, name.c_str()) == 0;
  if (!ok && !tempName.empty()) unlinkat(dirFd, tempName.c_str(), 0);
  return ok;
}

bool OutputFolder::Remove(const std::string& name, std::string* reason) const {
  if (unlinkat(static_cast<int>(handle_), name.c_str(), 0) == 0 || errno == ENOENT) return true;
  const int error = errno;
  *reason = "\"" + name + "\" in the output folder cannot be replaced: " +
            (error == EISDIR ? std::string("it is a directory") : std::strerror(error));
  return false;
}

StillsLock::~StillsLock() {
  // The name goes first, while the lock is still held: a waiter that opened the file before
  // it went finds its lock on a file no longer named, and opens the name anew.
  unlink(path_.c_str());
  close(static_cast<int>(handle_));
}

std::unique_ptr<StillsLock> LockStills(const OutputFolder& folder, const std::string& gcid,
                                       std::chrono::steady_clock::time_point deadline,
                                       std::string* reason) {
  struct stat st {};
  if (fstat(static_cast<int>(folder.handle_), &st) != 0) {
    *reason = std::string("the output folder cannot be read: ") + std::strerror(errno);
    return nullptr;
  }
  // FNV-1a of the gcid, ASCII case folded: two gcids that hash alike only wait for each other.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : gcid) {
    hash ^= static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    hash *= 1099511628211ull;
  }
  char name[96];
  std::snprintf(name, sizeof name, "%s%llx-%llx-%016llx", kLockPrefix,
                static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(hash));
  // Its name can be guessed: in /dev/shm another user could make it first.
  std::string why;
  const std::string dir = os::PrivateObjectDir("/dev/shm", &why);
  if (dir.empty()) {
    *reason = "the lock on the gcid's stills cannot be taken: " + why;
    return nullptr;
  }
  const std::string path = dir + "/" + name;
  const auto refused = [&](const std::string& why) {
    *reason = "the lock on the gcid's stills (\"" + path + "\") cannot be taken: " + why;
    return nullptr;
  };
  for (;;) {
    Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (fd.get() < 0) return refused(std::strerror(errno));
    struct stat held {};
    if (fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != geteuid())
      return refused("it is not a file of this user's");
    if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      struct stat named {};
      if (stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
          named.st_ino == held.st_ino)
        return std::unique_ptr<StillsLock>(new StillsLock(fd.release(), path));
      continue;  // its holder let it go and removed the name: the name's file is the lock now
    }
    if (errno != EWOULDBLOCK) return refused(std::strerror(errno));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      *reason = kLockWaitPassed;
      return nullptr;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kLockRetry, deadline - now));
  }
}

}  // namespace snapshot
