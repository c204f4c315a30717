#include "input/input.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/display.h>
#include <libavutil/mem.h>
}

#include "bounds.h"
#include "ffmpeg_log.h"
#include "formats.h"
#include "input/picture.h"
#include "outcome/causes.h"

namespace snapshot {
namespace {

constexpr char kRemoteProtocols[] = "http,https,tcp,tls,crypto";
constexpr char kLocalProtocols[] = "file";
// What FFmpeg's http client keeps of a URL: the path with its query in a buffer of 4,096
// bytes, the host and the credentials in buffers of 1,024 (each with its terminating NUL).
constexpr std::size_t kHttpPathBytes = 4095;
constexpr std::size_t kHttpPartBytes = 1023;
// The file protocol's own buffer size.
constexpr int kReadBufferBytes = 32768;

// One demuxer's reading position in a file it reads.
struct FileReader {
  std::shared_ptr<const InputFile> file;
  std::int64_t position = 0;
  std::int64_t furthest = 0;  // the end of the furthest read
};

// A demuxer's own record of what its input named and could not be opened; every nested
// demuxer shares the input's opaque, which points to it.
struct NamedOpens {
  std::string input;                  // the input's own URL
  std::map<std::string, int> counts;  // how often each URL was named
  std::string refused;                // the first refusal, in words
  bool namesFiles = false;            // whether the demuxer opened anything the input names
};

void NoteRefusal(AVFormatContext* s, const char* url, const std::string& fault) {
  NamedOpens* opens = static_cast<NamedOpens*>(s->opaque);
  if (opens && opens->refused.empty())
    opens->refused = "\"" + std::string(url) + "\", which the input names, " + fault;
}

// Whether s's input, or what it names, names url once too often (and it is refused, the reason
// noted): the input itself, or one of playlists that name each other. A byte range of a file (the
// HLS reader's "offset") is no such open: a single-file playlist names its segments so, one file
// hundreds of times. Each open is noted.
bool NamedTooOften(AVFormatContext* s, const char* url, AVDictionary* const* options) {
  NamedOpens* opens = static_cast<NamedOpens*>(s->opaque);
  if (opens) opens->namesFiles = true;
  if (!opens || (options && av_dict_get(*options, "offset", nullptr, 0)) ||
      ++opens->counts[url] <= kOpensOfOneUrl)
    return false;
  NoteRefusal(s, url,
              opens->input == url
                  ? "is the input itself: a playlist that names itself is never read to its end"
                  : "is named again and again: playlists that name each other are never read to "
                    "their end");
  return true;
}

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
AVIOContext* FileContext(std::shared_ptr<const InputFile> file) {
  std::uint8_t* buffer = static_cast<std::uint8_t*>(av_malloc(kReadBufferBytes));
  FileReader* reader = buffer ? new FileReader{std::move(file)} : nullptr;
  AVIOContext* io =
      reader ? avio_alloc_context(buffer, kReadBufferBytes, 0, reader, ReadFile, nullptr, SeekFile)
             : nullptr;
  if (!io) {
    delete reader;
    av_free(buffer);
  }
  return io;
}

bool IsFileContext(const AVIOContext* io) { return io && io->read_packet == ReadFile; }

// Frees an I/O context of ours: a file's, or a network one avio_open2 made.
int CloseContext(AVIOContext* io) {
  if (!IsFileContext(io)) return avio_closep(&io);
  delete static_cast<FileReader*>(io->opaque);
  av_freep(&io->buffer);
  avio_context_free(&io);
  return 0;
}

// The path a local URL names, as FFmpeg's file protocol takes it ("file:" and a path, or a
// path); false for a URL of another protocol ("http:", "concat:", "pipe:"), which a local input
// may not name.
bool LocalPath(const std::string& url, std::string* path) {
  if (url.rfind("file:", 0) == 0) {
    *path = url.substr(5);
    return true;
  }
  const std::size_t colon = url.find(':');
  // A scheme is two characters or more (C: is a drive) before any separator.
  const bool scheme =
      colon != std::string::npos && colon >= 2 && url.find_first_of("/\\") > colon &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
  *path = url;
  return !scheme;
}

// The I/O options of a network input, for it and for everything it names: only the network,
// with a time-out, and https checks the server's certificate and name against the system's
// trusted authorities (GnuTLS's system trust on Linux, SChannel's store on Windows); FFmpeg's
// default is not to, and a playlist's own opens would not pass it on.
void SetRemoteOptions(AVDictionary** options) {
  av_dict_set(options, "protocol_whitelist", kRemoteProtocols, 0);
  av_dict_set_int(options, "rw_timeout", kNetworkTimeoutSeconds * 1000000ll, 0);
  av_dict_set(options, "tls_verify", "1", 0);
}

// A network input's bytes, read at any place through an I/O context of their own.
class RemoteBytes {
 public:
  explicit RemoteBytes(std::string url) : url_(std::move(url)) {}
  ~RemoteBytes() { avio_closep(&io_); }
  RemoteBytes(const RemoteBytes&) = delete;
  RemoteBytes& operator=(const RemoteBytes&) = delete;

