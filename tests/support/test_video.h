// Test videos from the ffmpeg command line (POSIX), and the pictures of stills read back through
// it. A video's frame n shows n in binary in its top rows over testsrc2, at 25 frames a second,
// so a still tells which frame it was taken from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// Runs the ffmpeg tool on args, quiet but for its errors and overwriting its output; true when
// it succeeds.
bool Ffmpeg(std::vector<std::string> args);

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

// The frame ffmpeg -ss picks at seconds in such a video of frames frames: the first at or after
// the point (the first before the start), the last past the end.
int ExpectedFrame(double seconds, int frames);

// The mean absolute difference of two luma planes; 1e9 where they differ in size or are empty.
double MeanDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

}  // namespace testing_support
