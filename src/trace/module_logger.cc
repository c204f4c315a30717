// The module's one logger: constructed and registered during the module's static
// initialisation, before any export can be called; unregistered from the module's exit list.
#include <cstdlib>

#include "trace/EtwLogger.h"

namespace trace {
namespace {

EtwLogger g_logger(os::Env::Default());

void UnregisterAtExit() { g_logger.Unregister(); }

// Destructors of statics run after the exit list entry made here, so the lock outlives
// unregistration.
[[maybe_unused]] const bool g_registered = (g_logger.Register(), std::atexit(&UnregisterAtExit) == 0);

}  // namespace

EtwLogger& EtwLogger::Instance() { return g_logger; }

}  // namespace trace
