/*
 * Listens on a loopback port and answers each connection on a thread of its own, which reads one
 * request head and replies as the mode says. One accepting thread fills the lists of descriptors
 * and threads; the answering threads return without closing their descriptors, which stay open
 * until the destructor has joined them. The file map, the request log and both lists are shared
 * under one mutex, while an atomic flag tells the polling loops to end.
 */
#include "support/http_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace testing_support {
namespace {

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung up
    // into an error return; otherwise SIGPIPE could end the whole test process.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

HttpServer::HttpServer(Mode mode) : mode_(mode) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // The port stays 0, so bind picks a free one and getsockname reads back which.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

// The order matters. Joining the acceptor first means neither list can grow any more; shutdown
// then wakes threads blocked in recv. They are joined without the lock, since Answer takes it, and
// closed last, so no descriptor number is reused while a thread still holds it.
HttpServer::~HttpServer() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : threads_) t.join();
  for (int fd : connections_) close(fd);
  if (listener_ >= 0) close(listener_);
}

void HttpServer::Serve(const std::string& urlPath, const std::string& file) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[urlPath] = file;
}

std::string HttpServer::Url(const std::string& urlPath) const {
  return "http://127.0.0.1:" + std::to_string(port_) + urlPath;
}

void HttpServer::Accept() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ when no client connects.
    if (poll(&p, 1, 50) != 1) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { Answer(fd); });
  }
}

std::vector<std::string> HttpServer::Requested() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requested_;
}

void HttpServer::Answer(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  // For "GET /a.mp4 HTTP/1.1" pathStart is 4 and the next space is at 10, giving "/a.mp4".
  const std::size_t pathStart = request.find(' ') + 1;
  const std::string path = request.substr(pathStart, request.find(' ', pathStart) - pathStart);
  if (mode_ == Mode::kTrickle) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requested_.push_back(path);
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";
    if (!SendAll(fd, head.data(), head.size())) return;
    // Progress, never enough for a frame: no read times out.
    for (int waited = 0; !stopping_; waited += 50) {
      pollfd p{fd, POLLIN, 0};
      // A recv of 0 means the client closed its side.
      if (poll(&p, 1, 50) == 1 && recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0) return;
      if (waited % 1000 == 0 && !SendAll(fd, "\0", 1)) return;
    }
    return;
  }
  if (mode_ == Mode::kSilent) {
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    return;
  }
  std::string file;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requested_.push_back(path);
    // An unknown path leaves file empty, which leads to the 404 below.
    if (files_.count(path)) file = files_[path];
  }
  std::ifstream in(file, std::ios::binary);
  if (file.empty() || !in) {
    const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    SendAll(fd, answer.data(), answer.size());
    return;
  }
  const std::string body((std::istreambuf_iterator<char>(in)), {});
  std::size_t from = 0;
  const std::size_t range = request.find("\nRange: bytes=");
  const bool partial = mode_ == Mode::kRanges && range != std::string::npos;
  // 14 is the length of the searched text, so parsing starts at the first digit and stops at the
  // dash. With "bytes=200-" and a 1000-byte body, the reply says "200-999/1000" and sends 800
  // bytes.
  if (partial) from = std::strtoull(request.c_str() + range + 14, nullptr, 10);
  if (from > body.size()) from = body.size();
  std::string head;
  if (partial) {
    head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
           std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n";
  } else {
    head = "HTTP/1.1 200 OK\r\n";
  }
  if (mode_ == Mode::kRanges) head += "Accept-Ranges: bytes\r\n";
  head += "Content-Length: " + std::to_string(body.size() - from) + "\r\nConnection: close\r\n\r\n";
  if (SendAll(fd, head.data(), head.size())) SendAll(fd, body.data() + from, body.size() - from);
  // Tells the client the body is over, as the descriptor itself stays open until destruction.
  shutdown(fd, SHUT_WR);
}

}  // namespace testing_support
