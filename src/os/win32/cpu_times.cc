// GetSystemTimes; kernel time includes idle time.
#include <windows.h>

#include "os/system_env.h"

namespace os {

bool SystemEnv::GetSystemTimes(CpuTimes* times) {
  FILETIME idle = {};
  FILETIME kernel = {};
  FILETIME user = {};
  if (!times || !::GetSystemTimes(&idle, &kernel, &user)) return false;
  times->idle = {idle.dwLowDateTime, idle.dwHighDateTime};
  times->kernel = {kernel.dwLowDateTime, kernel.dwHighDateTime};
  times->user = {user.dwLowDateTime, user.dwHighDateTime};
  return true;
}

}  // namespace os
