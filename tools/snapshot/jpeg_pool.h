// A few JPEG encoders shared by the decoding workers: an encoder and its full-range frame
// cost as much memory as a decoder's frames, and encoding is a small part of the work.
//
// Thread safety: Encode may be called from any thread; each encoder has its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
struct AVFrame;
}

namespace snapshot {

class JpegPool {
 public:
  explicit JpegPool(std::size_t encoders);
  ~JpegPool();
  JpegPool(const JpegPool&) = delete;
  JpegPool& operator=(const JpegPool&) = delete;

  // Converts the frame to full-range YUV 4:2:0 and encodes it, at its own size.
  bool Encode(const AVFrame* frame, std::vector<std::uint8_t>* jpeg);

 private:
  struct Slot;
  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace snapshot
