// A small HTTP/1.1 file server on 127.0.0.1 for tests of network input (Linux): serves files
// from disk, with or without byte ranges, or accepts and never answers. Tests only.
//
// Thread safety: construct, add files and read url() on one thread; requests are answered on
// threads of the server's own until it is destroyed.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class HttpServer {
 public:
  enum class Mode {
    kRanges,    // answers Range requests with 206 and says it accepts ranges
    kNoRanges,  // always the whole file, no Accept-Ranges: a client cannot seek
    kSilent,    // accepts connections and never answers
    kTrickle,   // answers 200 for a long body, then sends a byte of it every second
  };

  explicit HttpServer(Mode mode);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool ok() const { return listener_ >= 0; }
  // Serves file under urlPath ("/a.mp4").
  void Serve(const std::string& urlPath, const std::string& file);
  // "http://127.0.0.1:PORT" + urlPath.
  std::string Url(const std::string& urlPath) const;
  // The paths of the requests received so far, as their request lines named them.
  std::vector<std::string> Requested();

 private:
  void Accept();
  void Answer(int fd);

  const Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> requested_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testing_support
