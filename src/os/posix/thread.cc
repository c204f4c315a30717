// Threads with Windows handle semantics on pthreads. The handle and the running thread each
// hold a reference to the thread object; whichever lets go last frees it. A wait that sees
// the thread finished joins it, so a 0 from WaitThread means the thread has fully left, as
// on Windows (a module may be unloaded after it). A handle closed while its thread runs
// detaches the thread, which runs on and frees its resources when it ends.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "os/posix/handle_table.h"
#include "os/posix/win_error.h"
#include "os/system_env.h"

namespace os {
namespace {

constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// Thread safety: done and released are guarded by mu; the rest is fixed after start.
struct ThreadObject {
  ThreadProc proc = nullptr;
  void* arg = nullptr;
  pthread_t thread{};
  std::mutex mu;
  std::condition_variable finished;
  bool done = false;
  bool released = false;  // joined or detached
};

HandleTable<ThreadObject>& Threads() {
  static auto* table = new HandleTable<ThreadObject>;  // outlives exit-time callers
  return *table;
}

void* ThreadMain(void* raw) {
  auto* start = static_cast<std::shared_ptr<ThreadObject>*>(raw);
  std::shared_ptr<ThreadObject> self = std::move(*start);
  delete start;
  self->proc(self->arg);
  {
    std::lock_guard<std::mutex> hold(self->mu);
    self->done = true;
  }
  self->finished.notify_all();
  return nullptr;
}

// REQUIRES: t.mu held.
void Release(ThreadObject& t) {
  if (t.released) return;
  // Once done is set the thread only returns, so joining under the lock cannot deadlock.
  if (t.done) {
    ::pthread_join(t.thread, nullptr);
  } else {
    ::pthread_detach(t.thread);
  }
  t.released = true;
}

}  // namespace

Handle SystemEnv::StartThread(ThreadProc proc, void* arg) {
  if (!proc) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  auto object = std::make_shared<ThreadObject>();
  object->proc = proc;
  object->arg = arg;
  auto* start = new std::shared_ptr<ThreadObject>(object);
  const int rc = ::pthread_create(&object->thread, nullptr, ThreadMain, start);
  if (rc != 0) {
    delete start;
    SetLastError(WinErrorFromErrno(rc));
    return nullptr;
  }
  return Threads().Insert(std::move(object));
}

std::uint32_t SystemEnv::WaitThread(Handle thread, std::uint32_t timeoutMs) {
  std::shared_ptr<ThreadObject> t = Threads().Find(thread);
  if (!t) {
    SetLastError(kErrorInvalidHandle);
    return kWaitFailed;
  }
  std::unique_lock<std::mutex> hold(t->mu);
  auto isDone = [&t] { return t->done; };
  if (timeoutMs == kInfinite) {
    t->finished.wait(hold, isDone);
  } else if (!t->finished.wait_for(hold, std::chrono::milliseconds(timeoutMs), isDone)) {
    return kWaitTimeout;
  }
  Release(*t);
  return kWaitObject0;
}

void SystemEnv::CloseThread(Handle thread) {
  std::shared_ptr<ThreadObject> t = Threads().Remove(thread);
  if (!t) {
    SetLastError(kErrorInvalidHandle);
    return;
  }
  std::lock_guard<std::mutex> hold(t->mu);
  Release(*t);
}

}  // namespace os
