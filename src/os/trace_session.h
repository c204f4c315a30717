// The per-user trace session that stands in for ETW on POSIX: what a provider process and the
// snaptrace controller agree on. POSIX builds only (the backend in posix/ and snaptrace).
//
// Directory: $XDG_RUNTIME_DIR/quorvane-trace when the user's runtime directory is sound
// (os::SoundRuntimeDir: owned by the user, mode 0700), where no other user can make a name;
// otherwise /tmp/quorvane-trace-<euid>. Either way a real directory (not a link), owned by the
// user, mode 0700. Either side creates it when it is missing and refuses it when it is anything
// else.
//
// Provider socket: <directory>/<CONTROL-GUID>.<pid>.<seq>.sock, a listening SOCK_SEQPACKET
// socket, mode 0600. The GUID is written as 8-4-4-4-12 upper-case hex digits; seq counts the
// registrations the process has made, 0 for the first. A socket file nobody listens on is a
// leftover of a provider that died; a controller that finds its pid gone removes it.
//
// Controller -> provider: ControlMessage datagrams of kControlMessageSize bytes:
//   0  u32  kControlMagic ("QVTC")
//   4  u8   kProtocolVersion
//   5  u8   code: kWmiEnableEvents (4) or kWmiDisableEvents (5)
//   6  u8   level (enable only; 0 means "none asked", the provider then takes 3)
//   7  u8   0
// Provider -> controller: each event record as one datagram whose length is the record's own
// Size (its first u16). Nothing else travels this way.
//
// Both ends check the peer's uid (SO_PEERCRED) and drop a peer of another user. A controller
// that closes its connection counts as a disable of that provider.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "os/types.h"

namespace os {
namespace trace_session {

constexpr std::uint32_t kControlMagic = 0x43545651u;  // "QVTC" as little-endian bytes
constexpr std::uint8_t kProtocolVersion = 1;
constexpr std::size_t kControlMessageSize = 8;
// A record's Size is a u16, so no datagram is longer.
constexpr std::size_t kMaxRecordSize = 65535;

struct ControlMessage {
  std::uint8_t code;
  std::uint8_t level;
};

void EncodeControl(const ControlMessage& message, std::uint8_t out[kControlMessageSize]);
// False unless the bytes are exactly one well-formed message of a known code.
bool DecodeControl(const std::uint8_t* bytes, std::size_t length, ControlMessage* out);

// "$XDG_RUNTIME_DIR/quorvane-trace" or "/tmp/quorvane-trace-<euid>", by the rule above.
std::string DirectoryPath();

// Creates the directory when missing and checks it. False with a one-line reason in *why when
// it cannot be made or is not ours alone.
bool PrepareDirectory(std::string* why);

// "BE1AE78A-5893-48B2-BC80-6538BBB499DB".
std::string GuidText(const Guid& guid);

// File name (no directory) of a provider socket.
std::string SocketName(const Guid& control, pid_t pid, unsigned seq);

// True when name is a provider socket of this control GUID; gives its pid.
bool ParseSocketName(const std::string& name, const Guid& control, pid_t* pid);

}  // namespace trace_session
}  // namespace os
