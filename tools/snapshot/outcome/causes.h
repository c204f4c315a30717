// Why an FFmpeg call on the input failed, in the input's terms. Pure.
#pragma once

#include <string>

namespace snapshot {

// From the call's error code (an AVERROR) and, for an I/O error, the class of what logged it
// last (LogWatch): an http status, a refused certificate, a time-out, memory, damaged data.
std::string ReasonOfError(int error, const std::string& errorSource);

// No frame came out of a decode from the stream's start, the decoder refusing each one.
std::string UndecodableFrames(bool encrypted);

// Over the memory ceiling, in words.
std::string OverCeiling();

// More streams than a demuxer may make (kMaxStreams), in words.
std::string TooManyStreams();

}  // namespace snapshot
