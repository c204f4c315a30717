#include "input.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/mem.h>
}

#include "bounds.h"

namespace snapshot {
namespace {

constexpr char kRemoteProtocols[] = "http,https,tcp,tls,crypto";
constexpr char kLocalProtocols[] = "file";
// A network input that makes no progress for this long has failed (microseconds).
constexpr char kNetworkTimeoutUs[] = "15000000";
// What FFmpeg's http client keeps of a URL: the path with its query in a buffer of 4,096
// bytes, the host and the credentials in buffers of 1,024 (each with its terminating NUL).
constexpr std::size_t kHttpPathBytes = 4095;
constexpr std::size_t kHttpPartBytes = 1023;
// The file protocol's own buffer size.
constexpr int kReadBufferBytes = 32768;

// One demuxer's reading position in the shared file.
struct FileReader {
  const InputFile* file;
  std::int64_t position = 0;
  std::int64_t furthest = 0;  // the end of the furthest read
};

int ReadFile(void* opaque, std::uint8_t* data, int size) {
  FileReader* reader = static_cast<FileReader*>(opaque);
  const std::int64_t n = reader->file->ReadAt(reader->position, data, size);
  if (n < 0) return AVERROR(EIO);
  if (n == 0) return AVERROR_EOF;
  reader->position += n;
  reader->furthest = std::max(reader->furthest, reader->position);
  return static_cast<int>(n);
}

std::int64_t SeekFile(void* opaque, std::int64_t offset, int whence) {
  FileReader* reader = static_cast<FileReader*>(opaque);
  const std::int64_t size = reader->file->size();
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return size;
    case SEEK_SET:
      break;
    case SEEK_CUR:
      offset += reader->position;
      break;
    case SEEK_END:
      offset += size;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  reader->position = offset;
  return offset;
}

// An I/O context reading file from its start; null if it cannot be had.
AVIOContext* FileContext(const InputFile& file) {
  std::uint8_t* buffer = static_cast<std::uint8_t*>(av_malloc(kReadBufferBytes));
  FileReader* reader = buffer ? new FileReader{&file} : nullptr;
  AVIOContext* io =
      reader ? avio_alloc_context(buffer, kReadBufferBytes, 0, reader, ReadFile, nullptr, SeekFile)
             : nullptr;
  if (!io) {
    delete reader;
    av_free(buffer);
  }
  return io;
}

void FreeFileContext(AVIOContext* io) {
  if (!io) return;
  delete static_cast<FileReader*>(io->opaque);
  av_freep(&io->buffer);
  avio_context_free(&io);
}

std::string LocalPath(const std::string& url) {
  return url.rfind("file:", 0) == 0 ? url.substr(5) : url;
}

}  // namespace

void InputCloser::operator()(AVFormatContext* f) const {
  AVIOContext* own = f && (f->flags & AVFMT_FLAG_CUSTOM_IO) ? f->pb : nullptr;
  avformat_close_input(&f);
  FreeFileContext(own);
}

bool IsRemote(const std::string& url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

bool SentWhole(const std::string& url) {
  // As FFmpeg splits it: the authority runs to the first '/', '?' or '#' after the scheme.
  const std::size_t start = url.find("://") + 3;
  const std::size_t pathStart = std::min(url.find_first_of("/?#", start), url.size());
  const std::string authority = url.substr(start, pathStart - start);
  const std::size_t at = authority.rfind('@');
  const std::string credentials = at == std::string::npos ? "" : authority.substr(0, at);
  const std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
  return url.size() - pathStart <= kHttpPathBytes && credentials.size() <= kHttpPartBytes &&
         host.size() <= kHttpPartBytes;
}

bool OpenSource(const std::string& url, Source* out) {
  out->url = url;
  if (IsRemote(url)) {
    out->file.reset();
    return SentWhole(url);
  }
  out->file = InputFile::Open(LocalPath(url));
  return out->file != nullptr;
}

InputPtr OpenDemuxer(const Source& source) {
  AVDictionary* options = nullptr;
  const bool remote = !source.file;
  av_dict_set(&options, "protocol_whitelist", remote ? kRemoteProtocols : kLocalProtocols, 0);
  if (remote) av_dict_set(&options, "rw_timeout", kNetworkTimeoutUs, 0);
  av_dict_set_int(&options, "max_streams", kMaxStreams, 0);
  // https checks the server's certificate and name against the system's trusted authorities
  // (GnuTLS's system trust on Linux, SChannel's store on Windows); FFmpeg's default is not to.
  if (remote) av_dict_set(&options, "tls_verify", "1", 0);
  AVFormatContext* input = avformat_alloc_context();
  AVIOContext* io = input && source.file ? FileContext(*source.file) : nullptr;
  if (io) {
    input->pb = io;
    input->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  // The URL still names the input: its extension helps the probe as it would for the path.
  // avformat_open_input frees the context (not an I/O context of ours) when it fails.
  const bool ready = input && (remote || io);
  const int rc = ready ? avformat_open_input(&input, source.url.c_str(), nullptr, &options) : -1;
  av_dict_free(&options);
  if (rc < 0) {
    if (!ready) avformat_free_context(input);
    FreeFileContext(io);
    return nullptr;
  }
  return InputPtr(input);
}

std::int64_t FurthestRead(const AVFormatContext* input) {
  if (!(input->flags & AVFMT_FLAG_CUSTOM_IO) || !input->pb) return -1;
  return static_cast<const FileReader*>(input->pb->opaque)->furthest;
}

bool Probe(AVFormatContext* input, std::int64_t maxPixels) {
  std::vector<AVDictionary*> options(input->nb_streams, nullptr);
  for (AVDictionary*& o : options) av_dict_set_int(&o, "max_pixels", maxPixels, 0);
  const int rc = avformat_find_stream_info(input, options.empty() ? nullptr : options.data());
  for (AVDictionary*& o : options) av_dict_free(&o);
  return rc >= 0;
}

bool HasStream(AVFormatContext* input, int stream, std::int64_t maxPixels) {
  // Most containers name their streams in the header; the others need probing first.
  if (static_cast<unsigned>(stream) >= input->nb_streams) Probe(input, maxPixels);
  return static_cast<unsigned>(stream) < input->nb_streams;
}

bool Seekable(const AVFormatContext* input) {
  return !input->pb || (input->pb->seekable & AVIO_SEEKABLE_NORMAL);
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

AVRational FrameRate(const AVStream* st) {
  return st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate
                                                                  : AVRational{25, 1};
}

Timeline TimelineOf(const AVFormatContext* input, int stream, std::int32_t durationMs) {
  const AVStream* st = input->streams[stream];
  Timeline t;
  t.stream = stream;
  t.timeBase = st->time_base;
  // The exact still for T: the first frame with pts >= the file's start time + T.
  t.startUs = input->start_time != AV_NOPTS_VALUE ? input->start_time : 0;
  t.startTs = av_rescale_q(t.startUs, AV_TIME_BASE_Q, st->time_base);
  const AVRational rate = FrameRate(st);
  const std::int64_t frameUs = av_rescale(AV_TIME_BASE, rate.den, rate.num);
  t.frameTicks = av_rescale_q(frameUs, AV_TIME_BASE_Q, st->time_base);
  if (durationMs > 0) {
    // The last frame's own time is one frame short of the end.
    const std::int64_t endUs = t.startUs + static_cast<std::int64_t>(durationMs) * 1000 - frameUs;
    t.endTs = av_rescale_q(endUs, AV_TIME_BASE_Q, st->time_base);
    // The video's own end where the container gives one (other streams may run longer). A
    // duration read off the timestamps at the file's end (MPEG-TS) is no claim: it is the
    // cut file's own, and with B-frames it runs past the last frame.
    if (input->duration_estimation_method != AVFMT_DURATION_FROM_PTS)
      t.claimedEndTs = st->duration != AV_NOPTS_VALUE && st->duration > 0
                           ? (st->start_time != AV_NOPTS_VALUE ? st->start_time : 0) + st->duration
                           : t.endTs + t.frameTicks;
  }
  t.seekable = Seekable(input);
  t.orientation = OrientationOf(reinterpret_cast<const std::int32_t*>(
      av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr)));
  return t;
}

}  // namespace snapshot
