// The module's entry for load and unload notifications. The logger is set up and torn down
// by the C runtime's static initialisation and exit list around this call.
#include "task/MainEntry.h"

namespace {

constexpr unsigned long kProcessDetach = 0;  // DLL_PROCESS_DETACH

}  // namespace

// At detach, which comes before the exit list: at process exit (reserved not null) the system
// has already ended every other thread; at an unload (reserved null) every monitor thread
// held the module until it had left our code, and one still on its way out waits for the
// loader lock held here, so a join would never end. Either way none is left to join.
extern "C" int __stdcall DllMain(void* /*instance*/, unsigned long reason, void* /*reserved*/) {
  if (reason == kProcessDetach) task::MainEntry::NoteMonitorsHaveLeft();
  return 1;
}
