// Reads a still's size from its JPEG headers without a decoder (the Windows tests have no
// ffprobe). Tests only.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace testing_support {

// Width and height from the SOF0 segment of a JPEG that ends with its EOI marker, walking the
// segment chain; false if that fails. A file written in text mode (every 0x0A as 0x0D 0x0A)
// breaks the chain or its end.
inline bool JpegSize(const std::filesystem::path& file, int* width, int* height) {
  std::ifstream in(file, std::ios::binary);
  const std::string s((std::istreambuf_iterator<char>(in)), {});
  const auto b = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() < 4 || b(0) != 0xFF || b(1) != 0xD8) return false;
  if (b(s.size() - 2) != 0xFF || b(s.size() - 1) != 0xD9) return false;
  for (std::size_t i = 2; i + 9 < s.size();) {
    if (b(i) != 0xFF) return false;
    if (b(i + 1) == 0xC0) {
      *height = (b(i + 5) << 8) | b(i + 6);
      *width = (b(i + 7) << 8) | b(i + 8);
      return true;
    }
    i += 2 + ((b(i + 2) << 8) | b(i + 3));
  }
  return false;
}

}  // namespace testing_support
