// What a process leaves behind: open descriptors (POSIX) or handles (Windows), and zombie
// children (POSIX).
#pragma once

#include <cstdint>

namespace ostest {

struct ResourceCount {
  int handles = 0;
  int zombies = 0;
};

ResourceCount CountResources();

// True if pid is a child of this process that has ended and not been reaped. Always false on
// Windows.
bool IsZombieChild(std::uint32_t pid);

}  // namespace ostest
