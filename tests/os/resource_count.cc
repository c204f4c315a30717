#include "resource_count.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace ostest {

#if defined(_WIN32)

ResourceCount CountResources() {
  ResourceCount count;
  DWORD handles = 0;
  if (::GetProcessHandleCount(::GetCurrentProcess(), &handles))
    count.handles = static_cast<int>(handles);
  return count;
}

bool IsZombieChild(std::uint32_t) { return false; }

#else

namespace {

// State and parent of a process from /proc/<pid>/stat; false if it does not exist.
bool ReadStat(long pid, char* state, long* parent) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
  FILE* f = std::fopen(path, "re");
  if (!f) return false;
  char text[512] = {};
  const size_t n = std::fread(text, 1, sizeof(text) - 1, f);
  std::fclose(f);
  text[n] = '\0';
  const char* close = std::strrchr(text, ')');  // the command name may hold anything
  return close && std::sscanf(close + 1, " %c %ld", state, parent) == 2;
}

}  // namespace

ResourceCount CountResources() {
  ResourceCount count;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count.handles;
    ::closedir(dir);
    --count.handles;  // the directory's own descriptor
  }
  if (DIR* proc = ::opendir("/proc")) {
    const long self = static_cast<long>(::getpid());
    while (dirent* entry = ::readdir(proc)) {
      const long pid = std::strtol(entry->d_name, nullptr, 10);
      char state = 0;
      long parent = 0;
      if (pid > 0 && ReadStat(pid, &state, &parent) && parent == self && state == 'Z')
        ++count.zombies;
    }
    ::closedir(proc);
  }
  return count;
}

bool IsZombieChild(std::uint32_t pid) {
  char state = 0;
  long parent = 0;
  return ReadStat(static_cast<long>(pid), &state, &parent) && state == 'Z' &&
         parent == static_cast<long>(::getpid());
}

#endif

}  // namespace ostest
