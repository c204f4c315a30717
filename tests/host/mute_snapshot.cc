// A Snapshot.exe that never reads its block: it appends its process id to the file MUTE_PIDS
// names, then waits until the file MUTE_STOP names exists (at most 10 minutes), so that a test
// can kill its host with the block still unread. (Wine does not end a killed host's children.)
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main() {
  if (std::FILE* pids = std::fopen(std::getenv("MUTE_PIDS"), "a")) {
    std::fprintf(pids, "%lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
    std::fclose(pids);
  }
  const char* stop = std::getenv("MUTE_STOP");
  for (int waited = 0; waited < 600000; waited += 50) {
    if (stop && GetFileAttributesA(stop) != INVALID_FILE_ATTRIBUTES) break;
    Sleep(50);
  }
  return 0;
}
