// Stills as JPEG: the range conversion is swscale's, value for value, and the writer's files
// decode to the frame at any size, in any of the source formats.
#include "write/jpeg_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "write/full_range.h"

namespace snapshot {
namespace {

struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

// A frame whose samples run through every value; a flat picture if flat is set.
Frame MakeFrame(AVPixelFormat format, int w, int h, bool flat = false) {
  Frame f(av_frame_alloc());
  f->format = format;
  f->width = w;
  f->height = h;
  EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
  const int chromaShift = format == AV_PIX_FMT_YUV444P ? 0 : 1;
  for (int p = 0; p < 3; ++p) {
    const int pw = p ? (w + chromaShift) >> chromaShift : w;
    const int ph = p ? (h + chromaShift) >> chromaShift : h;
    for (int y = 0; y < ph; ++y)
      for (int x = 0; x < pw; ++x)
        f->data[p][y * f->linesize[p] + x] =
            static_cast<std::uint8_t>(flat ? 60 + 50 * p : (x * (p + 1) + y * 7 + p) & 255);
  }
  return f;
}

// Decodes a JPEG file into planes of one sample per pixel: Y only, or Y, Cb and Cr.
bool Decode(const std::string& file, bool color, int* w, int* h, std::vector<std::uint8_t>* out,
            int* xDensity = nullptr, int* yDensity = nullptr) {
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (!in) return false;
  jpeg_decompress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, in);
  jpeg_read_header(&info, TRUE);
  info.out_color_space = color ? JCS_YCbCr : JCS_GRAYSCALE;
  jpeg_start_decompress(&info);
  *w = static_cast<int>(info.output_width);
  *h = static_cast<int>(info.output_height);
  if (xDensity) *xDensity = info.X_density;
  if (yDensity) *yDensity = info.Y_density;
  const int components = info.output_components;
  out->assign(static_cast<std::size_t>(*w) * *h * components, 0);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out->data() + static_cast<std::size_t>(info.output_scanline) * *w * components;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(in);
  return true;
}

std::string TempFile(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/jpeg-writer-test-" + name + ".jpg";
}

bool WriteFile(JpegWriter* writer, const AVFrame* frame, const std::string& path) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  const bool ok = writer->Write(frame, out);
  return std::fclose(out) == 0 && ok;
}

}  // namespace

TEST(FullRangeTest, MatchesSwscaleForEveryValue) {
  for (const int w : {512, 333}) {
    SCOPED_TRACE(w);
    const int h = 37;
    Frame in = MakeFrame(AV_PIX_FMT_YUV420P, w, h);
    Frame out(av_frame_alloc());
    out->format = AV_PIX_FMT_YUVJ420P;
    out->width = w;
    out->height = h;
    ASSERT_EQ(av_frame_get_buffer(out.get(), 0), 0);
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_YUVJ420P, SWS_POINT,
                                     nullptr, nullptr, nullptr);
    ASSERT_NE(sws, nullptr);
    sws_scale(sws, in->data, in->linesize, 0, h, out->data, out->linesize);
    sws_freeContext(sws);
    int mismatches = 0;
    for (int p = 0; p < 3; ++p) {
      const std::uint8_t* table = p ? FullRange().chroma : FullRange().luma;
      const int pw = p ? (w + 1) / 2 : w, ph = p ? (h + 1) / 2 : h;
      std::vector<std::uint8_t> mapped(static_cast<std::size_t>(pw));
      for (int y = 0; y < ph; ++y) {
        MapSamples(table, in->data[p] + y * in->linesize[p], mapped.data(), mapped.size());
        for (int x = 0; x < pw; ++x)
          mismatches += mapped[x] != out->data[p][y * out->linesize[p] + x];
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(JpegWriterTest, FilesDecodeToTheFrameAtAnySize) {
  struct Case {
    const char* name;
    AVPixelFormat format;
    int w, h;
    AVColorRange range;
  };
  const Case cases[] = {
      {"1080p", AV_PIX_FMT_YUV420P, 1920, 1080, AVCOL_RANGE_MPEG},
      {"odd size, no whole block", AV_PIX_FMT_YUV420P, 17, 9, AVCOL_RANGE_MPEG},
      {"one pixel", AV_PIX_FMT_YUV420P, 1, 1, AVCOL_RANGE_MPEG},
      {"already full range", AV_PIX_FMT_YUVJ420P, 64, 48, AVCOL_RANGE_JPEG},
      {"4:4:4, converted first", AV_PIX_FMT_YUV444P, 50, 30, AVCOL_RANGE_MPEG},
  };
  JpegWriter writer;  // one writer for every size, as a decoder's worker uses it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = TempFile("size");
    Frame frame = MakeFrame(c.format, c.w, c.h);
    frame->color_range = c.range;
    frame->sample_aspect_ratio = AVRational{4, 3};
    ASSERT_TRUE(WriteFile(&writer, frame.get(), path));
    int w = 0, h = 0, xd = 0, yd = 0;
    std::vector<std::uint8_t> gray;
    ASSERT_TRUE(Decode(path, false, &w, &h, &gray, &xd, &yd));
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    EXPECT_EQ(xd, 4);
    EXPECT_EQ(yd, 3);
    const bool full = c.range == AVCOL_RANGE_JPEG;
    double sum = 0;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const std::uint8_t v = frame->data[0][y * frame->linesize[0] + x];
        sum += std::abs(int(gray[y * w + x]) - int(full ? v : FullRange().luma[v]));
      }
    // The test pattern is all edges: JPEG's error is larger on it than on a picture.
    EXPECT_LT(sum / (c.w * c.h), 3.0);
    std::remove(path.c_str());
  }
}

TEST(JpegWriterTest, ChromaPlanesKeepTheirPlaces) {
  JpegWriter writer;
  const std::string path = TempFile("chroma");
  Frame frame = MakeFrame(AV_PIX_FMT_YUV420P, 40, 24, true);  // Y 60, Cb 110, Cr 160
  ASSERT_TRUE(WriteFile(&writer, frame.get(), path));
  int w = 0, h = 0;
  std::vector<std::uint8_t> ycc;
  ASSERT_TRUE(Decode(path, true, &w, &h, &ycc));
  for (int p = 0; p < 3; ++p) {
    const std::uint8_t* table = p ? FullRange().chroma : FullRange().luma;
    const int expected = table[60 + 50 * p];
    for (int i = 0; i < w * h; i += 37) EXPECT_NEAR(ycc[3 * i + p], expected, 1) << p << " " << i;
  }
  std::remove(path.c_str());
}

TEST(JpegWriterTest, AFileThatCannotBeWrittenFails) {
  JpegWriter writer;
  Frame frame = MakeFrame(AV_PIX_FMT_YUV420P, 320, 240);
  std::FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  EXPECT_FALSE(writer.Write(frame.get(), full));
  std::fclose(full);
}

}  // namespace snapshot
