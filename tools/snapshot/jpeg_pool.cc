#include "jpeg_pool.h"

#include <functional>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace snapshot {
namespace {

// MJPEG quantiser scale: 2 is near lossless, 31 worst.
constexpr int kJpegQuality = 3;

}  // namespace

// One converter, one full-range frame and one encoder, made for the first frame's size.
struct JpegPool::Slot {
  ~Slot() {
    av_frame_free(&yuvj);
    av_packet_free(&packet);
    avcodec_free_context(&encoder);
    sws_freeContext(sws);
  }
  bool Make(const AVFrame* frame);
  bool Encode(const AVFrame* frame, std::vector<std::uint8_t>* jpeg);

  std::mutex mutex;
  SwsContext* sws = nullptr;
  AVFrame* yuvj = nullptr;
  AVCodecContext* encoder = nullptr;
  AVPacket* packet = nullptr;
  int sourceFormat = -1;
  std::int64_t encoded = 0;
};

bool JpegPool::Slot::Make(const AVFrame* frame) {
  const int w = frame->width, h = frame->height;
  // Same size: no filtering, only the move to full range that the MJPEG encoder wants.
  sws = sws_getContext(w, h, static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_YUVJ420P,
                       SWS_POINT, nullptr, nullptr, nullptr);
  yuvj = av_frame_alloc();
  packet = av_packet_alloc();
  const AVCodec* mjpeg = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (!sws || !yuvj || !packet || !mjpeg) return false;
  yuvj->format = AV_PIX_FMT_YUVJ420P;
  yuvj->width = w;
  yuvj->height = h;
  if (av_frame_get_buffer(yuvj, 0) < 0) return false;
  encoder = avcodec_alloc_context3(mjpeg);
  if (!encoder) return false;
  encoder->width = w;
  encoder->height = h;
  encoder->pix_fmt = AV_PIX_FMT_YUVJ420P;
  encoder->time_base = AVRational{1, 25};
  encoder->thread_count = 1;
  // Without an aspect ratio the JFIF header is left out.
  encoder->sample_aspect_ratio =
      frame->sample_aspect_ratio.num > 0 ? frame->sample_aspect_ratio : AVRational{1, 1};
  encoder->flags |= AV_CODEC_FLAG_QSCALE;
  encoder->global_quality = FF_QP2LAMBDA * kJpegQuality;
  sourceFormat = frame->format;
  return avcodec_open2(encoder, mjpeg, nullptr) >= 0;
}

bool JpegPool::Slot::Encode(const AVFrame* frame, std::vector<std::uint8_t>* jpeg) {
  if (!encoder && !Make(frame)) return false;
  if (frame->width != yuvj->width || frame->height != yuvj->height ||
      frame->format != sourceFormat || av_frame_make_writable(yuvj) < 0)
    return false;
  sws_scale(sws, frame->data, frame->linesize, 0, frame->height, yuvj->data, yuvj->linesize);
  yuvj->pts = encoded++;  // a reused encoder wants rising timestamps
  yuvj->quality = encoder->global_quality;
  if (avcodec_send_frame(encoder, yuvj) < 0 || avcodec_receive_packet(encoder, packet) < 0)
    return false;
  jpeg->assign(packet->data, packet->data + packet->size);
  av_packet_unref(packet);
  return true;
}

JpegPool::JpegPool(std::size_t encoders) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, encoders); ++i)
    slots_.push_back(std::make_unique<Slot>());
}

JpegPool::~JpegPool() = default;

bool JpegPool::Encode(const AVFrame* frame, std::vector<std::uint8_t>* jpeg) {
  // A free encoder if there is one; else wait for this thread's usual one.
  for (auto& slot : slots_) {
    std::unique_lock<std::mutex> hold(slot->mutex, std::try_to_lock);
    if (hold.owns_lock()) return slot->Encode(frame, jpeg);
  }
  auto& slot = slots_[std::hash<std::thread::id>()(std::this_thread::get_id()) % slots_.size()];
  std::lock_guard<std::mutex> hold(slot->mutex);
  return slot->Encode(frame, jpeg);
}

}  // namespace snapshot
