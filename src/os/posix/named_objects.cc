// Named mapping and named auto-reset event of the session, emulated with POSIX shared memory.
//
// Both are shm objects named "/" + the UTF-8 name, mode 0600. An existing object is used
// only if it belongs to this user, grants nobody else access and has the expected size; the
// event is a one-word object (1 signalled, 0 not) that waiters sleep on with a shared futex.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>

#include "os/system_env.h"
#include "os/utf8_encode.h"

namespace os {
namespace {

// A creator makes the object at size 0 and sets its size right after; an opener that sees 0
// waits this long in total before it calls the object foreign.
constexpr int kSizeRetries = 200;
constexpr long kSizeRetrySleepNs = 100 * 1000;  // 0.1 ms

struct SharedMemory {
  int fd;
  std::uint32_t size;
};

struct Event {
  int fd;
  std::uint32_t* word;  // in a MAP_SHARED page; touched only atomically
};

constexpr std::uint32_t kEventSize = sizeof(std::uint32_t);

// "/" + name in UTF-8; false for an empty name, a slash, a NUL or a lone surrogate.
bool ShmName(const char16_t* name, std::string* out) {
  if (!name || !*name) return false;
  out->assign(1, '/');
  std::size_t units = 0;
  for (; name[units]; ++units)
    if (name[units] == u'/') return false;
  if (!AppendUtf16AsUtf8(name, units, out)) return false;
  return out->size() <= 255;
}

// Checks an object someone else may have made: ours alone and of the expected size. A size of
// 0 is a creator between shm_open and ftruncate, given a moment to finish.
bool Acceptable(int fd, std::uint32_t size) {
  for (int attempt = 0;; ++attempt) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size == static_cast<off_t>(size)) return true;
    if (st.st_size != 0 || attempt >= kSizeRetries) return false;
    timespec pause{0, kSizeRetrySleepNs};
    nanosleep(&pause, nullptr);
  }
}

// Opens the object by name, creating it at size if create is set and it does not exist.
// *created tells which happened. -1 on failure or when an existing object is refused.
int OpenObject(const char16_t* name, std::uint32_t size, bool create, bool* created) {
  std::string shmName;
  if (!ShmName(name, &shmName) || size == 0) return -1;
  *created = false;
  // An object can vanish between a failed exclusive create and the open: try again a few times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (create) {
      const int fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        // The umask may have taken bits away; the owner needs both.
        if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
          close(fd);
          shm_unlink(shmName.c_str());
          return -1;
        }
        *created = true;
        return fd;
      }
      if (errno != EEXIST) return -1;
    }
    const int fd = shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd >= 0) {
      if (Acceptable(fd, size)) return fd;
      close(fd);
      return -1;
    }
    if (errno != ENOENT || !create) return -1;
  }
  return -1;
}

Handle NewSharedMemory(const char16_t* name, std::uint32_t size, bool create) {
  bool created = false;
  const int fd = OpenObject(name, size, create, &created);
  if (fd < 0) return nullptr;
  auto* shm = new (std::nothrow) SharedMemory{fd, size};
  if (!shm) close(fd);
  return shm;
}

Handle NewEvent(const char16_t* name, bool create) {
  bool created = false;
  const int fd = OpenObject(name, kEventSize, create, &created);
  if (fd < 0) return nullptr;
  void* page = mmap(nullptr, kEventSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  auto* event = new (std::nothrow) Event{fd, static_cast<std::uint32_t*>(page)};
  if (!event) {
    munmap(page, kEventSize);
    close(fd);
    return nullptr;
  }
  // Created signalled. Until this store an opener sees the lock held and waits; the wake
  // lets it go at once.
  if (created) {
    __atomic_store_n(event->word, 1u, __ATOMIC_RELEASE);
    syscall(SYS_futex, event->word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  }
  return event;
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
  return NewSharedMemory(name, size, true);
}

Handle SystemEnv::OpenSharedMemory(const char16_t* name, std::uint32_t size) {
  return NewSharedMemory(name, size, false);
}

void* SystemEnv::MapView(Handle mapping, std::uint32_t size) {
  auto* shm = static_cast<SharedMemory*>(mapping);
  if (!shm || size == 0 || size > shm->size) return nullptr;
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, shm->fd, 0);
  return view == MAP_FAILED ? nullptr : view;
}

void SystemEnv::UnmapView(void* view, std::uint32_t size) {
  if (view) munmap(view, size);
}

// The name stays: other processes of the session may still use the object, and a later open
// finds it (the Windows object would live on as long as they hold it, too).
void SystemEnv::CloseSharedMemory(Handle mapping) {
  auto* shm = static_cast<SharedMemory*>(mapping);
  if (!shm) return;
  close(shm->fd);
  delete shm;
}

Handle SystemEnv::CreateNamedEvent(const char16_t* name) { return NewEvent(name, true); }

Handle SystemEnv::OpenNamedEvent(const char16_t* name) { return NewEvent(name, false); }

std::uint32_t SystemEnv::WaitEvent(Handle handle, std::uint32_t timeoutMs) {
  auto* event = static_cast<Event*>(handle);
  if (!event) return kWaitFailed;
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
  auto* event = static_cast<Event*>(handle);
  if (!event) return;
  __atomic_store_n(event->word, 1u, __ATOMIC_RELEASE);
  syscall(SYS_futex, event->word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

void SystemEnv::CloseEvent(Handle handle) {
  auto* event = static_cast<Event*>(handle);
  if (!event) return;
  munmap(event->word, kEventSize);
  close(event->fd);
  delete event;
}

}  // namespace os
