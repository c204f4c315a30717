// Placeholder until the trace transport lands: registration fails, so the logger stays silent.
#include "os/win32/win32_env.h"

namespace os {

std::uint32_t Win32Env::RegisterTraceGuids(TraceControlCallback, void*, const Guid&, const Guid&,
                                        TraceHandle*) { return 1; }
std::uint32_t Win32Env::UnregisterTraceGuids(TraceHandle) { return 0; }
TraceHandle Win32Env::GetTraceLoggerHandle(void*) { return kInvalidTraceHandle; }
std::uint8_t Win32Env::GetTraceEnableLevel(TraceHandle) { return 0; }
std::uint32_t Win32Env::TraceEvent(TraceHandle, const void*) { return kErrorInvalidHandle; }

}  // namespace os
