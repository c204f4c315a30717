// A local input, opened once: every demuxer of a request reads this one open file, never the
// path again, so what was checked is what is read. One definition per platform.
// Thread safety: ReadAt may be called from any thread; each call names its own offset.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace snapshot {

class InputFile {
 public:
  // Opens path (UTF-8) for reading without blocking on it, and keeps it only if what was
  // opened is a regular, non-empty file outside the kernel's own file systems (proc, sys,
  // devices). Null otherwise, with *fault saying what it is ("does not exist", "is a fifo,
  // not a regular file"), to follow the path's name.
  static std::unique_ptr<InputFile> Open(const std::string& path, std::string* fault);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::int64_t size() const { return size_; }
  // Up to size bytes from offset into data: the count read, 0 at the end, -1 on an error.
  std::int64_t ReadAt(std::int64_t offset, std::uint8_t* data, std::int64_t size) const;

 private:
  InputFile(std::intptr_t handle, std::int64_t size) : handle_(handle), size_(size) {}

  const std::intptr_t handle_;  // a descriptor, or a HANDLE on Windows
  const std::int64_t size_;
};

}  // namespace snapshot
