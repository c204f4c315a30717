// Why the snapshot process fails, end to end through the real ring (Linux): every failure gives
// its exit code, names its cause on standard error and in the result file, and leaves nothing
// but that file; what a local playlist names is opened as the input itself is, or refused at
// once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bounds.h"
#include "exit_codes.h"
#include "snapshot/result_fields.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/playlists.h"
#include "support/snapshot_requests.h"
#include "support/test_process.h"
#include "support/test_video.h"

namespace {

using testing_support::FfconcatList;
using testing_support::Ffmpeg;
using testing_support::FileBytes;
using testing_support::FileNames;
using testing_support::HlsPlaylist;
using testing_support::MakeVideo;
using testing_support::RunProcess;
using testing_support::RunProcessToFiles;

constexpr int kTimeoutMs = 60000;
// A refusal is immediate; an open that blocked would hold the process until it is killed.
constexpr int kRefusedWithinMs = 2000;

// segment.ts's length, which the playlists naming it give.
constexpr int kSegmentSeconds = 2;

std::string g_dir;  // scratch directory of this suite

// Sets the AVI's stream handler and its picture's width, height and compression.
bool SetAviPicture(const std::string& file, std::int32_t width, std::int32_t height,
                   const char fourcc[4]) {
  std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(io)), {});
  const std::size_t strh = bytes.find("strh"), strf = bytes.find("strf");
  if (strh == std::string::npos || strf == std::string::npos) return false;
  auto put = [&](std::size_t at, const void* value, std::size_t size) {
    io.clear();
    io.seekp(static_cast<std::streamoff>(at));
    io.write(static_cast<const char*>(value), static_cast<std::streamsize>(size));
  };
  put(strh + 12, fourcc, 4);  // fccHandler, after fccType
  put(strf + 12, &width, 4);  // BITMAPINFOHEADER: biSize, then biWidth
  put(strf + 16, &height, 4);
  put(strf + 24, fourcc, 4);  // biCompression, after biPlanes and biBitCount
  return static_cast<bool>(io);
}

// A video of count streams in container.
std::string StreamsFile(int count, const char* container) {
  return g_dir + "/streams-" + std::to_string(count) + "." + container;
}

struct Ran {
  int exitCode = -1;  // -1: still running after the time-out
  std::string err;    // standard error
};

