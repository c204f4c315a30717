// The classic trace-provider calls over the per-user session of trace_session.h.
//
// A registration is a Provider: a listening socket and a transport thread that accepts
// controllers of this user, reads their enable and disable messages and calls the control
// callback on that thread. The callback's buffer is a ControllerBuffer naming the controller;
// GetTraceLoggerHandle turns it into the controller's id, which TraceEvent looks up in the
// registry to find the connection. Ids are never reused, so a handle kept after its controller
// left finds nothing and gets ERROR_INVALID_HANDLE.
//
// TraceEvent never waits for a controller: a record that finds the connection full is dropped
// (kErrorNotEnoughMemory). Log calls of every thread pass through here under two locks, so a
// slow or stopped controller must cost them no more than a failed send.
//
// Lock order: the logger's lock (held around TraceEvent and during the callback), then the
// registry's mutex. The transport thread never holds the registry's mutex while it calls the
// callback.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/system_env.h"
#include "os/trace_session.h"

namespace os {
namespace {

constexpr std::uint32_t kBufferMagic = 0x51564342u;
constexpr std::uint32_t kErrorNotEnoughMemory = 8;  // what ETW answers when its buffers are full
constexpr std::uint32_t kErrorGenFailure = 31;
constexpr std::uint32_t kErrorAlreadyExists = 183;
// Room for a burst of records while a controller catches up.
constexpr int kSendBufferBytes = 4 << 20;

// What the control callback receives as its buffer.
struct ControllerBuffer {
  std::uint32_t magic;
  TraceHandle controller;
};

struct Controller {
  TraceHandle id;
  int fd;
  const void* provider;
  std::uint8_t level;
  bool gone;  // the peer closed; TraceEvent answers ERROR_INVALID_HANDLE
};

// Every live connection of every registration in the process.
// Thread safety: all fields under mu.
struct Registry {
  std::mutex mu;
  std::vector<Controller> controllers;
  std::vector<const void*> providers;
  TraceHandle nextId = 1;
  unsigned nextSeq = 0;
};

// Constructed by the first registration, so it is destroyed after the logger's exit-list
// unregistration has joined the transport threads, and with the module when it is unloaded.
Registry& registry() {
  static Registry r;
  return r;
}

Controller* FindLocked(Registry& r, TraceHandle id) {
  for (Controller& c : r.controllers)
    if (c.id == id) return &c;
  return nullptr;
}

// One registration.
// Thread safety: Start and Stop on the registering thread; the rest on the transport thread.
class Provider {
 public:
  Provider(TraceControlCallback callback, void* context)
      : callback_(callback), context_(context), ownerPid_(getpid()) {}

  std::uint32_t Start(const Guid& control);
  void Stop();

 private:
  void Run();
  void Accept();
  // False when the controller is to be dropped.
  bool Receive(TraceHandle id, int fd);
  void Drop(TraceHandle id);
  void Call(std::uint32_t code, TraceHandle id);

  TraceControlCallback callback_;
  void* context_;
  pid_t ownerPid_;
  std::string path_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  TraceHandle enabling_ = 0;  // transport thread only
};

bool StaleSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const bool refused =
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  close(fd);
  return refused;
}

std::uint32_t Provider::Start(const Guid& control) {
  std::string why;
  if (!trace_session::PrepareDirectory(&why)) return kErrorGenFailure;
  unsigned seq;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mu);
    seq = r.nextSeq++;
  }
  const std::string path =
      trace_session::DirectoryPath() + "/" + trace_session::SocketName(control, ownerPid_, seq);
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return kErrorGenFailure;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listenFd_ < 0 || wakeFd_ < 0) return kErrorGenFailure;
  // The same name can only be left by an earlier process with our pid; nobody listens there.
  if (access(path.c_str(), F_OK) == 0) {
    if (!StaleSocket(path)) return kErrorAlreadyExists;
    unlink(path.c_str());
  }
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return kErrorGenFailure;
  path_ = path;  // ours from here on: Stop removes it
  chmod(path_.c_str(), 0600);
  if (listen(listenFd_, 16) != 0) return kErrorGenFailure;
  thread_ = std::thread(&Provider::Run, this);
  return kErrorSuccess;
}

void Provider::Stop() {
  if (getpid() != ownerPid_) {
    // A forked child: the thread and the socket name belong to the parent.
    if (thread_.joinable()) new std::thread(std::move(thread_));  // never joined, never freed
  } else {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!write(wakeFd_, &one, sizeof one);
      thread_.join();
    }
    if (!path_.empty()) unlink(path_.c_str());
  }
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.mu);
  for (auto it = r.controllers.begin(); it != r.controllers.end();) {
    if (it->provider == this) {
      close(it->fd);
      it = r.controllers.erase(it);
    } else {
      ++it;
    }
  }
  if (listenFd_ >= 0) close(listenFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

void Provider::Run() {
  std::vector<pollfd> fds;
  std::vector<TraceHandle> ids;
  for (;;) {
    fds.assign({{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}});
    ids.assign(2, 0);
    {
      Registry& r = registry();
      std::lock_guard<std::mutex> hold(r.mu);
      for (const Controller& c : r.controllers) {
        if (c.provider != this || c.gone) continue;
        fds.push_back({c.fd, POLLIN, 0});
        ids.push_back(c.id);
      }
    }
    // Controllers that TraceEvent found gone are dropped here too.
    std::vector<TraceHandle> gone;
    {
      Registry& r = registry();
      std::lock_guard<std::mutex> hold(r.mu);
      for (const Controller& c : r.controllers)
        if (c.provider == this && c.gone) gone.push_back(c.id);
    }
    for (TraceHandle id : gone) Drop(id);

    if (poll(fds.data(), fds.size(), gone.empty() ? -1 : 0) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) Accept();
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      if (!Receive(ids[i], fds[i].fd)) Drop(ids[i]);
    }
  }
}

