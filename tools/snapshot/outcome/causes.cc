/*
 * Words the cause of a failure for a person to read. ReasonOfError picks a sentence by FFmpeg's
 * error code and falls back to FFmpeg's own text for codes it has no case for. The other functions
 * word causes a caller can name without a code, and OverCeiling also serves an FFmpeg call that
 * ran out of memory. Limits are quoted from their constants, so the sentences follow a change of
 * value.
 */
#include "outcome/causes.h"

#include <cerrno>

extern "C" {
#include <libavutil/error.h>
}

#include "bounds.h"

namespace snapshot {

std::string OverCeiling() {
  // The shift turns bytes into whole MiB, rounding down: 1610612736 would read as 1536 MiB.
  return "decoding it would take the process past its memory ceiling of " +
         std::to_string(kMemoryCeiling >> 20) + " MiB";
}

std::string TooManyStreams() {
  return "the input has more than " + std::to_string(kMaxStreams) +
         " streams (video, audio, subtitles and data together), more than this process reads";
}

std::string UndecodableFrames(bool encrypted) {
  return encrypted ? "the video is encrypted: its frames cannot be decoded without the key"
                   : "the video's frames cannot be decoded: FFmpeg's decoder rejected them";
}

std::string ReasonOfError(int error, const std::string& errorSource) {
  // The cases mix FFmpeg's own tags with negated errno values (AVERROR(EIO) is -5 on Linux), so
  // error must be the negative code a call returned, not errno itself.
  switch (error) {
    case AVERROR_HTTP_BAD_REQUEST:
      return "the server answered 400 Bad Request";
    case AVERROR_HTTP_UNAUTHORIZED:
      return "the server answered 401 Unauthorized";
    case AVERROR_HTTP_FORBIDDEN:
      return "the server answered 403 Forbidden";
    case AVERROR_HTTP_NOT_FOUND:
      return "the server answered 404 Not Found";
    case AVERROR_HTTP_OTHER_4XX:
      return "the server refused the request (an http status of 4xx)";
    case AVERROR_HTTP_SERVER_ERROR:
      return "the server failed (an http status of 5xx)";
    case AVERROR(ETIMEDOUT):
      return "the network input made no progress for " + std::to_string(kNetworkTimeoutSeconds) +
             " s";
    case AVERROR(ECONNREFUSED):
      return "the server refused the connection";
    case AVERROR(ENOMEM):
      return OverCeiling();
    case AVERROR_EOF:
      return "the input ends before a frame of its video: it holds none, or is cut off";
    case AVERROR_INVALIDDATA:
      return "the input is damaged, or no format FFmpeg knows";
    case AVERROR_DECODER_NOT_FOUND:
      return "no decoder for the video is built in";
    case AVERROR(EINVAL):
      return "FFmpeg refused the input (a protocol or format it may not use)";
    // One code covers several failures here, so the class that logged last decides; a source other
    // than these two, an empty one included, gets the general sentence.
    case AVERROR(EIO):
      if (errorSource == "tls")
        return "the server's certificate was refused: no trusted authority signed it, or it "
               "names another host";
      if (errorSource == "tcp") return "the server cannot be reached (its name does not resolve)";
      return "the input cannot be read (an I/O error)";
    // av_strerror fills text with a generic message even for a code it does not know, so the
    // sentence still ends in something.
    default: {
      char text[AV_ERROR_MAX_STRING_SIZE] = {};
      av_strerror(error, text, sizeof text);
      return std::string("FFmpeg failed: ") + text;
    }
  }
}

}  // namespace snapshot