class SnapshotCausesTest : public testing_support::SnapshotRequests {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/snapshot-causes-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    g_dir = pattern;
    ASSERT_TRUE(MakeVideo(g_dir + "/segment.ts", 176, 144, kSegmentSeconds,
                          "-c:v libx264 -preset ultrafast"));
    // The index after the data: readable only where the input can seek.
    ASSERT_TRUE(MakeVideo(g_dir + "/moov-last.mp4", 176, 144, 2, "-c:v libx264 -preset ultrafast"));
    ASSERT_TRUE(Ffmpeg(
        {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "pcm_s16le", g_dir + "/sound.mkv"}));
    ASSERT_TRUE(MakeVideo(g_dir + "/flash.swf", 176, 144, 2, "-c:v flv"));
    ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=16000x16000", "-frames:v", "1",
                        g_dir + "/huge.png"}));
    std::ofstream(g_dir + "/corrupt.mp4") << std::string(4096, 'x');
    // Common encryption (CENC), as a DRM packager leaves an MP4: the samples need the key.
    ASSERT_TRUE(MakeVideo(g_dir + "/cenc.mp4", 176, 144, 2,
                          "-c:v libx264 -preset ultrafast -encryption_scheme cenc-aes-ctr "
                          "-encryption_key 76a6c65c5ea762046bd749a2e632ccbb "
                          "-encryption_kid a7e61c373e219033c21091fa607bf3b8"));
    // A Matroska header without its data: cut where its first Cluster begins.
    ASSERT_TRUE(MakeVideo(g_dir + "/whole.webm", 176, 144, 1, "-c:v libvpx-vp9"));
    const std::string webm = FileBytes(g_dir + "/whole.webm");
    std::ofstream(g_dir + "/header.webm", std::ios::binary)
        << webm.substr(0, webm.find("\x1f\x43\xb6\x75"));
    std::ofstream(g_dir + "/empty.mp4");
    ASSERT_EQ(mkfifo((g_dir + "/fifo.mp4").c_str(), 0600), 0);
    // A header claiming a picture of 10^9 x 10^9 in a codec nothing decodes: refused unread.
    ASSERT_TRUE(MakeVideo(g_dir + "/claimed.avi", 48, 32, 0.2, "-c:v mjpeg"));
    ASSERT_TRUE(SetAviPicture(g_dir + "/claimed.avi", 1000000000, 1000000000, "QVZZ"));
    // As many streams as a demuxer may make while the input opens, and one more.
    for (const int count : {snapshot::kMaxStreams, snapshot::kMaxStreams + 1}) {
      for (const char* container : {"mkv", "mp4"}) {
        std::vector<std::string> streams = {"-f", "lavfi", "-i",
                                            "testsrc=size=16x16:rate=5:duration=2"};
        for (int i = 0; i < count; ++i) streams.insert(streams.end(), {"-map", "0"});
        streams.insert(streams.end(), {"-c:v", "mpeg4", StreamsFile(count, container)});
        ASSERT_TRUE(Ffmpeg(streams));
      }
    }
    // Output folders that cannot be written: a file, and one holding a directory at the result
    // file's name.
    std::ofstream(g_dir + "/a-file") << "not a directory";
    ASSERT_EQ(mkdir((g_dir + "/result-taken").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((g_dir + "/result-taken/G.result").c_str(), 0755), 0);
    std::ofstream(g_dir + "/stderr");
    // A codec no decoder is built for: the mpeg4 AVI's tag changed to one nothing knows.
    ASSERT_TRUE(MakeVideo(g_dir + "/unknown.avi", 176, 144, 2, "-c:v mpeg4"));
    std::string avi = FileBytes(g_dir + "/unknown.avi");
    for (std::size_t at = avi.find("FMP4"); at != std::string::npos; at = avi.find("FMP4"))
      avi.replace(at, 4, "QVZZ");
    std::ofstream(g_dir + "/unknown.avi", std::ios::binary) << avi;
    // A server that refuses, one whose certificate no trusted authority signed.
    std::ofstream(g_dir + "/forbidden.py") << "import http.server, sys\n"
                                              "class H(http.server.BaseHTTPRequestHandler):\n"
                                              "    def do_GET(self): self.send_error(403)\n"
                                              "    def log_message(self, *args): pass\n"
                                              "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
                                              "print(s.server_port, flush=True)\n"
                                              "s.serve_forever()\n";
    ASSERT_EQ(
        RunProcess("/usr/bin/openssl",
                   {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-keyout", g_dir + "/key.pem", "-out", g_dir + "/cert.pem"},
                   kTimeoutMs),
        0);
    ASSERT_EQ(link((g_dir + "/segment.ts").c_str(), (g_dir + "/served.ts").c_str()), 0);
  }
  static void TearDownTestSuite() {
    if (!g_dir.empty()) RunProcess("/bin/rm", {"-rf", g_dir}, kTimeoutMs);
  }

  // Sends a request for the points of url into the folder out (made where its parent is there)
  // and runs the process on it.
  Ran Snap(const std::string& url, const std::string& out, int timeoutMs = kTimeoutMs,
           const std::string& gcid = "G", const std::vector<double>& points = {0.5, 1.5}) {
    Ran run;
    if (!Request(url, out, gcid, points)) return run;
    const std::string errFile = g_dir + "/stderr";
    run.exitCode = RunProcessToFiles(SnapshotExe(), {}, "/dev/null", errFile, timeoutMs);
    run.err = FileBytes(errFile);
    return run;
  }
};

