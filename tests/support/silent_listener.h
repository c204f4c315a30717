// A TCP port on the loopback address that takes connections and never answers them: a client
// reading from it waits until Close, which resets every connection it holds. Tests only;
// talks to the system directly.
//
// Thread safety: belongs to the thread that made it.
#pragma once

#include <string>

namespace testing_support {

class SilentListener {
 public:
  SilentListener();
  ~SilentListener() { Close(); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  bool ok() const { return port_ != 0; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string Url(const std::string& path) const;
  void Close();

 private:
  long long socket_ = -1;
  int port_ = 0;
};

}  // namespace testing_support
