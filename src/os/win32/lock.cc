#include "os/lock.h"

#include <windows.h>

namespace os {

static_assert(sizeof(CRITICAL_SECTION) <= 64, "lock storage");

static CRITICAL_SECTION* Cs(unsigned char* storage) {
  return reinterpret_cast<CRITICAL_SECTION*>(storage);
}

Lock::Lock() { InitializeCriticalSection(Cs(storage_)); }
Lock::~Lock() { DeleteCriticalSection(Cs(storage_)); }
void Lock::Acquire() { EnterCriticalSection(Cs(storage_)); }
void Lock::Release() { LeaveCriticalSection(Cs(storage_)); }

}  // namespace os
