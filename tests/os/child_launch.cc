#include "child_launch.h"

#include <cstdlib>
#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#undef CreateProcess  // the Env member, not the Win32 macro
#endif

#include "child_mode.h"

namespace ostest {
namespace {

void SetMode(const char* mode) {
#if defined(_WIN32)
  ::SetEnvironmentVariableA(kChildModeVariable, mode);
#else
  if (mode) {
    ::setenv(kChildModeVariable, mode, 1);
  } else {
    ::unsetenv(kChildModeVariable);
  }
#endif
}

}  // namespace

os::Handle LaunchChild(os::Env* env, const std::string& mode, std::uint32_t* pid) {
  static std::mutex launching;
  std::lock_guard<std::mutex> hold(launching);
  char self[os::kMaxPath] = {};
  if (!env->GetHostExecutablePath(self, sizeof(self))) return nullptr;
  std::uint32_t ignored = 0;
  SetMode(mode.c_str());
  os::Handle h = env->CreateProcess(self, pid ? pid : &ignored, nullptr, 0);
  SetMode(nullptr);
  return h;
}

}  // namespace ostest
