// Wake-up signals: a flag under a mutex with a condition variable, looked up through the
// handle table like every other backend object.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "os/posix/handle_table.h"
#include "os/system_env.h"

namespace os {
namespace {

constexpr std::uint32_t kForever = 0xFFFFFFFFu;

// Thread safety: set is guarded by mu.
struct SignalObject {
  std::mutex mu;
  std::condition_variable changed;
  bool set = false;
};

HandleTable<SignalObject>& Signals() {
  static auto* table = new HandleTable<SignalObject>;  // outlives exit-time callers
  return *table;
}

}  // namespace

Handle SystemEnv::CreateSignal() { return Signals().Insert(std::make_shared<SignalObject>()); }

std::uint32_t SystemEnv::WaitSignal(Handle signal, std::uint32_t timeoutMs) {
  std::shared_ptr<SignalObject> s = Signals().Find(signal);
  if (!s) {
    SetLastError(kErrorInvalidHandle);
    return kWaitFailed;
  }
  std::unique_lock<std::mutex> hold(s->mu);
  auto isSet = [&s] { return s->set; };
  if (timeoutMs == kForever) {
    s->changed.wait(hold, isSet);
  } else if (!s->changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), isSet)) {
    return kWaitTimeout;
  }
  return kWaitObject0;
}

void SystemEnv::SetSignal(Handle signal) {
  std::shared_ptr<SignalObject> s = Signals().Find(signal);
  if (!s) {
    SetLastError(kErrorInvalidHandle);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(s->mu);
    s->set = true;
  }
  s->changed.notify_all();
}

void SystemEnv::CloseSignal(Handle signal) {
  if (!Signals().Remove(signal)) SetLastError(kErrorInvalidHandle);
}

}  // namespace os
