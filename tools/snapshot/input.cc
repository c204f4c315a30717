#include "input.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

extern "C" {
#include <libavutil/display.h>
}

namespace snapshot {
namespace {

constexpr char kRemoteProtocols[] = "http,https,tcp,tls,crypto";
constexpr char kLocalProtocols[] = "file";
// A network input that makes no progress for this long has failed (microseconds).
constexpr char kNetworkTimeoutUs[] = "15000000";

}  // namespace

bool IsRemote(const std::string& url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

bool IsRegularFile(const std::string& url) {
  const std::string path = url.rfind("file:", 0) == 0 ? url.substr(5) : url;
  std::error_code error;
  return std::filesystem::is_regular_file(std::filesystem::u8path(path), error);
}

InputPtr OpenInput(const std::string& url) {
  AVDictionary* options = nullptr;
  const bool remote = IsRemote(url);
  av_dict_set(&options, "protocol_whitelist", remote ? kRemoteProtocols : kLocalProtocols, 0);
  if (remote) av_dict_set(&options, "rw_timeout", kNetworkTimeoutUs, 0);
  // https checks the server's certificate and name against the system's trusted authorities
  // (GnuTLS's system trust on Linux, SChannel's store on Windows); FFmpeg's default is not to.
  if (remote) av_dict_set(&options, "tls_verify", "1", 0);
  AVFormatContext* input = avformat_alloc_context();
  // avformat_open_input frees the context when it fails.
  const int rc = input ? avformat_open_input(&input, url.c_str(), nullptr, &options) : -1;
  av_dict_free(&options);
  return InputPtr(rc < 0 ? nullptr : input);
}

bool Probe(AVFormatContext* input, std::int64_t maxPixels) {
  std::vector<AVDictionary*> options(input->nb_streams, nullptr);
  for (AVDictionary*& o : options) av_dict_set_int(&o, "max_pixels", maxPixels, 0);
  const int rc = avformat_find_stream_info(input, options.empty() ? nullptr : options.data());
  for (AVDictionary*& o : options) av_dict_free(&o);
  return rc >= 0;
}

std::int32_t DurationMs(const AVFormatContext* input, const AVStream* st) {
  std::int64_t ms = -1;
  if (input->duration != AV_NOPTS_VALUE && input->duration > 0) {
    ms = av_rescale(input->duration, 1000, AV_TIME_BASE);
  } else if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
    ms = av_rescale_q(st->duration, st->time_base, AVRational{1, 1000});
  }
  if (ms < 0) return -1;
  return static_cast<std::int32_t>(std::min<std::int64_t>(ms, INT32_MAX));
}

Timeline TimelineOf(const AVFormatContext* input, int stream, std::int32_t durationMs) {
  const AVStream* st = input->streams[stream];
  Timeline t;
  t.stream = stream;
  t.timeBase = st->time_base;
  // The frame ffmpeg's -ss T picks: the first with pts >= the file's start time + T.
  t.startUs = input->start_time != AV_NOPTS_VALUE ? input->start_time : 0;
  t.startTs = av_rescale_q(t.startUs, AV_TIME_BASE_Q, st->time_base);
  const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : AVRational{25, 1};
  const std::int64_t frameUs = av_rescale(AV_TIME_BASE, rate.den, rate.num);
  t.frameTicks = av_rescale_q(frameUs, AV_TIME_BASE_Q, st->time_base);
  if (durationMs > 0) {
    // The last frame's own time is one frame short of the end.
    const std::int64_t endUs = t.startUs + static_cast<std::int64_t>(durationMs) * 1000 - frameUs;
    t.endTs = av_rescale_q(endUs, AV_TIME_BASE_Q, st->time_base);
    // The video's own end where the container gives one (other streams may run longer).
    t.claimedEndTs = st->duration != AV_NOPTS_VALUE && st->duration > 0
                         ? (st->start_time != AV_NOPTS_VALUE ? st->start_time : 0) + st->duration
                         : t.endTs + t.frameTicks;
  }
  t.seekable = !input->pb || (input->pb->seekable & AVIO_SEEKABLE_NORMAL);
  t.orientation = OrientationOf(reinterpret_cast<const std::int32_t*>(
      av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr)));
  return t;
}

}  // namespace snapshot
