// A non-recursive critical section. Win32: CRITICAL_SECTION; POSIX: pthread mutex.
// Thread safety: Acquire and Release from any thread; one holder at a time.
#pragma once

namespace os {

class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void Acquire();
  void Release();

 private:
  // Room for either backend's lock object, kept opaque so no system header leaks out.
  alignas(8) unsigned char storage_[64];
};

class LockHolder {
 public:
  explicit LockHolder(Lock* lock) : lock_(lock) { lock_->Acquire(); }
  ~LockHolder() { lock_->Release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  Lock* lock_;
};

}  // namespace os
