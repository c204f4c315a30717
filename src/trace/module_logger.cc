// The module's one logger: constructed and registered during the module's static
// initialisation, before any export can be called; unregistered from the module's exit list.
#include "trace/EtwLogger.h"

namespace trace {
namespace {

EtwLogger g_logger(os::Env::Default());

// Registers on construction; its destructor is the exit-list entry, bound to this module so
// it runs when the module is unloaded as well as when the process ends. Constructed after the
// logger, it is destroyed before it, so the lock outlives unregistration.
struct Registration {
  Registration() { g_logger.Register(); }
  ~Registration() { g_logger.Unregister(); }
};
Registration g_registration;

}  // namespace

EtwLogger& EtwLogger::Instance() { return g_logger; }

}  // namespace trace