void Provider::Accept() {
  for (;;) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid()) {
      close(fd);
      continue;
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mu);
    r.controllers.push_back({r.nextId++, fd, this, 0, false});
  }
}

bool Provider::Receive(TraceHandle id, int fd) {
  for (;;) {
    std::uint8_t bytes[64];
    const ssize_t got = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    trace_session::ControlMessage message{};
    if (!trace_session::DecodeControl(bytes, static_cast<std::size_t>(got), &message)) continue;
    if (message.code == kWmiEnableEvents) {
      {
        Registry& r = registry();
        std::lock_guard<std::mutex> hold(r.mu);
        Controller* c = FindLocked(r, id);
        if (!c) return false;
        c->level = message.level;
      }
      enabling_ = id;
      Call(kWmiEnableEvents, id);
    } else if (id == enabling_) {
      // A disable from a controller that another one has since replaced changes nothing.
      enabling_ = 0;
      Call(kWmiDisableEvents, id);
    }
  }
}

void Provider::Drop(TraceHandle id) {
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mu);
    for (auto it = r.controllers.begin(); it != r.controllers.end(); ++it) {
      if (it->id != id) continue;
      close(it->fd);
      r.controllers.erase(it);
      break;
    }
  }
  if (id == enabling_) {
    enabling_ = 0;
    Call(kWmiDisableEvents, id);
  }
}

void Provider::Call(std::uint32_t code, TraceHandle id) {
  ControllerBuffer buffer{kBufferMagic, id};
  std::uint32_t size = sizeof buffer;
  callback_(code, context_, &size, &buffer);
}

Provider* FindProviderLocked(Registry& r, TraceHandle handle) {
  for (const void* p : r.providers)
    if (reinterpret_cast<std::uintptr_t>(p) == handle)
      return static_cast<Provider*>(const_cast<void*>(p));
  return nullptr;
}

}  // namespace

std::uint32_t SystemEnv::RegisterTraceGuids(TraceControlCallback callback, void* context,
                                            const Guid& controlGuid, const Guid& /*eventClass*/,
                                            TraceHandle* registrationHandle) {
  if (!callback || !registrationHandle) return kErrorInvalidParameter;
  auto* provider = new Provider(callback, context);
  const std::uint32_t status = provider->Start(controlGuid);
  if (status != kErrorSuccess) {
    provider->Stop();
    delete provider;
    return status;
  }
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.mu);
  r.providers.push_back(provider);
  *registrationHandle = reinterpret_cast<std::uintptr_t>(provider);
  return kErrorSuccess;
}

std::uint32_t SystemEnv::UnregisterTraceGuids(TraceHandle registrationHandle) {
  Provider* provider;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mu);
    provider = FindProviderLocked(r, registrationHandle);
    if (!provider) return kErrorInvalidHandle;
    for (auto it = r.providers.begin(); it != r.providers.end(); ++it) {
      if (*it == provider) {
        r.providers.erase(it);
        break;
      }
    }
  }
  provider->Stop();
  delete provider;
  return kErrorSuccess;
}

TraceHandle SystemEnv::GetTraceLoggerHandle(void* buffer) {
  const auto* b = static_cast<const ControllerBuffer*>(buffer);
  if (!b || b->magic != kBufferMagic || b->controller == 0) {
    SetLastError(kErrorInvalidHandle);
    return kInvalidTraceHandle;
  }
  return b->controller;
}

std::uint8_t SystemEnv::GetTraceEnableLevel(TraceHandle loggerHandle) {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.mu);
  const Controller* c = FindLocked(r, loggerHandle);
  if (!c || c->gone) {
    SetLastError(kErrorInvalidHandle);
    return 0;
  }
  return c->level;
}

std::uint32_t SystemEnv::TraceEvent(TraceHandle loggerHandle, const void* record) {
  if (!record) return kErrorInvalidParameter;
  const auto* bytes = static_cast<const std::uint8_t*>(record);
  const std::size_t size = bytes[0] | (bytes[1] << 8);
  if (size < 48) return kErrorInvalidParameter;
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.mu);
  Controller* c = FindLocked(r, loggerHandle);
  if (!c || c->gone) return kErrorInvalidHandle;
  ssize_t sent;
  do {
    sent = send(c->fd, record, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent == static_cast<ssize_t>(size)) return kErrorSuccess;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return kErrorNotEnoughMemory;
  if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN || errno == ECONNREFUSED) {
    // Let the transport thread notice even if the hang-up has not woken it yet.
    c->gone = true;
    return kErrorInvalidHandle;
  }
  return kErrorGenFailure;
}

}  // namespace os