TEST_F(SnapshotCausesTest, WhatALocalPlaylistNamesIsOpenedAsTheInputIsOrRefused) {
  // Named as media, so that the playlist demuxer's own extension rule lets them through.
  const std::string fifo = g_dir + "/entry-fifo.ts";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/proc/kmsg", (g_dir + "/entry-kmsg.ts").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", (g_dir + "/entry-zero.ts").c_str()), 0);
  const struct {
    const char* entry;
    const char* fault;
  } entries[] = {
      {"entry-fifo.ts", "is a fifo or socket, not a regular file"},
      {"entry-kmsg.ts", "is a file of the kernel's own file systems"},
      {"entry-zero.ts", "is a device, not a regular file"},
  };
  for (const bool hls : {true, false}) {
    for (const auto& e : entries) {
      SCOPED_TRACE(std::string(hls ? "HLS" : "ffconcat") + " naming " + e.entry);
      const std::string list = g_dir + "/" + e.entry + (hls ? ".m3u8" : ".ffconcat");
      std::ofstream(list) << (hls ? HlsPlaylist(e.entry, kSegmentSeconds) : FfconcatList(e.entry));
      const std::string out = list + ".out";
      const Ran run = Snap(list, out, kRefusedWithinMs);
      EXPECT_EQ(run.exitCode, snapshot::kExitBadInput) << "refused at once, never blocked";
      EXPECT_EQ(FileNames(out), std::set<std::string>{"G.result"});
      const std::string reason = testing_support::ResultOf(out, "G")["exit.reason"];
      // HLS entries go through the input's own checks; an ffconcat list is no container the
      // process reads, whatever it names.
      const std::string expected =
          hls ? "\"" + g_dir + "/" + e.entry + "\", which the input names, "
              : "the input is an ffconcat list, which names other files, not a video";
      EXPECT_EQ(reason.rfind(expected, 0), 0u) << reason;
      if (hls) {
        EXPECT_NE(reason.find(e.fault), std::string::npos) << reason;
      }
      EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
    }
  }
  // A regular segment, named relatively or in full, is read through a descriptor of its own.
  for (const std::string& entry : {std::string("segment.ts"), g_dir + "/segment.ts"}) {
    SCOPED_TRACE(entry);
    const std::string list = g_dir + "/regular.m3u8",
                      out = g_dir + "/regular-" + std::to_string(entry.size());
    std::ofstream(list) << HlsPlaylist(entry, kSegmentSeconds);
    EXPECT_EQ(Snap(list, out).exitCode, snapshot::kExitOk);
    EXPECT_EQ(FileNames(out), (std::set<std::string>{"G.result", "G_0.jpg", "G_1.jpg"}));
  }
}

