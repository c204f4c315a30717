// A module that starts one thread through the platform's Env, for module_hold_test_win32.cc.
// The thread waits for the event it is given, then leaves.
#include <windows.h>

#include "os/env.h"

namespace {

unsigned OS_CALLBACK WaitForStop(void* stop) {
  ::WaitForSingleObject(static_cast<HANDLE>(stop), INFINITE);
  return 0;
}

}  // namespace

// The thread's handle, or null.
extern "C" __declspec(dllexport) void* StartHeldThread(void* stop) {
  return os::Env::Default()->StartThread(&WaitForStop, stop);
}
