// The module's one task manager, created on first use and never destroyed.
#include <cstdlib>

#include "task/MainEntry.h"

namespace task {
namespace {

MainEntry* g_instance = nullptr;

// The module can be unloaded while a supervision thread runs: stop them all first.
void JoinMonitorsAtExit() { g_instance->JoinMonitors(); }

}  // namespace

MainEntry* MainEntry::GetInstance() {
  if (!g_instance) {
    g_instance = new MainEntry(os::Env::Default(), &trace::EtwLogger::Instance());
    std::atexit(&JoinMonitorsAtExit);
  }
  return g_instance;
}

}  // namespace task
