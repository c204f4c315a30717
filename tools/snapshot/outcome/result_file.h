// The result file: what became of a request, beside its stills as "<gcid>.result", so that a
// script learns when the process has ended and why a still is missing. One "key=value" line
// each, in this order:
//
//   exit=6                          the exit code
//   exit.meaning=some stills ...    what it means
//   exit.reason=the server ...      its cause (absent with exit 0)
//   duration_ms=12000               the video's duration (absent while unknown)
//   width=320 / height=240          the stills' size (absent while unknown)
//   frames=1                        a single picture, a video of one frame (else absent)
//   points=2                        how many time points the request gave
//   point.0.requested=1.5           per point i, from 0: the point as given, in seconds
//   point.0.status=written          written, not_a_number, past_data, damaged_frame,
//                                   not_decoded, not_written, not_encoded, out_of_time or
//                                   lock_wait
//   point.0.still=G_0.jpg           with written: the still's file name
//   point.0.frame=1.52              with written: the shown frame's time, in seconds
//   point.1.reason=not a number     without a still: why, in words
//   request.host=4242               the request's identity, from its block (absent for a block
//   request.host_start=123456       of a writer that does not tag): the sending host's process
//   request.seq=3                   id and start time (the system's units) and its count of
//   request.process=4250            blocks sent; then this snapshot process's id
//
// Numbers are C-locale decimals ("nan", "inf" and "-inf" for points that are no number). In
// values, a backslash and every character that ends a line somewhere (LF, CR, U+0085, U+2028,
// U+2029) are escaped: \\, \n, \r, \u0085, \u2028, \u2029.
// Thread safety: safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "outcome/outcome.h"
#include "write/output_file.h"

namespace snapshot {

// "<gcid>.result"
std::string ResultFileName(const std::string& gcid);

// Which request a result answers, so that a script tells its own from another host's for the
// same gcid and folder. host 0: unknown (the block carried no tag).
struct RequestIdentity {
  std::uint32_t host = 0;
  std::uint64_t hostStart = 0;
  std::uint32_t seq = 0;
  std::uint32_t process = 0;
};

// Why a point has no still, in words (empty for a written one). Pure.
std::string ReasonOf(const PointOutcome& point);

// The file's text. Pure.
std::string FormatResult(const StillsOutcome& outcome, const std::string& gcid,
                         const RequestIdentity& identity = RequestIdentity{});

// Writes it into folder, whole, replacing an earlier one (or, with kKeep, only where there is
// none); false if it cannot be written.
bool WriteResultFile(const OutputFolder& folder, const std::string& gcid,
                     const StillsOutcome& outcome, const RequestIdentity& identity,
                     Existing existing = Existing::kReplace);

// Removes an earlier request's result file before any of its stills are replaced, so that no
// one pairs it with new stills. False, with *reason, where something that cannot be replaced
// holds its name (a directory): no result file could be written there.
bool RemoveResultFile(const OutputFolder& folder, const std::string& gcid, std::string* reason);

}  // namespace snapshot
