#include "write/jpeg_writer.h"

#include <csetjmp>
#include <cstring>
#include <utility>

extern "C" {
#include <jpeglib.h>
#include <libavutil/frame.h>
#include <libavutil/rational.h>
#include <libswscale/swscale.h>
}

#include "write/full_range.h"

namespace snapshot {
namespace {

// The quantisation of FFmpeg's MJPEG encoder at quantiser scale 3: MPEG-1's intra matrix times
// 3/8, with a DC step of 8.
constexpr int kQuantiserScale = 3;
constexpr unsigned kMpeg1IntraMatrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

struct ErrorJump {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void OnError(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1); }
void Silent(j_common_ptr) {}

// Copies rows first..first+count of a plane through table into the strip, repeating the last
// column out to stride and the last row down to rows.
void FillRows(const std::uint8_t* plane, int linesize, int width, int height, int first, int rows,
              const std::uint8_t* table, std::uint8_t* out, int stride, JSAMPROW* pointers) {
  for (int r = 0; r < rows; ++r) {
    const int y = first + r;
    if (y >= height) {  // past the bottom: r > 0, as first < height
      pointers[r] = pointers[r - 1];
      continue;
    }
    std::uint8_t* row = out + static_cast<std::size_t>(r) * stride;
    const std::uint8_t* in = plane + static_cast<std::ptrdiff_t>(y) * linesize;
    if (table)
      MapSamples(table, in, row, static_cast<std::size_t>(width));
    else
      std::memcpy(row, in, static_cast<std::size_t>(width));
    std::memset(row + width, row[width - 1], static_cast<std::size_t>(stride - width));
    pointers[r] = row;
  }
}

// A frame of its own buffers; null if they cannot be had.
FramePtr NewFrame(int format, int width, int height) {
  FramePtr frame(av_frame_alloc());
  if (!frame) return nullptr;
  frame->format = format;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  return frame;
}

// Owns a libjpeg compressor: destroyed on every way out, after an error's longjmp too (which
// lands in the frame that owns it). Destroying one never created does nothing.
struct Compressor {
  jpeg_compress_struct info{};
  ~Compressor() { jpeg_destroy_compress(&info); }
};

}  // namespace

const AVFrame* JpegWriter::AsYuv420(const AVFrame* frame) {
  if (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P) return frame;
  const int w = frame->width, h = frame->height;
  if (converted_ && (converted_->width != w || converted_->height != h)) converted_.reset();
  if (!converted_) {
    converted_ = NewFrame(AV_PIX_FMT_YUVJ420P, w, h);
    if (!converted_) return nullptr;
  }
  // The cached context is given back on success and freed by the call on failure.
  sws_.reset(sws_getCachedContext(sws_.release(), w, h, static_cast<AVPixelFormat>(frame->format),
                                  w, h, AV_PIX_FMT_YUVJ420P, SWS_POINT, nullptr, nullptr, nullptr));
  if (!sws_ || av_frame_make_writable(converted_.get()) < 0) return nullptr;
  sws_scale(sws_.get(), frame->data, frame->linesize, 0, h, converted_->data, converted_->linesize);
  return converted_.get();
}

const AVFrame* JpegWriter::Upright(const AVFrame* frame) {
  if (orientation_.upright()) return frame;
  const int w = orientation_.transpose ? frame->height : frame->width;
  const int h = orientation_.transpose ? frame->width : frame->height;
  if (turned_ && (turned_->width != w || turned_->height != h || turned_->format != frame->format))
    turned_.reset();
  if (!turned_) {
    turned_ = NewFrame(frame->format, w, h);
    if (!turned_) return nullptr;
  }
  if (av_frame_make_writable(turned_.get()) < 0) return nullptr;
  turned_->color_range = frame->color_range;
  Turn(frame, orientation_, turned_.get());
  return turned_.get();
}

bool JpegWriter::Write(const AVFrame* source, std::FILE* file) {
  if (source->width <= 0 || source->height <= 0 || source->width > JPEG_MAX_DIMENSION ||
      source->height > JPEG_MAX_DIMENSION)
    return false;
  const AVFrame* yuv = AsYuv420(source);
  const AVFrame* frame = yuv ? Upright(yuv) : nullptr;
  if (!frame) return false;
  const int w = frame->width, h = frame->height;
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  // Whole MCUs: libjpeg reads raw rows out to a multiple of 16 luma samples.
  const int stride = (w + 15) / 16 * 16, cstride = stride / 2;
  strip_.resize(static_cast<std::size_t>(16 * stride + 2 * 8 * cstride));
  const bool full = frame->format == AV_PIX_FMT_YUVJ420P || frame->color_range == AVCOL_RANGE_JPEG;
  const std::uint8_t* luma = full ? nullptr : FullRange().luma;
  const std::uint8_t* chroma = full ? nullptr : FullRange().chroma;
  AVRational sar = source->sample_aspect_ratio;
  if (sar.num <= 0 || sar.den <= 0 || !av_reduce(&sar.num, &sar.den, sar.num, sar.den, 65535))
    sar = AVRational{1, 1};
  if (orientation_.transpose) std::swap(sar.num, sar.den);

  Compressor compressor;
  jpeg_compress_struct& info = compressor.info;
  ErrorJump error{};
  info.err = jpeg_std_error(&error.base);
  error.base.error_exit = OnError;
  error.base.output_message = Silent;
  if (setjmp(error.jump)) return false;
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = static_cast<JDIMENSION>(w);
  info.image_height = static_cast<JDIMENSION>(h);
  info.input_components = 3;
  info.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&info);
  info.raw_data_in = TRUE;
  info.dct_method = JDCT_ISLOW;
  info.comp_info[0].h_samp_factor = info.comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
  unsigned table[64];
  table[0] = kMpeg1IntraMatrix[0];
  for (int i = 1; i < 64; ++i) table[i] = (kMpeg1IntraMatrix[i] * kQuantiserScale) >> 3;
  jpeg_add_quant_table(&info, 0, table, 100, TRUE);
  jpeg_add_quant_table(&info, 1, table, 100, TRUE);
  info.write_JFIF_header = TRUE;
  info.density_unit = 0;  // an aspect ratio only
  info.X_density = static_cast<UINT16>(sar.num);
  info.Y_density = static_cast<UINT16>(sar.den);
  jpeg_start_compress(&info, TRUE);

  std::uint8_t* y = strip_.data();
  std::uint8_t* cb = y + 16 * stride;
  std::uint8_t* cr = cb + 8 * cstride;
  JSAMPROW yRows[16], cbRows[8], crRows[8];
  JSAMPARRAY planes[3] = {yRows, cbRows, crRows};
  while (info.next_scanline < info.image_height) {
    const int top = static_cast<int>(info.next_scanline);
    FillRows(frame->data[0], frame->linesize[0], w, h, top, 16, luma, y, stride, yRows);
    FillRows(frame->data[1], frame->linesize[1], cw, ch, top / 2, 8, chroma, cb, cstride, cbRows);
    FillRows(frame->data[2], frame->linesize[2], cw, ch, top / 2, 8, chroma, cr, cstride, crRows);
    if (jpeg_write_raw_data(&info, planes, 16) != 16) return false;
  }
  jpeg_finish_compress(&info);
  return std::fflush(file) == 0 && !std::ferror(file);
}

}  // namespace snapshot