TEST_F(SnapshotCausesTest, AnEntryTheHlsReaderRefusesIsNamedInTheReason) {
  // FFmpeg's HLS reader refuses these itself, before any open, and says so only in its log.
  const std::string fifo = g_dir + "/key.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(g_dir + "/inner.m3u8") << HlsPlaylist("segment.ts", kSegmentSeconds);
  const struct {
    const char* name;
    std::string key;    // an EXT-X-KEY line, or none
    std::string entry;  // the segment
    std::string named;  // the entry the reason names
    const char* fault;
  } cases[] = {
      {"data", "", "data:video/mp2t;base64,AAAA", "data:video/mp2t;base64,AAAA",
       "is not a local file"},
      {"concat", "", "concat:segment.ts|segment.ts", "concat:segment.ts|segment.ts",
       "is not a local file"},
      {"subfile", "", "subfile:,start,0,end,0,:segment.ts", "subfile:,start,0,end,0,:segment.ts",
       "is not a local file"},
      {"pipe", "", "pipe:0", "pipe:0", "is not a local file"},
      {"kmsg", "", "/proc/kmsg", "/proc/kmsg", "is a file of the kernel's own file systems"},
      {"a key from a fifo", "#EXT-X-KEY:METHOD=AES-128,URI=\"key.fifo\"\n", "segment.ts", fifo,
       "is a fifo or socket, not a regular file"},
      // A segment that is a playlist, as a list that names itself as its segment is.
      {"a playlist for a segment", "", "inner.m3u8", g_dir + "/inner.m3u8",
       "holds Apple HTTP Live Streaming, which FFmpeg's playlist reader does not read as a "
       "segment of that name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string list = g_dir + "/refused-" + std::to_string(&c - cases) + ".m3u8";
    std::ofstream(list) << HlsPlaylist(c.entry, kSegmentSeconds, c.key);
    const std::string out = list + ".out";
    const Ran run = Snap(list, out, kRefusedWithinMs);
    EXPECT_EQ(run.exitCode, snapshot::kExitBadInput) << "refused at once, never blocked";
    const std::string reason = testing_support::ResultOf(out, "G")["exit.reason"];
    const std::string expected = "\"" + c.named + "\", which the input names, " + c.fault;
    EXPECT_EQ(reason.rfind(expected, 0), 0u) << reason;
    EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
  }
}

TEST_F(SnapshotCausesTest, APlaylistThatNamesItselfOrACycleOfListsIsRefusedAtOnce) {
  // A master playlist whose one variant is itself, and one whose variant is one of two lists
  // that name each other, on disk and from a server.
  const auto master = [](const std::string& file, const std::string& variant) {
    std::ofstream(g_dir + "/" + file) << "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\n"
                                      << variant << "\n";
  };
  master("self.m3u8", "self.m3u8");
  master("cycle.m3u8", "ping.m3u8");
  master("ping.m3u8", "pong.m3u8");
  master("pong.m3u8", "ping.m3u8");
  testing_support::HttpServer server(testing_support::HttpServer::Mode::kRanges);
  ASSERT_TRUE(server.ok());
  for (const char* list : {"self.m3u8", "cycle.m3u8", "ping.m3u8", "pong.m3u8"})
    server.Serve(std::string("/") + list, g_dir + "/" + list);
  const struct {
    const char* list;
    const char* refused;  // the entry refused
    const char* why;
  } cases[] = {
      {"self.m3u8", "self.m3u8",
       "is the input itself: a playlist that names itself is never read to its end"},
      {"cycle.m3u8", "ping.m3u8",
       "is named again and again: playlists that name each other are never read to their end"},
  };
  for (const auto& c : cases) {
    for (const std::string& dir : {g_dir, server.Url("")}) {
      const std::string url = dir + "/" + c.list;
      SCOPED_TRACE(url);
      const std::string out =
          g_dir + "/loop-" + std::to_string(&c - cases) + "-" + std::to_string(dir == g_dir);
      const Ran run = Snap(url, out, kRefusedWithinMs);
      EXPECT_EQ(run.exitCode, snapshot::kExitBadInput);
      EXPECT_EQ(testing_support::ResultOf(out, "G")["exit.reason"],
                "\"" + dir + "/" + c.refused + "\", which the input names, " + c.why);
    }
  }
  // One file named once a segment, more often than a playlist may be: byte ranges of it.
  const double seconds = (snapshot::kOpensOfOneUrl + 20) / 25.0;
  ASSERT_TRUE(MakeVideo(g_dir + "/single.m3u8", 176, 144, seconds,
                        "-c:v libx264 -preset ultrafast -g 1 -f hls -hls_time 0.01 "
                        "-hls_list_size 0 -hls_flags single_file -hls_playlist_type vod"));
  const Ran run =
      Snap(g_dir + "/single.m3u8", g_dir + "/single", kTimeoutMs, "G", {0.5, seconds - 0.1});
  EXPECT_EQ(run.exitCode, snapshot::kExitOk) << run.err;
}

TEST_F(SnapshotCausesTest, AnInputWithAsManyStreamsAsADemuxerMayMakeIsRead) {
  for (const char* container : {"mkv", "mp4"}) {
    SCOPED_TRACE(container);
    const std::string out = g_dir + "/streams-" + container;
    EXPECT_EQ(Snap(StreamsFile(snapshot::kMaxStreams, container), out).exitCode, snapshot::kExitOk)
        << FileBytes(out + "/G.result");
    EXPECT_EQ(FileNames(out), (std::set<std::string>{"G.result", "G_0.jpg", "G_1.jpg"}));
  }
}

// Starts a server script that prints its port; the port, or empty.
std::string StartServer(testing_support::TestProcess* server, const std::vector<std::string>& args,
                        const std::string& portFile) {
  std::string command = "exec /usr/bin/python3";
  std::vector<std::string> shellArgs = {"-c", ""};
  for (std::size_t i = 0; i < args.size(); ++i) {
    command += " \"$" + std::to_string(i) + "\"";
    shellArgs.push_back(args[i]);
  }
  shellArgs[1] = command + " >\"" + portFile + "\"";
  if (!server->Start("/bin/sh", shellArgs)) return {};
  std::string port;
  for (int i = 0; i < 1000 && port.empty(); ++i) {
    std::ifstream(portFile) >> port;
    if (port.empty()) usleep(10000);
  }
  return port;
}

TEST_F(SnapshotCausesTest, EveryFailureGivesItsCodeNamesItsCauseAndLeavesOnlyTheResult) {
  testing_support::TestProcess forbidden, untrusted;
  const std::string forbiddenPort =
      StartServer(&forbidden, {g_dir + "/forbidden.py"}, g_dir + "/forbidden.port");
  const std::string untrustedPort = StartServer(
      &untrusted, {SNAPSHOT_HTTPS_SERVER, g_dir, g_dir + "/cert.pem", g_dir + "/key.pem"},
      g_dir + "/untrusted.port");
  ASSERT_FALSE(forbiddenPort.empty() || untrustedPort.empty()) << "a server did not start";
  testing_support::HttpServer plain(testing_support::HttpServer::Mode::kNoRanges);
  testing_support::HttpServer ranges(testing_support::HttpServer::Mode::kRanges);
  // Accepts and never answers.
  testing_support::HttpServer silent(testing_support::HttpServer::Mode::kSilent);
  ASSERT_TRUE(plain.ok() && ranges.ok() && silent.ok());
  plain.Serve("/moov-last.mp4", g_dir + "/moov-last.mp4");
  // Playlists naming a segment of the other origin; the same one naming its own works.
  const std::string segment = g_dir + "/segment.ts";
  ranges.Serve("/segment.ts", segment);
  const std::string localSegment = g_dir + "/local-segment.m3u8";
  const std::string remoteSegment = g_dir + "/remote-segment.m3u8";
  const std::string ownSegment = g_dir + "/own-segment.m3u8";
  std::ofstream(localSegment) << HlsPlaylist("file://" + segment, kSegmentSeconds);
  std::ofstream(remoteSegment) << HlsPlaylist(ranges.Url("/segment.ts"), kSegmentSeconds);
  std::ofstream(ownSegment) << HlsPlaylist(ranges.Url("/segment.ts"), kSegmentSeconds);
  ranges.Serve("/local-segment.m3u8", localSegment);
  ranges.Serve("/own-segment.m3u8", ownSegment);
  ASSERT_EQ(Snap(ranges.Url("/own-segment.m3u8"), g_dir + "/own-segment").exitCode,
            snapshot::kExitOk);
  const std::string fifo = g_dir + "/fifo.mp4";
  const std::set<std::string> result = {"G.result"}, nothing = {};
  const std::string tooManyStreams =
      "the input has more than " + std::to_string(snapshot::kMaxStreams) + " streams";
  const struct {
    const char* cause;
    std::string url;
    int exitCode;
    std::string reason;            // the start of exit.reason and of the line on standard error
    std::set<std::string> left;    // what the output folder holds afterwards
    const char* folder = nullptr;  // under the scratch directory; none: a new one of its own
    const char* gcid = "G";
  } cases[] = {
      {"missing file", g_dir + "/missing.mp4", 4,
       "the input \"" + g_dir + "/missing.mp4\" does not exist", result},
      {"unknown format", g_dir + "/corrupt.mp4", 4,
       "the input is damaged, or no format FFmpeg knows", result},
      {"a header without data", g_dir + "/header.webm", 4,
       "the input ends before a frame of its video: it holds none, or is cut off", result},
      {"refused format", g_dir + "/flash.swf", 4,
       "the input is not a video this process reads: not in a container it knows", result},
      {"protocol not allowed", "concat:" + segment, 4,
       "the input \"concat:" + segment + "\" is neither a local file nor an http or https URL",
       result},
      {"no video stream", g_dir + "/sound.mkv", 4, "the input has no video stream", result},
      {"an MP4 of common encryption", g_dir + "/cenc.mp4", 4,
       "the video is encrypted: its frames cannot be decoded without the key", result},
      {"a codec FFmpeg does not know", g_dir + "/unknown.avi", 4,
       "its video is in a codec FFmpeg does not know", result},
      {"a picture past the memory ceiling", g_dir + "/huge.png", 4,
       "the size of its video's pictures is not known: they are damaged, or past what the "
       "memory ceiling allows",
       result},
      {"a picture size past any plan, in a codec nothing decodes", g_dir + "/claimed.avi", 4,
       "its video is in a codec FFmpeg does not know", result},
      // The demuxer fails as if memory ran out.
      {"more streams than a demuxer may make (Matroska)",
       StreamsFile(snapshot::kMaxStreams + 1, "mkv"), 4, tooManyStreams, result},
      {"more streams than a demuxer may make (MP4)", StreamsFile(snapshot::kMaxStreams + 1, "mp4"),
       4, tooManyStreams, result},
      // Inputs that would block or never end, or take what was meant for another reader.
      {"fifo", fifo, 4, "the input \"" + fifo + "\" is a fifo or socket, not a regular file",
       result},
      {"fifo as a file: URL", "file:" + fifo, 4,
       "the input \"" + fifo + "\" is a fifo or socket, not a regular file", result},
      {"device", "/dev/zero", 4, "the input \"/dev/zero\" is a device, not a regular file", result},
      {"kernel log", "/proc/kmsg", 4,
       "the input \"/proc/kmsg\" is a file of the kernel's own file systems", result},
      {"process status", "/proc/self/status", 4,
       "the input \"/proc/self/status\" is a file of the kernel's own file systems", result},
      {"sysfs file", "/sys/kernel/uevent_seqnum", 4,
       "the input \"/sys/kernel/uevent_seqnum\" is a file of the kernel's own file systems",
       result},
      {"empty file", g_dir + "/empty.mp4", 4, "the input \"" + g_dir + "/empty.mp4\" is empty",
       result},
      {"directory", g_dir, 4, "the input \"" + g_dir + "\" is a directory", result},
      {"remote playlist naming a local file", ranges.Url("/local-segment.m3u8"), 4,
       "\"file://" + segment + "\", which the input names, is not an http or https URL", result},
      {"local playlist naming a remote file", remoteSegment, 4,
       "\"" + ranges.Url("/segment.ts") + "\", which the input names, is not a local file", result},
      {"index at the end of an input that cannot seek", plain.Url("/moov-last.mp4"), 4,
       "the input's index comes after its data (an MP4 whose moov is at its end)", result},
      {"http status 404", plain.Url("/missing.mp4"), 4, "the server answered 404 Not Found",
       result},
      {"http status 403", "http://127.0.0.1:" + forbiddenPort + "/served.ts", 4,
       "the server answered 403 Forbidden", result},
      {"TLS refused", "https://localhost:" + untrustedPort + "/served.ts", 4,
       "the server's certificate was refused", result},
      {"URL too long", plain.Url("/" + std::string(4096, 'u')), 4,
       "the URL is longer than FFmpeg's http client sends whole", result},
      {"time-out", silent.Url("/b.mp4"), 4, "the network input made no progress for 15 s", result},
      {"output folder missing", segment, 5,
       "the output folder \"" + g_dir + "/none/missing\" does not exist", nothing, "none/missing"},
      {"output folder a file", segment, 5,
       "the output folder \"" + g_dir + "/a-file\" is not a directory", nothing, "a-file"},
      {"a directory at the result's name", segment, 5,
       "\"G.result\" in the output folder cannot be replaced: it is a directory", result,
       "result-taken"},
      // One refused block shows the wiring; request_test.cc holds which blocks are refused.
      {"gcid leaving the directory", segment, 3,
       "a bad request: the gcid \"../up\" holds '/', which leaves the directory", nothing, nullptr,
       "../up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    const std::string out =
        g_dir + "/" + (c.folder ? c.folder : "cause-" + std::to_string(&c - cases));
    if (!c.folder) {
      ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    }
    const std::set<std::string> before = FileNames(g_dir);
    const Ran run = Snap(c.url, out, kTimeoutMs, c.gcid);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_NE(run.err.find("Snapshot: " + c.reason), std::string::npos) << run.err;
    EXPECT_EQ(FileNames(out), c.left);
    EXPECT_EQ(FileNames(g_dir), before) << "nothing left beside the folder";
    if (c.exitCode != snapshot::kExitBadInput) continue;
    // The result file says the same, and no point has a still.
    const auto fields = testing_support::ResultOf(out, "G");
    EXPECT_EQ(fields.at("exit"), "4");
    EXPECT_EQ(fields.at("exit.reason").rfind(c.reason, 0), 0u) << fields.at("exit.reason");
    EXPECT_EQ(fields.at("points"), "2");
    for (const char* point : {"point.0.", "point.1."}) {
      EXPECT_EQ(fields.at(point + std::string("status")), "not_decoded");
      EXPECT_EQ(fields.count(point + std::string("still")), 0u);
    }
    if (c.reason.find("damaged") == std::string::npos) {
      EXPECT_EQ(FileBytes(out + "/G.result").find("damaged"), std::string::npos)
          << "damaged only where the data is";
    }
  }
}

}  // namespace
