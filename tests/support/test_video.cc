#include "support/test_video.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "support/test_process.h"

namespace testing_support {
namespace {

constexpr int kFfmpegTimeoutMs = 120000;
constexpr int kBits = 10;      // frame number bits across the top rows
constexpr int kBitWidth = 16;  // pixels per bit
constexpr int kBitHeight = 16;

}  // namespace

bool MakeVideo(const std::string& file, int width, int height, double seconds,
               const std::string& codecArgs) {
  char source[512];
  std::snprintf(source, sizeof source,
                "testsrc2=size=%dx%d:rate=25:duration=%g,format=yuv420p,"
                "geq=lum='if(lt(Y\\,%d)*lt(X\\,%d)\\,255*mod(floor(N/pow(2\\,floor(X/%d)))\\,2)"
                "\\,lum(X\\,Y))':cb='cb(X\\,Y)':cr='cr(X\\,Y)'",
                width, height, seconds, kBitHeight, kBits * kBitWidth, kBitWidth);
  std::vector<std::string> args = {"-nostdin", "-loglevel", "error", "-y",
                                   "-f",       "lavfi",     "-i",    source};
  std::string word;
  for (char c : codecArgs + " ") {
    if (c == ' ') {
      if (!word.empty()) args.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  args.push_back(file);
  return RunProcess("/usr/bin/ffmpeg", args, kFfmpegTimeoutMs) == 0;
}

std::vector<std::uint8_t> GrayPixels(const std::string& image,
                                     const std::vector<std::string>& pre) {
  const std::string raw = image + ".gray";
  std::vector<std::string> args = {"-nostdin", "-loglevel", "error", "-y"};
  args.insert(args.end(), pre.begin(), pre.end());
  args.insert(args.end(),
              {"-i", image, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", raw});
  if (RunProcess("/usr/bin/ffmpeg", args, kFfmpegTimeoutMs) != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  unlink(raw.c_str());
  return bytes;
}

int FrameNumber(const std::vector<std::uint8_t>& gray, int width) {
  int n = 0;
  for (int bit = 0; bit < kBits; ++bit)
    if (gray[(kBitHeight / 2) * width + bit * kBitWidth + kBitWidth / 2] > 128) n |= 1 << bit;
  return n;
}

}  // namespace testing_support
