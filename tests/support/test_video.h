// Test videos from the ffmpeg command line (POSIX), and the pictures of stills read back through
// it. A video's frame n shows n in binary in its top rows over testsrc2, at 25 frames a second,
// so a still tells which frame it was taken from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// codecArgs are ffmpeg's output options, split at spaces ("-c:v libx264 -preset ultrafast");
// none gives the container's default codec. ffmpeg's errors go to standard error.
bool MakeVideo(const std::string& file, int width, int height, double seconds,
               const std::string& codecArgs = "");

// The luma plane of the first frame of an image or video; pre goes before the input, such as
// {"-ss", "1.5"}. Empty if it does not decode.
std::vector<std::uint8_t> GrayPixels(const std::string& image,
                                     const std::vector<std::string>& pre = {});

// The number a frame of such a video shows. REQUIRES: gray holds the top 16 rows of a
// picture width pixels wide, width 160 or more.
int FrameNumber(const std::vector<std::uint8_t>& gray, int width);

}  // namespace testing_support