  std::string Read(std::int64_t pos, std::int64_t n) {
    if (!opened_) {
      opened_ = true;
      AVDictionary* options = nullptr;
      SetRemoteOptions(&options);
      if (avio_open2(&io_, url_.c_str(), AVIO_FLAG_READ, nullptr, &options) < 0) io_ = nullptr;
      av_dict_free(&options);
    }
    if (!io_ || n <= 0 || avio_seek(io_, pos, SEEK_SET) < 0) return {};
    std::string bytes(static_cast<std::size_t>(n), '\0');
    const int got = avio_read(io_, reinterpret_cast<unsigned char*>(&bytes[0]),
                              static_cast<int>(std::min<std::int64_t>(n, INT_MAX)));
    bytes.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    return bytes;
  }

 private:
  const std::string url_;
  AVIOContext* io_ = nullptr;
  bool opened_ = false;
};

// What a local input names (a playlist's entries) is opened as the input itself is: once,
// without blocking, kept only if it is a regular, non-empty file outside the kernel's file
// systems, and read through its one descriptor.
int OpenNamedFile(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                  AVDictionary** options) {
  if (NamedTooOften(s, url, options)) return AVERROR(ELOOP);
  std::string path, fault;
  if (flags & AVIO_FLAG_WRITE) {
    fault = "would be written";
  } else if (!LocalPath(url, &path)) {
    fault = "is not a local file";
  }
  std::shared_ptr<const InputFile> file = fault.empty() ? InputFile::Open(path, &fault) : nullptr;
  *pb = file ? FileContext(std::move(file)) : nullptr;
  if (*pb) return 0;
  NoteRefusal(s, url, fault.empty() ? OverCeiling() : fault);
  return fault.empty() ? AVERROR(ENOMEM) : AVERROR(EACCES);
}

// What a network input names, under the input's own options.
int OpenNamedUrl(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                 AVDictionary** options) {
  if (NamedTooOften(s, url, options)) return AVERROR(ELOOP);
  SetRemoteOptions(options);
  LogWatch watch;
  const int rc = avio_open2(pb, url, flags, &s->interrupt_callback, options);
  if (rc < 0)
    NoteRefusal(s, url,
                rc == AVERROR(EINVAL)
                    ? "is not an http or https URL"
                    : "cannot be opened: " + ReasonOfError(rc, watch.lastErrorSource()));
  return rc;
}

int CloseNamed(AVFormatContext*, AVIOContext* pb) { return CloseContext(pb); }

// FFmpeg's HLS reader refuses some entries itself, before any open, and says so only in its log;
// the entry a logged error names, or empty. ownCheck: the reader's own rule refused it (else an
// open failed, which may be ours); fault: why, where the log says so.
std::string EntryInLog(const std::string& logged, bool* ownCheck, std::string* fault) {
  // A segment that holds what its name does not say (a playlist, a transport stream named .png):
  // "detected format %s extension %s mismatches allowed extensions in url %s".
  const std::string detected = "detected format ",
                    mismatch = " mismatches allowed extensions in url ";
  const std::size_t at = logged.find(mismatch);
  if (logged.rfind(detected, 0) == 0 && at != std::string::npos) {
    const std::string name =
        logged.substr(detected.size(), logged.find(' ', detected.size()) - detected.size());
    const AVInputFormat* format = av_find_input_format(name.c_str());
    *ownCheck = true;
    *fault = "holds " + std::string(format && format->long_name ? format->long_name : name) +
             ", which FFmpeg's playlist reader does not read as a segment of that name";
    const std::size_t start = at + mismatch.size();
    return logged.substr(start, logged.find('\n', start) - start);
  }
  const struct {
    const char *before, *after;
    bool own;
  } forms[] = {
      {"URL ", " is not in allowed_segment_extensions", true},
      {"Filename extension of '", "' is not a common multimedia extension", true},
      {"Error when loading first segment '", "'", false},
      {"Unable to open key file ", "\n", false},
  };
  for (const auto& f : forms) {
    if (logged.rfind(f.before, 0) != 0) continue;
    const std::size_t start = std::strlen(f.before);
    const std::size_t end = logged.find(f.after, start);
    if (end == std::string::npos || end == start) continue;
    *ownCheck = f.own;
    return logged.substr(start, end - start);
  }
  return {};
}

// Why a playlist's entry that FFmpeg's HLS reader refused cannot be read, in the input's terms:
// another protocol, or what a local path names (opened as the input is, to see), or a file the
// reader will not take by its name. dir: the playlist's folder, for a relative entry.
std::string EntryFault(const std::string& entry, const std::string& dir, bool remote) {
  std::string path, fault;
  if (remote || !LocalPath(entry, &path))
    return remote ? "is not an http or https URL" : "is not a local file";
  if (path.find_first_of("/\\") != 0 && !(path.size() > 1 && path[1] == ':')) path = dir + path;
  if (!InputFile::Open(path, &fault)) return fault;
  return "has no media file's extension, and FFmpeg's playlist reader opens no other";
}

// Whether a logged error is a demuxer's refusal of a stream past kMaxStreams, which it reports
// as a lack of memory (AVERROR(ENOMEM)).
bool StreamsPastBound(const std::string& logged) {
  return logged.rfind("Number of streams exceeds max_streams", 0) == 0;
}

// The bytes the probe read, from the input's start: they stay in the I/O context's buffer.
std::string ProbedBytes(const AVIOContext* io) {
  return std::string(reinterpret_cast<const char*>(io->buf_ptr),
                     static_cast<std::size_t>(io->buf_end - io->buf_ptr));
}

bool Listed(const AVInputFormat* format) { return av_match_list(format->name, kFormats, ',') > 0; }

// Why a format the process does not read is refused, in what the file is.
std::string RefusalOf(const AVInputFormat* format) {
  for (const Refusal& r : kRefusals)
    if (av_match_list(format->name, r.format, ',') > 0)
      return std::string("the input is ") + r.words + ", not a video this process reads";
  return "the input is not a video this process reads: not in a container it knows";
}

}  // namespace

void InputCloser::operator()(AVFormatContext* f) const {
  AVIOContext* own = f && (f->flags & AVFMT_FLAG_CUSTOM_IO) ? f->pb : nullptr;
  NamedOpens* opens = f ? static_cast<NamedOpens*>(f->opaque) : nullptr;
  avformat_close_input(&f);
  if (own) CloseContext(own);
  delete opens;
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

bool OpenSource(const std::string& url, Source* out, std::string* reason) {
  out->url = url;
  if (IsRemote(url)) {
    out->file.reset();
    if (SentWhole(url)) return true;
    *reason = "the URL is longer than FFmpeg's http client sends whole (" +
              std::to_string(kHttpPathBytes) + " bytes of path and query, " +
              std::to_string(kHttpPartBytes) +
              " of host or credentials): cut, it would name another video";
    return false;
  }
  std::string path, fault;
  if (!LocalPath(url, &path)) {
    *reason = "the input \"" + url + "\" is neither a local file nor an http or https URL";
    return false;
  }
  out->file = InputFile::Open(path, &fault);
  if (!out->file) *reason = "the input \"" + path + "\" " + fault;
  return out->file != nullptr;
}

InputPtr OpenDemuxer(const Source& source, std::string* reason) {
  std::string ignored;
  if (!reason) reason = &ignored;
  const bool remote = !source.file;
  LogWatch watch;
  AVIOContext* io = nullptr;
  int rc = 0;
  if (remote) {
    AVDictionary* options = nullptr;
    SetRemoteOptions(&options);
    rc = avio_open2(&io, source.url.c_str(), AVIO_FLAG_READ, nullptr, &options);
    av_dict_free(&options);
  } else {
    io = FileContext(source.file);
    rc = io ? 0 : AVERROR(ENOMEM);
  }
  // The container, checked before any demuxer of it runs. The URL helps the probe as the
  // path's extension would; where the extension alone wins it a format the process does not
  // read (a lone photo.jpg taken for a numbered sequence), the content decides.
  const AVInputFormat* format = nullptr;
  if (rc >= 0) rc = av_probe_input_buffer2(io, &format, source.url.c_str(), nullptr, 0, 0);
  if (rc >= 0 && !Listed(format)) {
    const AVInputFormat* byContent = nullptr;
    if (av_probe_input_buffer2(io, &byContent, nullptr, nullptr, 0, 0) >= 0 && Listed(byContent))
      format = byContent;
  }
  if (rc >= 0 && !Listed(format)) {
    *reason = RefusalOf(format);
    CloseContext(io);
    return nullptr;
  }
  if (rc >= 0 && std::strcmp(format->name, "webp_pipe") == 0 && AnimatedWebp(ProbedBytes(io))) {
    *reason = "the input is an animated WebP, which this FFmpeg cannot decode";
    CloseContext(io);
    return nullptr;
  }
  AVFormatContext* input = rc >= 0 ? avformat_alloc_context() : nullptr;
  // Freed by the closer, or here where the open fails (which frees the context, but not an I/O
  // context of ours nor the opaque).
  std::unique_ptr<NamedOpens> opens(input ? new NamedOpens{source.url, {}, {}} : nullptr);
  if (input) {
    input->pb = io;
    input->flags |= AVFMT_FLAG_CUSTOM_IO;
    input->io_open = remote ? OpenNamedUrl : OpenNamedFile;
    input->io_close2 = CloseNamed;
    input->opaque = opens.get();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", remote ? kRemoteProtocols : kLocalProtocols, 0);
    av_dict_set(&options, "format_whitelist", kFormats, 0);
    av_dict_set_int(&options, "max_streams", kMaxStreams, 0);
    rc = avformat_open_input(&input, source.url.c_str(), format, &options);
    av_dict_free(&options);
    if (rc >= 0) {
      opens.release();
      return InputPtr(input);
    }
  } else if (rc >= 0) {
    rc = AVERROR(ENOMEM);
  }
  bool ownCheck = false;
  std::string fault;
  const std::string entry = EntryInLog(watch.firstError(), &ownCheck, &fault);
  const bool ours = opens && !opens->refused.empty();
  if (!entry.empty() && (ownCheck || !ours)) {
    const std::size_t slash = source.url.find_last_of("/\\");
    const std::string dir = slash == std::string::npos ? "" : source.url.substr(0, slash + 1);
    *reason = "\"" + entry + "\", which the input names, " +
              (fault.empty() ? EntryFault(entry, dir, remote) : fault);
  } else if (ours) {
    *reason = opens->refused;
  } else if (rc == AVERROR(ENOMEM) && StreamsPastBound(watch.firstError())) {
    *reason = TooManyStreams();
  } else {
    *reason = ReasonOfError(rc, watch.lastErrorSource());
  }
  if (io) CloseContext(io);
  return nullptr;
}

ReadBytes SourceBytes(const Source& source) {
  if (!source.file) {
    auto remote = std::make_shared<RemoteBytes>(source.url);
    return [remote](std::int64_t pos, std::int64_t n) { return remote->Read(pos, n); };
  }
  return [file = source.file](std::int64_t pos, std::int64_t n) {
    std::string bytes(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    const std::int64_t got = file->ReadAt(pos, reinterpret_cast<std::uint8_t*>(bytes.data()),
                                          static_cast<std::int64_t>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    return bytes;
  };
}

std::string RefusedEntry(const AVFormatContext* input) {
  const NamedOpens* opens = static_cast<const NamedOpens*>(input->opaque);
  return opens ? opens->refused : std::string();
}

std::int64_t MediaBytes(const AVFormatContext* input) {
  const NamedOpens* opens = static_cast<const NamedOpens*>(input->opaque);
  if (!input->pb || (opens && opens->namesFiles)) return -1;
  return avio_size(input->pb);
}

std::int64_t FurthestRead(const AVFormatContext* input) {
  if (!IsFileContext(input->pb)) return -1;
  return static_cast<const FileReader*>(input->pb->opaque)->furthest;
}

bool Probe(AVFormatContext* input, std::int64_t maxPixels, std::string* reason) {
  LogWatch watch;
  std::vector<AVDictionary*> options(input->nb_streams, nullptr);
  for (AVDictionary*& o : options) av_dict_set_int(&o, "max_pixels", maxPixels, 0);
  const int rc = avformat_find_stream_info(input, options.empty() ? nullptr : options.data());
  for (AVDictionary*& o : options) av_dict_free(&o);
  if (rc < 0 && reason) *reason = ReasonOfError(rc, watch.lastErrorSource());
  return rc >= 0;
}

InputPtr FreshDemuxer(const Source& source, const AVFormatContext* like, int stream) {
  InputPtr fresh = OpenDemuxer(source);
  if (!fresh || !Probe(fresh.get(), kProbeMaxPixels) ||
      static_cast<unsigned>(stream) >= fresh->nb_streams)
    return nullptr;
  const AVStream* ours = fresh->streams[stream];
  const AVStream* theirs = like->streams[stream];
  if (ours->codecpar->codec_id != theirs->codecpar->codec_id ||
      av_cmp_q(ours->time_base, theirs->time_base) != 0)
    return nullptr;
  return fresh;
}

bool HasStream(AVFormatContext* input, int stream, std::int64_t maxPixels) {
  // Most containers name their streams in the header; the others need probing first.
  if (static_cast<unsigned>(stream) >= input->nb_streams) Probe(input, maxPixels);
  return static_cast<unsigned>(stream) < input->nb_streams;
}

bool Seekable(const AVFormatContext* input) {
  // FFmpeg's HLS demuxer seeks by the playlist's durations, and each segment then gives its own
  // timestamps, which restart at a discontinuity: it is read once, its timestamps made continuous.
  if (input->iformat && std::strcmp(input->iformat->name, "hls") == 0) return false;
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
  t.encrypted = av_dict_get(st->metadata, "enc_key_id", nullptr, 0) != nullptr;
  t.orientation = OrientationOf(reinterpret_cast<const std::int32_t*>(
      av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr)));
  return t;
}

}  // namespace snapshot
