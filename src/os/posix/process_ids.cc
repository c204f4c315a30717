// This process's id and its creator's.
#include <unistd.h>

#include "os/system_env.h"

namespace os {

std::uint32_t SystemEnv::CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t SystemEnv::ParentProcessId() { return static_cast<std::uint32_t>(::getppid()); }

}  // namespace os
