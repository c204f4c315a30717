#include "live_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "os/trace_session.h"
#include "record_text.h"
#include "trace/trace_record.h"
#include "trace_file.h"

namespace snaptrace {
namespace {

namespace ts = os::trace_session;

// A socket that did not take a connection yet (its provider is between bind and listen, or
// its backlog is full) is tried again this often.
constexpr int kRetryMs = 100;
// Without inotify news, the directory is read again this often anyway.
constexpr int kRescanMs = 1000;

struct Connection {
  int fd;
  pid_t pid;
};

class Session {
 public:
  explicit Session(const Options& options) : options_(options) {}
  int Run();

 private:
  bool Setup();
  void Scan();
  // 1 connected, 0 try again later, -1 never (stale and removed, or not ours).
  int Connect(const std::string& name, pid_t pid);
  // False when the provider has gone.
  bool Drain(Connection& c);
  bool Emit(const std::uint8_t* bytes, std::size_t length, pid_t pid);
  void DisableAll();

  const Options& options_;
  std::string dir_;
  int signalFd_ = -1;
  int inotifyFd_ = -1;
  int saveFd_ = -1;
  std::map<std::string, Connection> connections_;  // by socket name
  std::set<std::string> pending_;                  // worth another try
  bool outputFailed_ = false;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(ts::kMaxRecordSize + 1);
};

bool Session::Setup() {
  std::string why;
  if (!ts::PrepareDirectory(&why)) {
    std::fprintf(stderr, "snaptrace: %s\n", why.c_str());
    return false;
  }
  dir_ = ts::DirectoryPath();
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signalFd_ = signalfd(-1, &stop, SFD_CLOEXEC);
  inotifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (signalFd_ < 0) {
    std::fprintf(stderr, "snaptrace: signalfd: %s\n", std::strerror(errno));
    return false;
  }
  // Without inotify the periodic rescan still finds new providers, only later.
  if (inotifyFd_ >= 0) inotify_add_watch(inotifyFd_, dir_.c_str(), IN_CREATE | IN_MOVED_TO);
  return true;
}

int Session::Connect(const std::string& name, pid_t pid) {
  const std::string path = dir_ + "/" + name;
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    close(fd);
    if (error == ECONNREFUSED && kill(pid, 0) != 0 && errno == ESRCH) {
      // Left by a provider that died without unregistering.
      unlink(path.c_str());
      std::fprintf(stderr, "snaptrace: removed stale socket %s\n", name.c_str());
      return -1;
    }
    return (error == ECONNREFUSED || error == EAGAIN || error == EINTR) ? 0 : -1;
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid()) {
    close(fd);
    return -1;
  }
  std::uint8_t message[ts::kControlMessageSize];
  ts::EncodeControl({os::kWmiEnableEvents, options_.level}, message);
  if (send(fd, message, sizeof message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message)) {
    close(fd);
    return 0;
  }
  connections_[name] = {fd, pid};
  std::fprintf(stderr, "snaptrace: enabled provider %ld at level %u\n", static_cast<long>(pid),
               options_.level);
  return 1;
}

void Session::Scan() {
  DIR* dir = opendir(dir_.c_str());
  if (!dir) return;
  std::vector<std::pair<std::string, pid_t>> found;
  while (const dirent* entry = readdir(dir)) {
    pid_t pid;
    if (ts::ParseSocketName(entry->d_name, trace::kControlGuid, &pid))
      found.emplace_back(entry->d_name, pid);
  }
  closedir(dir);
  pending_.clear();
  for (const auto& [name, pid] : found) {
    if (connections_.count(name)) continue;
    if (Connect(name, pid) == 0) pending_.insert(name);
  }
}

bool Session::Emit(const std::uint8_t* bytes, std::size_t length, pid_t pid) {
  trace::DecodedRecord record{};
  if (!trace::DecodeRecord(bytes, length, &record)) {
    std::fprintf(stderr, "snaptrace: provider %ld sent a malformed record of %zu bytes\n",
                 static_cast<long>(pid), length);
    return true;
  }
  if (saveFd_ >= 0) {
    const std::uint8_t* p = bytes;
    std::size_t left = length;
    while (left) {
      const ssize_t wrote = write(saveFd_, p, left);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        std::fprintf(stderr, "snaptrace: writing %s: %s\n", options_.saveFile.c_str(),
                     std::strerror(errno));
        return false;
      }
      p += wrote;
      left -= static_cast<std::size_t>(wrote);
    }
  }
  const std::string line = RecordLine(record);
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
    return false;
  return true;
}

bool Session::Drain(Connection& c) {
  for (;;) {
    const ssize_t got = recv(c.fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (!Emit(buffer_.data(), static_cast<std::size_t>(got), c.pid)) {
      outputFailed_ = true;
      return true;
    }
  }
}

void Session::DisableAll() {
  std::uint8_t message[ts::kControlMessageSize];
  ts::EncodeControl({os::kWmiDisableEvents, 0}, message);
  for (auto& [name, c] : connections_) {
    send(c.fd, message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(c.fd);
  }
  connections_.clear();
}

int Session::Run() {
  if (!Setup()) return 1;
  if (!options_.saveFile.empty()) {
    saveFd_ = open(options_.saveFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saveFd_ < 0 || write(saveFd_, kFileMagic, sizeof kFileMagic) != sizeof kFileMagic) {
      std::fprintf(stderr, "snaptrace: cannot write %s: %s\n", options_.saveFile.c_str(),
                   std::strerror(errno));
      return 2;
    }
  }
  Scan();
  int exitCode = 0;
  std::vector<pollfd> fds;
  std::vector<std::string> names;
  while (!outputFailed_) {
    fds.assign({{signalFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}});
    names.assign(2, std::string());
    for (const auto& [name, c] : connections_) {
      fds.push_back({c.fd, POLLIN, 0});
      names.push_back(name);
    }
    const int ready = poll(fds.data(), fds.size(), pending_.empty() ? kRescanMs : kRetryMs);
    if (ready < 0 && errno != EINTR) {
      exitCode = 1;
      break;
    }
    if (fds[0].revents) break;
    bool rescan = ready == 0;
    if (fds[1].revents) {
      char events[4096];
      while (read(inotifyFd_, events, sizeof events) > 0) {
      }
      rescan = true;
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      auto it = connections_.find(names[i]);
      if (Drain(it->second)) continue;
      std::fprintf(stderr, "snaptrace: provider %ld ended\n", static_cast<long>(it->second.pid));
      close(it->second.fd);
      connections_.erase(it);
    }
    if (rescan) Scan();
  }
  if (outputFailed_) exitCode = 1;
  DisableAll();
  if (saveFd_ >= 0) close(saveFd_);
  return exitCode;
}

}  // namespace

int RunLive(const Options& options) {
  Session session(options);
  return session.Run();
}

}  // namespace snaptrace
