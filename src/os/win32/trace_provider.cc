// The classic trace-provider calls, straight to advapi32.
#include <windows.h>
// clang-format off
#include <wmistr.h>
#include <evntrace.h>
// clang-format on

#include <mutex>
#include <new>
#include <vector>

#include "os/system_env.h"

namespace os {
namespace {

static_assert(sizeof(Guid) == sizeof(GUID), "GUID layout");
static_assert(sizeof(TraceHandle) == sizeof(TRACEHANDLE), "TRACEHANDLE");

// The GUID and the registration array stay alive for as long as the provider is registered.
struct Registration {
  GUID eventClass;
  TRACE_GUID_REGISTRATION classes[1];
  TRACEHANDLE handle;
};

// Thread safety: under mu.
struct Registrations {
  std::mutex mu;
  std::vector<Registration*> list;
};

Registrations& registrations() {
  static Registrations* r = new Registrations;  // outlives every static logger
  return *r;
}

GUID ToGuid(const Guid& g) {
  GUID out;
  static_assert(sizeof out == sizeof g, "GUID layout");
  out.Data1 = g.data1;
  out.Data2 = g.data2;
  out.Data3 = g.data3;
  for (int i = 0; i < 8; ++i) out.Data4[i] = g.data4[i];
  return out;
}

}  // namespace

std::uint32_t SystemEnv::RegisterTraceGuids(TraceControlCallback callback, void* context,
                                            const Guid& controlGuid, const Guid& eventClassGuid,
                                            TraceHandle* registrationHandle) {
  auto* reg = new (std::nothrow) Registration{};
  if (!reg) return ERROR_NOT_ENOUGH_MEMORY;
  reg->eventClass = ToGuid(eventClassGuid);
  reg->classes[0].Guid = &reg->eventClass;
  reg->classes[0].RegHandle = nullptr;
  const GUID control = ToGuid(controlGuid);
  TRACEHANDLE handle = 0;
  // Same calling convention and argument sizes; only the declared integer types differ.
  const ULONG status = ::RegisterTraceGuidsW(reinterpret_cast<WMIDPREQUEST>(callback), context,
                                             &control, 1, reg->classes, nullptr, nullptr, &handle);
  if (status != ERROR_SUCCESS) {
    delete reg;
    return status;
  }
  reg->handle = handle;
  *registrationHandle = handle;
  Registrations& r = registrations();
  std::lock_guard<std::mutex> hold(r.mu);
  r.list.push_back(reg);
  return ERROR_SUCCESS;
}

std::uint32_t SystemEnv::UnregisterTraceGuids(TraceHandle registrationHandle) {
  const ULONG status = ::UnregisterTraceGuids(registrationHandle);
  Registrations& r = registrations();
  std::lock_guard<std::mutex> hold(r.mu);
  for (auto it = r.list.begin(); it != r.list.end(); ++it) {
    if ((*it)->handle != registrationHandle) continue;
    delete *it;
    r.list.erase(it);
    break;
  }
  return status;
}

TraceHandle SystemEnv::GetTraceLoggerHandle(void* buffer) { return ::GetTraceLoggerHandle(buffer); }

std::uint8_t SystemEnv::GetTraceEnableLevel(TraceHandle loggerHandle) {
  return ::GetTraceEnableLevel(loggerHandle);
}

std::uint32_t SystemEnv::TraceEvent(TraceHandle loggerHandle, const void* record) {
  return ::TraceEvent(loggerHandle, static_cast<PEVENT_TRACE_HEADER>(const_cast<void*>(record)));
}

}  // namespace os
