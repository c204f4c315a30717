// Single pictures (JPEG, PNG, BMP, WebP, TIFF), which the process reads as a video of one frame,
// and where each says it is shown turned: the EXIF orientation (TIFF tag 274) in a JPEG's APP1
// segment, a TIFF's first directory, a WebP's EXIF chunk or a PNG's eXIf chunk, turned as
// FFmpeg's JPEG decoder turns it. Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "input/orientation.h"

extern "C" {
struct AVInputFormat;
}

namespace snapshot {

// Whether the format is one of FFmpeg's single-picture demuxers (named "<codec>_pipe").
bool IsPicture(const AVInputFormat* format);

// Up to n bytes of the file at pos: fewer at its end, none past it.
using ReadBytes = std::function<std::string(std::int64_t pos, std::int64_t n)>;

// How a picture of the format (FFmpeg's name: jpeg_pipe, png_pipe, webp_pipe, tiff_pipe) is
// shown; upright where it says nothing, says it wrongly, or has no orientation (BMP).
Orientation PictureOrientation(const std::string& format, const ReadBytes& read);

// Whether a WebP whose file begins with head is animated (a VP8X chunk with the animation
// flag), which FFmpeg 5.1's WebP decoder cannot decode.
bool AnimatedWebp(const std::string& head);

// The EXIF orientation value (1 to 8) as a turn; upright for any other value.
Orientation ExifOrientation(int value);

}  // namespace snapshot
