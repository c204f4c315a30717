#include "os/trace_session.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/posix/runtime_dir.h"

namespace os {
namespace trace_session {

void EncodeControl(const ControlMessage& message, std::uint8_t out[kControlMessageSize]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(kControlMagic >> (8 * i));
  out[4] = kProtocolVersion;
  out[5] = message.code;
  out[6] = message.level;
  out[7] = 0;
}

bool DecodeControl(const std::uint8_t* bytes, std::size_t length, ControlMessage* out) {
  if (length != kControlMessageSize) return false;
  std::uint32_t magic = 0;
  for (int i = 0; i < 4; ++i) magic |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  if (magic != kControlMagic || bytes[4] != kProtocolVersion) return false;
  if (bytes[5] != kWmiEnableEvents && bytes[5] != kWmiDisableEvents) return false;
  out->code = bytes[5];
  out->level = bytes[6];
  return true;
}

namespace {

// The longest socket name: the GUID, a pid and a sequence number of ten digits each.
constexpr std::size_t kLongestSocketName = 36 + 1 + 10 + 1 + 10 + 5;

}  // namespace

std::string DirectoryPath() {
  const std::string runtime = SoundRuntimeDir();
  const std::string session = runtime + "/quorvane-trace";
  // A runtime directory too long for a socket path under it falls back like an unsound one.
  if (!runtime.empty() && session.size() + 1 + kLongestSocketName < sizeof(sockaddr_un{}.sun_path))
    return session;
  return "/tmp/quorvane-trace-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

bool PrepareDirectory(std::string* why) {
  const std::string path = DirectoryPath();
  if (mkdir(path.c_str(), 0700) == 0) {
    // The umask may have taken bits we need; the directory is new and ours.
    chmod(path.c_str(), 0700);
  } else if (errno != EEXIST) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = path + ": not a directory";
    return false;
  }
  if (st.st_uid != geteuid()) {
    *why = path + ": owned by another user";
    return false;
  }
  if ((st.st_mode & 0777) != 0700) {
    *why = path + ": mode is not 0700";
    return false;
  }
  return true;
}

std::string GuidText(const Guid& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(g.data1), g.data2, g.data3, g.data4[0], g.data4[1],
                g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

std::string SocketName(const Guid& control, pid_t pid, unsigned seq) {
  return GuidText(control) + "." + std::to_string(static_cast<long>(pid)) + "." +
         std::to_string(seq) + ".sock";
}

namespace {

// Digits only, no sign, no leading zero unless the number is 0; fits in long.
bool ParseNumber(const std::string& text, long* out) {
  if (text.empty() || text.size() > 10) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *out = value;
  return true;
}

}  // namespace

bool ParseSocketName(const std::string& name, const Guid& control, pid_t* pid) {
  const std::string prefix = GuidText(control) + ".";
  const std::string suffix = ".sock";
  if (name.size() <= prefix.size() + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  const std::string middle =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const std::size_t dot = middle.find('.');
  if (dot == std::string::npos) return false;
  long pidValue = 0;
  long seq = 0;
  if (!ParseNumber(middle.substr(0, dot), &pidValue) || !ParseNumber(middle.substr(dot + 1), &seq))
    return false;
  if (pidValue <= 0 || pidValue > 0x7fffffffL) return false;
  *pid = static_cast<pid_t>(pidValue);
  return true;
}

}  // namespace trace_session
}  // namespace os
