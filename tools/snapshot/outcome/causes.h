// Why an FFmpeg call on the input failed, in the input's terms. Pure.
#pragma once

#include <string>

namespace snapshot {

// From the call's error code (an AVERROR) and, for an I/O error, the class of what logged it
// last (LogWatch): an http status, a refused certificate, a time-out, memory, damaged data.
std::string ReasonOfError(int error, const std::string& errorSource);

// Over the memory ceiling, in words.
std::string OverCeiling();

}  // namespace snapshot
