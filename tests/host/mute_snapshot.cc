// A Snapshot.exe that never reads its block: it appends its process id to the file MUTE_PIDS
// names, then waits while that file exists (at most 10 minutes), so that a test can kill its
// host with the block still unread and end it by removing the file. (Wine does not end a
// killed host's children.)
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main() {
  const char* file = std::getenv("MUTE_PIDS");
  if (std::FILE* pids = std::fopen(file, "a")) {
    std::fprintf(pids, "%lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
    std::fclose(pids);
  }
  for (int waited = 0; waited < 600000 && GetFileAttributesA(file) != INVALID_FILE_ATTRIBUTES;
       waited += 50)
    Sleep(50);
  return 0;
}
