// Named mapping and named auto-reset event of the session, emulated with shared files.
//
// Both are files at NamedObjectPath (the user's runtime directory, or /dev/shm with the uid in
// the name), mode 0600, opened without following links. An existing object is used only if it
// is a regular file of this user, grants nobody else access and has the expected size; a
// refused one fails the call with ERROR_ACCESS_DENIED. The event is a one-word file (1
// signalled, 0 not) that waiters sleep on with a shared futex.
//
// A file outlives its users, unlike a Windows object: every opener of a mapping holds a shared
// flock on it, and a creator that gets the exclusive lock without waiting is its only user. It
// is told so (the last-error code is not ERROR_ALREADY_EXISTS) and judges the content itself:
// a killed host's processes that have not opened the ring yet still want their blocks in it.
// Handles are looked up in handle tables, so a closed or stale handle is refused with
// ERROR_INVALID_HANDLE, never dereferenced.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "os/posix/handle_table.h"
#include "os/posix/named_object_path.h"
#include "os/system_env.h"

namespace os {
namespace {

// A creator makes the object at size 0 and sets its size right after; an opener that sees 0 waits
// this long in total before it calls the object unsound. The same bound applies to waiting for the
// shared lock of a mapping.
constexpr int kRetries = 200;
constexpr long kRetrySleepNs = 100 * 1000;  // 0.1 ms

void Pause() {
  timespec pause{0, kRetrySleepNs};
  nanosleep(&pause, nullptr);
}

// Where the object's name led when it was opened, to tell later whether it still does.
struct NamedFile {
  ~NamedFile() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

struct SharedMemoryObject : NamedFile {
  std::uint32_t size = 0;
};

struct EventObject : NamedFile {
  ~EventObject() {
    if (word) munmap(word, kSize);
  }
  static constexpr std::uint32_t kSize = sizeof(std::uint32_t);
  std::uint32_t* word = nullptr;  // in a MAP_SHARED page; touched only atomically
};

HandleTable<SharedMemoryObject>& Mappings() {
  static auto* table = new HandleTable<SharedMemoryObject>;  // outlives exit-time callers
  return *table;
}

HandleTable<EventObject>& Events() {
  static auto* table = new HandleTable<EventObject>;
  return *table;
}

enum class OpenResult { kOpened, kCreated, kRefused, kFailed };

// Checks an object someone else may have made: ours alone, a regular file, the expected size.
// A size of 0 is a creator between creation and ftruncate, given a moment to finish.
bool Acceptable(int fd, std::uint32_t size, struct stat* st) {
  for (int attempt = 0;; ++attempt) {
    if (fstat(fd, st) != 0) return false;
    if (st->st_uid != geteuid() || (st->st_mode & 077) != 0 || !S_ISREG(st->st_mode)) return false;
    if (st->st_size == static_cast<off_t>(size)) return true;
    if (st->st_size != 0 || attempt >= kRetries) return false;
    Pause();
  }
}

// The file now holds fd, which names the object st describes.
void Hold(NamedFile* file, int fd, const struct stat& st) {
  file->fd = fd;
  file->device = st.st_dev;
  file->inode = st.st_ino;
}

// Opens the object at file->path, creating it at size if create is set and it does not exist.
OpenResult OpenFile(NamedFile* file, std::uint32_t size, bool create) {
  const char* path = file->path.c_str();
  // An object can vanish between a failed exclusive create and the open: try again a few times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (create) {
      const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        struct stat st {};
        // The umask may have taken bits away; the owner needs both.
        if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0 ||
            fstat(fd, &st) != 0) {
          close(fd);
          unlink(path);
          return OpenResult::kFailed;
        }
        Hold(file, fd, st);
        return OpenResult::kCreated;
      }
      if (errno != EEXIST) return errno == ELOOP ? OpenResult::kRefused : OpenResult::kFailed;
    }
    const int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      if (!Acceptable(fd, size, &st)) {
        close(fd);
        return OpenResult::kRefused;
      }
      Hold(file, fd, st);
      return OpenResult::kOpened;
    }
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO || errno == EACCES)
      return OpenResult::kRefused;
    if (errno != ENOENT || !create) return OpenResult::kFailed;
  }
  return OpenResult::kFailed;
}

bool Opened(OpenResult result, SystemEnv* env) {
  if (result == OpenResult::kRefused) env->SetLastError(kErrorAccessDenied);
  return result == OpenResult::kOpened || result == OpenResult::kCreated;
}

bool TakeSharedLock(int fd) {
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    Pause();
  }
  return false;
}

// The caller's mapping ends up under a shared lock; *alone when nobody else held it.
bool ShareMapping(SharedMemoryObject* shm, bool* alone) {
  *alone = flock(shm->fd, LOCK_EX | LOCK_NB) == 0;
  return TakeSharedLock(shm->fd);
}

