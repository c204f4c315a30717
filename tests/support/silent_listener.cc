/*
 * Opens a loopback port that completes TCP connections but makes no accept call, so a client can
 * connect and send, and then waits for an answer. The constructor sets socket_ and port_ only once
 * the socket listens and its port is known, which leaves ok() false otherwise. Close gives the
 * socket up and does nothing when repeated.
 */
#include "support/silent_listener.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace testing_support {
namespace {

#if defined(_WIN32)
using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;
void CloseSocket(Socket s) { closesocket(s); }
#else
using Socket = int;
const Socket kNoSocket = -1;
void CloseSocket(Socket s) { close(s); }
#endif

}  // namespace

SilentListener::SilentListener() {
#if defined(_WIN32)
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
#endif
    // Not inherited: a child holding it would keep the connections from being reset.
#if defined(_WIN32)
  const Socket s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == kNoSocket) return;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
#else
  const Socket s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s == kNoSocket) return;
#endif
  // sin_port stays 0, so the system picks a free port; getsockname then fills address with it.
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Never accepted: the connections wait in the backlog, their requests unread.
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 16) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    CloseSocket(s);
    return;
  }
  socket_ = static_cast<long long>(s);
  port_ = ntohs(address.sin_port);
}

std::string SilentListener::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void SilentListener::Close() {
  // A socket_ of -1 marks both a failed constructor and an earlier Close, so the destructor can
  // call this again.
  if (socket_ == -1) return;
  CloseSocket(static_cast<Socket>(socket_));
  socket_ = -1;
#if defined(_WIN32)
  WSACleanup();
#endif
}

}  // namespace testing_support
