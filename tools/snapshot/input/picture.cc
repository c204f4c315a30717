#include "input/picture.h"

#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

namespace snapshot {
namespace {

// Bounds on a walk through a picture's parts, so that a hostile file costs a few reads.
constexpr int kMaxSegments = 256;
constexpr int kMaxTiffEntries = 1024;
constexpr std::uint16_t kOrientationTag = 274;
constexpr std::uint16_t kShortType = 3;

std::uint32_t Big(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

std::uint32_t Little(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

// The orientation value of the TIFF structure at base (EXIF is one); 0 if none.
int TiffOrientation(const ReadBytes& read, std::int64_t base) {
  const std::string header = read(base, 8);
  if (header.size() < 8) return 0;
  const bool little = header.compare(0, 4, "II*\0", 4) == 0;
  if (!little && header.compare(0, 4, "MM\0*", 4) != 0) return 0;
  auto get = [little](const std::string& b, std::size_t at, int bytes) {
    return little ? Little(b, at, bytes) : Big(b, at, bytes);
  };
  const std::int64_t directory = base + get(header, 4, 4);
  const std::string count = read(directory, 2);
  if (count.size() < 2) return 0;
  const int entries = static_cast<int>(get(count, 0, 2));
  if (entries > kMaxTiffEntries) return 0;
  const std::string table = read(directory + 2, std::int64_t{12} * entries);
  for (std::size_t at = 0; at + 12 <= table.size(); at += 12) {
    if (get(table, at, 2) == kOrientationTag && get(table, at + 2, 2) == kShortType)
      return static_cast<int>(get(table, at + 8, 2));
  }
  return 0;
}

// A JPEG's APP1 "Exif" segment, before the image data.
int JpegOrientation(const ReadBytes& read) {
  if (read(0, 2) != "\xFF\xD8") return 0;
  std::int64_t pos = 2;
  for (int i = 0; i < kMaxSegments; ++i) {
    const std::string marker = read(pos, 10);
    if (marker.size() < 4 || static_cast<std::uint8_t>(marker[0]) != 0xFF) return 0;
    const std::uint8_t kind = static_cast<std::uint8_t>(marker[1]);
    if (kind == 0xDA || kind == 0xD9) return 0;  // the image data, or the end
    if (kind == 0xE1 && marker.size() == 10 && marker.compare(4, 6, "Exif\0\0", 6) == 0)
      return TiffOrientation(read, pos + 10);
    pos += 2 + Big(marker, 2, 2);
  }
  return 0;
}

// A PNG's eXIf chunk, before the image data.
int PngOrientation(const ReadBytes& read) {
  if (read(0, 8) != std::string("\x89PNG\r\n\x1a\n", 8)) return 0;
  std::int64_t pos = 8;
  for (int i = 0; i < kMaxSegments; ++i) {
    const std::string chunk = read(pos, 8);
    if (chunk.size() < 8) return 0;
    const std::string type = chunk.substr(4, 4);
    if (type == "eXIf") return TiffOrientation(read, pos + 8);
    if (type == "IDAT" || type == "IEND") return 0;
    pos += 12 + std::int64_t{Big(chunk, 0, 4)};  // length, type, data, CRC
  }
  return 0;
}

// A WebP's EXIF chunk (some writers begin it with JPEG's "Exif\0\0").
int WebpOrientation(const ReadBytes& read) {
  const std::string riff = read(0, 12);
  if (riff.size() < 12 || riff.compare(0, 4, "RIFF") != 0 || riff.compare(8, 4, "WEBP") != 0)
    return 0;
  std::int64_t pos = 12;
  for (int i = 0; i < kMaxSegments; ++i) {
    const std::string chunk = read(pos, 14);
    if (chunk.size() < 8) return 0;
    if (chunk.compare(0, 4, "EXIF") == 0) {
      const bool prefixed = chunk.size() == 14 && chunk.compare(8, 6, "Exif\0\0", 6) == 0;
      return TiffOrientation(read, pos + 8 + (prefixed ? 6 : 0));
    }
    const std::int64_t size = Little(chunk, 4, 4);
    pos += 8 + size + (size & 1);
  }
  return 0;
}

}  // namespace

bool IsPicture(const AVInputFormat* format) {
  const std::size_t n = std::strlen(format->name);
  return n > 5 && std::strcmp(format->name + n - 5, "_pipe") == 0;
}

bool AnimatedWebp(const std::string& head) {
  constexpr std::uint8_t kAnimationFlag = 0x02;
  return head.size() > 20 && head.compare(0, 4, "RIFF") == 0 &&
         head.compare(8, 8, "WEBPVP8X") == 0 &&
         (static_cast<std::uint8_t>(head[20]) & kAnimationFlag);
}

Orientation ExifOrientation(int value) {
  std::int32_t matrix[9];
  switch (value) {
    case 2:
      av_display_rotation_set(matrix, 0.0);
      av_display_matrix_flip(matrix, 1, 0);
      break;
    case 3:
      av_display_rotation_set(matrix, 180.0);
      break;
    case 4:
      av_display_rotation_set(matrix, 180.0);
      av_display_matrix_flip(matrix, 1, 0);
      break;
    case 5:
      av_display_rotation_set(matrix, 90.0);
      av_display_matrix_flip(matrix, 1, 0);
      break;
    case 6:
      av_display_rotation_set(matrix, 90.0);
      break;
    case 7:
      av_display_rotation_set(matrix, -90.0);
      av_display_matrix_flip(matrix, 1, 0);
      break;
    case 8:
      av_display_rotation_set(matrix, -90.0);
      break;
    default:
      return Orientation{};
  }
  return OrientationOf(matrix);
}

Orientation PictureOrientation(const std::string& format, const ReadBytes& read) {
  if (format == "jpeg_pipe") return ExifOrientation(JpegOrientation(read));
  if (format == "tiff_pipe") return ExifOrientation(TiffOrientation(read, 0));
  if (format == "png_pipe") return ExifOrientation(PngOrientation(read));
  if (format == "webp_pipe") return ExifOrientation(WebpOrientation(read));
  return Orientation{};
}

}  // namespace snapshot