Handle NewSharedMemory(SystemEnv* env, const char16_t* name, std::uint32_t size, bool create) {
  auto shm = std::make_shared<SharedMemoryObject>();
  shm->size = size;
  if (size == 0 || !NamedObjectPath(name, &shm->path)) {
    env->SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  bool alone = false;
  if (!Opened(OpenFile(shm.get(), size, create), env) || !ShareMapping(shm.get(), &alone))
    return nullptr;
  env->SetLastError(alone ? kErrorSuccess : kErrorAlreadyExists);
  return Mappings().Insert(std::move(shm));
}

Handle NewEvent(SystemEnv* env, const char16_t* name, bool create) {
  auto event = std::make_shared<EventObject>();
  if (!NamedObjectPath(name, &event->path)) {
    env->SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  const OpenResult result = OpenFile(event.get(), EventObject::kSize, create);
  if (!Opened(result, env)) return nullptr;
  void* page = mmap(nullptr, EventObject::kSize, PROT_READ | PROT_WRITE, MAP_SHARED, event->fd, 0);
  if (page == MAP_FAILED) return nullptr;
  event->word = static_cast<std::uint32_t*>(page);
  // Created signalled. Until this store an opener sees the lock held and waits; the wake
  // lets it go at once.
  if (result == OpenResult::kCreated) {
    __atomic_store_n(event->word, 1u, __ATOMIC_RELEASE);
    syscall(SYS_futex, event->word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  }
  return Events().Insert(std::move(event));
}

// The name leads to the file still held: it was neither removed nor replaced.
bool StillNamed(const NamedFile& file) {
  struct stat st {};
  return lstat(file.path.c_str(), &st) == 0 && st.st_dev == file.device && st.st_ino == file.inode;
}

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Takes the signal if there is one: any non-zero word counts as signalled.
bool TryTake(std::uint32_t* word) {
  std::uint32_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
  while (seen != 0) {
    if (__atomic_compare_exchange_n(word, &seen, 0u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return true;
  }
  return false;
}

}  // namespace

Handle SystemEnv::CreateSharedMemory(const char16_t* name, std::uint32_t size) {
  return NewSharedMemory(this, name, size, true);
}

Handle SystemEnv::OpenSharedMemory(const char16_t* name, std::uint32_t size) {
  return NewSharedMemory(this, name, size, false);
}

void* SystemEnv::MapView(Handle mapping, std::uint32_t size) {
  std::shared_ptr<SharedMemoryObject> shm = Mappings().Find(mapping);
  if (!shm) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  if (size == 0 || size > shm->size) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, shm->fd, 0);
  return view == MAP_FAILED ? nullptr : view;
}

void SystemEnv::UnmapView(void* view, std::uint32_t size) {
  if (view) munmap(view, size);
}

// The name stays: other processes of the session may still use the object, and a later open
// finds it (the Windows object would live on as long as they hold it, too). Closing the
// descriptor lets go of the shared lock.
void SystemEnv::CloseSharedMemory(Handle mapping) {
  if (!Mappings().Remove(mapping)) SetLastError(kErrorInvalidHandle);
}

Handle SystemEnv::CreateNamedEvent(const char16_t* name) { return NewEvent(this, name, true); }

Handle SystemEnv::OpenNamedEvent(const char16_t* name) { return NewEvent(this, name, false); }

std::uint32_t SystemEnv::WaitEvent(Handle handle, std::uint32_t timeoutMs) {
  // Held for the whole wait: a close on another thread cannot unmap the word under it.
  std::shared_ptr<EventObject> event = Events().Find(handle);
  if (!event) {
    SetLastError(kErrorInvalidHandle);
    return kWaitFailed;
  }
  const bool infinite = timeoutMs == 0xFFFFFFFFu;
  const std::int64_t deadline = MonotonicNs() + static_cast<std::int64_t>(timeoutMs) * 1000000;
  for (;;) {
    if (TryTake(event->word)) return kWaitObject0;
    timespec relative{};
    timespec* timeout = nullptr;
    if (!infinite) {
      const std::int64_t left = deadline - MonotonicNs();
      if (left <= 0) return kWaitTimeout;
      relative.tv_sec = static_cast<time_t>(left / 1000000000);
      relative.tv_nsec = static_cast<long>(left % 1000000000);
      timeout = &relative;
    }
    // Shared, not private: the sleepers are in other processes. The relative timeout is
    // measured on CLOCK_MONOTONIC and recomputed on every turn.
    if (syscall(SYS_futex, event->word, FUTEX_WAIT, 0, timeout, nullptr, 0) != 0 &&
        errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT)
      return kWaitFailed;
  }
}

void SystemEnv::SetEvent(Handle handle) {
  std::shared_ptr<EventObject> event = Events().Find(handle);
  if (!event) {
    SetLastError(kErrorInvalidHandle);
    return;
  }
  __atomic_store_n(event->word, 1u, __ATOMIC_RELEASE);
  syscall(SYS_futex, event->word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

void SystemEnv::CloseEvent(Handle handle) {
  if (!Events().Remove(handle)) SetLastError(kErrorInvalidHandle);
}

bool SystemEnv::IsNameCurrent(Handle object) {
  if (std::shared_ptr<SharedMemoryObject> shm = Mappings().Find(object)) return StillNamed(*shm);
  if (std::shared_ptr<EventObject> event = Events().Find(object)) return StillNamed(*event);
  SetLastError(kErrorInvalidHandle);
  return false;
}

}  // namespace os
