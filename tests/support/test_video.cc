/*
 * Makes clips whose frames carry their own number, and reads it back from decoded pictures.
 * MakeVideo draws the number as white and black blocks, GrayPixels has ffmpeg turn a picture into
 * raw luma bytes, and FrameNumber samples those blocks. Writer and reader share the block
 * constants, so they change together.
 */
#include "support/test_video.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/test_process.h"

namespace testing_support {
namespace {

constexpr int kFfmpegTimeoutMs = 120000;
constexpr int kFrameRate = 25;
// Ten bits count to 1023, so at 25 frames a second the numbers repeat after 40.96 s.
constexpr int kBits = 10;      // frame number bits across the top rows
constexpr int kBitWidth = 16;  // pixels per bit
constexpr int kBitHeight = 16;

}  // namespace

bool Ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-nostdin", "-loglevel", "error", "-y"});
  return RunProcess("/usr/bin/ffmpeg", args, kFfmpegTimeoutMs) == 0;
}

bool MakeVideo(const std::string& file, int width, int height, double seconds,
               const std::string& codecArgs) {
  char source[512];
  // Block floor(X/16) holds that bit of N, lowest bit leftmost: frame 5 has blocks 0 and 2 white.
  std::snprintf(source, sizeof source,
                "testsrc2=size=%dx%d:rate=%d:duration=%g,format=yuv420p,"
                "geq=lum='if(lt(Y\\,%d)*lt(X\\,%d)\\,255*mod(floor(N/pow(2\\,floor(X/%d)))\\,2)"
                "\\,lum(X\\,Y))':cb='cb(X\\,Y)':cr='cr(X\\,Y)'",
                width, height, kFrameRate, seconds, kBitHeight, kBits * kBitWidth, kBitWidth);
  std::vector<std::string> args = {"-f", "lavfi", "-i", source};
  std::string word;
  // The added space pushes out the last word; runs of spaces add no empty arguments.
  for (char c : codecArgs + " ") {
    if (c == ' ') {
      if (!word.empty()) args.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  args.push_back(file);
  return Ffmpeg(args);
}

std::vector<std::uint8_t> GrayPixels(const std::string& image,
                                     const std::vector<std::string>& pre) {
  const std::string raw = image + ".gray";
  std::vector<std::string> args = pre;
  args.insert(args.end(),
              {"-i", image, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", raw});
  if (!Ffmpeg(args)) return {};
  std::ifstream in(raw, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  unlink(raw.c_str());
  return bytes;
}

int FrameNumber(const std::vector<std::uint8_t>& gray, int width) {
  int n = 0;
  // Samples each block's centre, columns 8 to 152 of row 8, away from edges that lossy codecs
  // blur.
  for (int bit = 0; bit < kBits; ++bit)
    if (gray[(kBitHeight / 2) * width + bit * kBitWidth + kBitWidth / 2] > 128) n |= 1 << bit;
  return n;
}

int ExpectedFrame(double seconds, int frames) {
  if (seconds < 0) seconds = 0;
  // Whole microseconds, rounded up to a frame: 0.04 s gives 1, 0.05 s gives 2.
  const long long n = (std::llround(seconds * 1e6) * kFrameRate + 999999) / 1000000;
  return static_cast<int>(n >= frames ? frames - 1 : n);
}

double MeanDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(a.size());
}

}  // namespace testing_support
