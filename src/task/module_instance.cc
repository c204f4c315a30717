// The module's one task manager, created on first use and never destroyed.
#include "task/MainEntry.h"

namespace task {
namespace {

MainEntry* g_instance = nullptr;

// The module can be unloaded while a supervision thread runs: its exit list stops them all
// first. Made with the object, after the logger, so it runs before the logger unregisters.
struct JoinMonitorsAtExit {
  ~JoinMonitorsAtExit() { g_instance->JoinMonitors(); }
};

}  // namespace

MainEntry* MainEntry::GetInstance() {
  if (!g_instance) {
    g_instance = new MainEntry(os::Env::Default(), &trace::EtwLogger::Instance());
    static JoinMonitorsAtExit joinAtExit;
  }
  return g_instance;
}

}  // namespace task
