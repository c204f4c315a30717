// The module's one task manager, created on first use and never destroyed.
#include "task/MainEntry.h"

namespace task {
namespace {

MainEntry* g_instance = nullptr;
bool g_monitorsHaveLeft = false;

// The module can be unloaded while a monitor thread runs: its exit list stops and joins
// them all first, unless the loader has said that none is in our code any more. Made with the
// object, after the logger, so it runs before the logger unregisters.
struct JoinMonitorsAtExit {
  ~JoinMonitorsAtExit() {
    if (g_monitorsHaveLeft) {
      g_instance->ReleaseEndedMonitors();
    } else {
      g_instance->JoinMonitors();
    }
  }
};

}  // namespace

void MainEntry::NoteMonitorsHaveLeft() { g_monitorsHaveLeft = true; }

MainEntry* MainEntry::GetInstance() {
  if (!g_instance) {
    g_instance = new MainEntry(os::Env::Default(), &trace::EtwLogger::Instance());
    static JoinMonitorsAtExit joinAtExit;
  }
  return g_instance;
}

}  // namespace task
