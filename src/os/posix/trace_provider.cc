// Placeholder until the trace transport lands: registration fails, so the logger stays silent.
#include "os/posix/posix_env.h"

namespace os {

std::uint32_t PosixEnv::RegisterTraceGuids(TraceControlCallback, void*, const Guid&, const Guid&,
                                        TraceHandle*) { return 1; }
std::uint32_t PosixEnv::UnregisterTraceGuids(TraceHandle) { return 0; }
TraceHandle PosixEnv::GetTraceLoggerHandle(void*) { return kInvalidTraceHandle; }
std::uint8_t PosixEnv::GetTraceEnableLevel(TraceHandle) { return 0; }
std::uint32_t PosixEnv::TraceEvent(TraceHandle, const void*) { return kErrorInvalidHandle; }

}  // namespace os
